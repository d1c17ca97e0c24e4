/* A program built against the installed tree alone: the header from <prefix>/include, linked
   with <prefix>/lib/libqmzelkapi.so. It lists the pairs the running service holds, one line
   each after the count, and fails when a call fails. */
#include <qmzelkapi.h>
#include <stdio.h>

static void OnEvent(uint32_t type, const void* data, uint64_t context) {
    (void)type;
    (void)data;
    (void)context;
}

int main(void) {
    const uint32_t error = QmZelkApiInit(&OnEvent, 1);
    if (error != 0) {
        printf("init %u\n", error);
        return 1;
    }
    uint32_t count = 0, port1 = 0, port2 = 0;
    int ok = QmZelkEnumPairs(&count);
    printf("pairs %u\n", count);
    for (uint32_t i = 0; ok && i < count; ++i) {
        ok = QmZelkGetPair(i, &port1, &port2);
        printf("pair %u %u\n", port1, port2);
    }
    if (!ok) {
        printf("error %u\n", QmZelkGetLastError());
    }
    const int ended = QmZelkApiUninit(1);
    if (!ended) {
        printf("uninit %u\n", QmZelkGetLastError());
    }
    return ended && ok ? 0 : 1;
}
