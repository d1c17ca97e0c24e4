/* A client of the library as programs use it: loaded at run time by file name, every export
   bound by name. Usage: qmzelkapi_probe <library> [keep | list]. It adds the pair COM5-COM6,
   lists it, waits for its event, removes it and ends; with "keep" it ends without
   QmZelkApiUninit; with "list" it only lists the pairs the service holds. Each step prints one
   line. */
#include <dlfcn.h>
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>

#include "qmzelkapi.h"

/* Guards g_portEvents and g_lastPort, which the callback writes and WaitForPortEvents reads. */
static pthread_mutex_t g_lock = PTHREAD_MUTEX_INITIALIZER;
static pthread_cond_t g_changed = PTHREAD_COND_INITIALIZER;
static int g_portEvents = 0;
static QmZelkPortInfo g_lastPort;

/* Copies the record, because the library's data is valid only during the call. The counter changes
   under the lock that the waiter holds while testing it, so no wake-up is lost. */
static void OnEvent(uint32_t type, const void* data, uint64_t context) {
    (void)context;
    if (type == qmzelkEventPortSettings && data != NULL) {
        const QmZelkPortInfo* info = (const QmZelkPortInfo*)data;
        pthread_mutex_lock(&g_lock);
        g_lastPort = *info;
        ++g_portEvents;
        pthread_cond_broadcast(&g_changed);
        pthread_mutex_unlock(&g_lock);
    }
}

/* The count is a total since the program started, not since the last wait: main passes 1 after
   adding the pair and 2 after removing it. On a time-out the line starts with "event 0" and shows
   the last record seen, or zeros if none came. */
static int WaitForPortEvents(int count) {
    struct timespec deadline;
    /* A condition variable with default attributes measures its absolute deadline on
       CLOCK_REALTIME, so the deadline must come from the same clock. */
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += 20; /* sanitized services answer slowly */
    pthread_mutex_lock(&g_lock);
    /* The loop covers spurious wake-ups and events that do not yet reach the count; the fixed
       deadline keeps them from extending the wait. */
    while (g_portEvents < count) {
        if (pthread_cond_timedwait(&g_changed, &g_lock, &deadline) != 0) {
            break;
        }
    }
    const int seen = g_portEvents;
    const QmZelkPortInfo last = g_lastPort;
    pthread_mutex_unlock(&g_lock);
    printf("event %d %u %u %u\n", seen >= count, last.PortNo1, last.PortNo2, last.PortType);
    return seen >= count;
}

/* Needs a variable named library in scope and a function type called name_t: BIND(QmZelkSetPair)
   declares pQmZelkSetPair as a QmZelkSetPair_t*. A missing export gives a null pointer, which main
   tests after all the bindings. */
#define BIND(name) name##_t* p##name = (name##_t*)dlsym(library, #name)
/* These types must match the declarations in qmzelkapi.h by hand, since the cast in BIND hides a
   mismatch from the compiler. */
typedef uint32_t QmZelkApiInit_t(QmZelkEventCallback, uint64_t);
typedef QmZelkBool QmZelkApiUninit_t(uint64_t);
typedef uint32_t QmZelkGetLastError_t(void);
typedef QmZelkBool QmZelkSetPair_t(uint32_t, uint32_t);
typedef QmZelkBool QmZelkEnumPairs_t(uint32_t*);
typedef QmZelkBool QmZelkGetPair_t(uint32_t, uint32_t*, uint32_t*);
typedef QmZelkBool QmZelkRemovePair_t(uint32_t, uint32_t);
typedef size_t QmZelkGetErrorMessageA_t(uint32_t, char*, size_t);

/* Prints the count and every pair, one line each; false when a call failed. */
static int ListPairs(QmZelkEnumPairs_t* enumPairs, QmZelkGetPair_t* getPair,
                     QmZelkGetLastError_t* lastError) {
    uint32_t count = 0, port1 = 0, port2 = 0;
    const QmZelkBool listed = enumPairs(&count);
    printf("list %d %u %u\n", listed, count, lastError());
    /* The indexes refer to the snapshot that enumPairs has just made; a failed enumeration skips
       the loop. */
    for (uint32_t i = 0; listed && i < count; ++i) {
        if (!getPair(i, &port1, &port2)) {
            printf("pair %u failed %u\n", i, lastError());
            return 0;
        }
        printf("pair %u %u\n", port1, port2);
    }
    return listed;
}

int main(int argc, char** argv) {
    if (argc < 2) {
        return 2;
    }
    /* RTLD_NOW resolves the library's undefined functions here, so an unresolved one shows up as a
       failed load and not in the middle of a later call. */
    void* library = dlopen(argv[1], RTLD_NOW | RTLD_LOCAL);
    if (library == NULL) {
        printf("load failed\n");
        return 1;
    }
    BIND(QmZelkApiInit);
    BIND(QmZelkApiUninit);
    BIND(QmZelkGetLastError);
    BIND(QmZelkSetPair);
    BIND(QmZelkEnumPairs);
    BIND(QmZelkGetPair);
    BIND(QmZelkRemovePair);
    BIND(QmZelkGetErrorMessageA);
    if (!pQmZelkApiInit || !pQmZelkApiUninit || !pQmZelkGetLastError || !pQmZelkSetPair ||
        !pQmZelkEnumPairs || !pQmZelkGetPair || !pQmZelkRemovePair || !pQmZelkGetErrorMessageA) {
        printf("bind failed\n");
        return 1;
    }
    char text[128];
    /* Called before QmZelkApiInit on purpose: message texts are available without it. */
    const size_t length = pQmZelkGetErrorMessageA(202, text, sizeof(text));
    printf("text %zu %s\n", length, text);
    printf("before init %u\n", pQmZelkGetLastError());
    printf("init %u\n", pQmZelkApiInit(&OnEvent, 42));
    if (argc > 2 && strcmp(argv[2], "list") == 0) {
        /* Exit code 0 needs both the listing and the uninit to succeed; after a failed listing
           QmZelkApiUninit is not called. */
        return ListPairs(pQmZelkEnumPairs, pQmZelkGetPair, pQmZelkGetLastError) &&
                       pQmZelkApiUninit(42)
                   ? 0
                   : 1;
    }
    const QmZelkBool added = pQmZelkSetPair(5, 6);
    printf("add %d %u\n", added, pQmZelkGetLastError());
    WaitForPortEvents(1);
    uint32_t count = 0, port1 = 0, port2 = 0;
    const QmZelkBool listed = pQmZelkEnumPairs(&count);
    printf("list %d %u\n", listed, count);
    for (uint32_t i = 0; i < count; ++i) {
        pQmZelkGetPair(i, &port1, &port2);
        printf("pair %u %u\n", port1, port2);
    }
    const QmZelkBool removed = pQmZelkRemovePair(5, 6);
    printf("remove %d %u\n", removed, pQmZelkGetLastError());
    WaitForPortEvents(2);
    /* Pushes out the buffered lines before either ending, so they are not lost if shutting down
       goes wrong. */
    fflush(stdout);
    if (argc > 2 && strcmp(argv[2], "keep") == 0) {
        return 0;
    }
    const QmZelkBool ended = pQmZelkApiUninit(42);
    printf("uninit %d\n", ended);
    return 0;
}
