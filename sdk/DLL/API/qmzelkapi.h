/*
 * Tandemix client API: the interface through which programs manage virtual serial port pairs and
 * loopback plugs. The library is libqmzelkapi.so; its exports are plain C functions.
 *
 * Conventions:
 * - Every QmZelkBool function returns QMZELK_FALSE at once, without touching the calling thread's
 *   last error, while the library is not initialised; QmZelkGetLastError then reports
 *   qmzelkErrorApiInternalError. Otherwise it leaves 0 or an error code (_QmZelk_ErrorCode) in the
 *   calling thread's last error.
 * - QmZelkApiInit returns the error code itself; QmZelkGetErrorMessageA/W return text lengths and
 *   work whether the library is initialised or not.
 * - Every buffer and record passed in belongs to the caller. The records handed to the event
 *   callback belong to the library and are valid only during the call.
 * - QmZelkApiInit and QmZelkApiUninit must not be called while another thread of the process is
 *   inside the library, nor from the event callback.
 * - wchar_t is the platform's wide character (4 bytes on Linux); buffer sizes are in characters.
 */
#ifndef TANDEMIX_QMZELKAPI_H
#define TANDEMIX_QMZELKAPI_H

#include <stddef.h>
#include <stdint.h>
#include <wchar.h>

#if defined(QMZELKAPI_BUILDING)
#define QMZELKAPI_EXPORT __attribute__((visibility("default")))
#else
#define QMZELKAPI_EXPORT
#endif

#ifdef __cplusplus
#define QMZELKAPI_STATIC_ASSERT(condition, message) static_assert(condition, message)
extern "C" {
#else
#define QMZELKAPI_STATIC_ASSERT(condition, message) _Static_assert(condition, message)
#endif

/* A 32-bit truth value: 0 is false, 1 is true. */
typedef int32_t QmZelkBool;
#define QMZELK_FALSE 0
#define QMZELK_TRUE 1

/* The library's own version, packed 0x00MMmmpp, and its text. */
#define QMZELK_API_VERSION 0x00050905u
#define QMZELK_API_VERSION_TEXT "5.9.5"

/* Error codes left in the calling thread's last error. */
enum _QmZelk_ErrorCode {
    qmzelkErrorOk = 0,
    qmzelkErrorServiceUnavailable = 1,
    qmzelkErrorServiceInternalError = 2,
    qmzelkErrorApiInternalError = 3,
    qmzelkErrorInvalidParameter = 4,
    qmzelkErrorAlreadyInitialized = 5,
    qmzelkErrorNoMoreItems = 200,
    qmzelkErrorPortAlreadyExists = 201,
    qmzelkErrorNoSuchPort = 202,
    qmzelkErrorIncompatibleApiVersion = 203
};

/* How the modem lines of a pair are wired. */
enum _QmZelk_SerialPinout {
    qmzelkPinoutFull = 0,
    qmzelkPinoutPartialRts = 1,
    qmzelkPinoutPartialDtr = 2,
    qmzelkPinoutLoopback = 3
};

/* The kind of port an event of type qmzelkEventPortSettings describes. */
enum _QMZELK_PORTTYPE {
    qmzelkPortTypePhysical = 0,
    qmzelkPortTypePair = 1 /* pairs and loopbacks */
};

/* Event types of the callback. */
enum QmZelk_EventType {
    /* data null: the connection to the service was lost, or made again with agreeing versions;
       otherwise a pointer to the uint32_t subtype of the service's general notification:
       0xFFFFFFFF re-read everything, 101 enable state, 102 pair or loopback added or changed,
       103 removed, 104 all removed. */
    qmzelkEventGeneral = 0,
    /* data: a QmZelkPortInfo; this port or pair was added, changed or removed. */
    qmzelkEventPortSettings = 1,
    /* data: a QmZelkProgramState; the enable state changed. */
    qmzelkEventAppState = 2,
    /* Declared for applications; the library never raises it. */
    qmzelkEventPortState = 4
};

/* The settings of a pair, or of a loopback (PortNo2 0, Pinout qmzelkPinoutLoopback). */
typedef struct QmZelkPair {
    uint32_t PortNo1;          /* COM number of the first port (COM5 is 5) */
    uint32_t PortNo2;          /* COM number of the second port; 0 for a loopback */
    uint32_t BitrateEmulation; /* 0 off, 1 on */
    uint32_t Pinout;           /* _QmZelk_SerialPinout */
    uint32_t DtrToDcd;         /* 0/1: DTR drives DCD */
    uint32_t DtrToRi;          /* 0/1: DTR drives RI */
} QmZelkPair;
QMZELKAPI_STATIC_ASSERT(sizeof(QmZelkPair) == 24, "QmZelkPair is 24 bytes");

/* Settings and state of two ports, filled by QmZelkGetPairInfo; its first 24 bytes are the pair
   as stored for the first port. */
typedef struct QmZelkPairInfo {
    uint32_t PortNo1;
    uint32_t PortNo2;
    uint32_t BitrateEmulation;
    uint32_t Pinout;
    uint32_t DtrToDcd;
    uint32_t DtrToRi;
    uint32_t Enabled;     /* the first port is plugged */
    uint32_t PortOpened1; /* an application has the first port open */
    uint32_t PortOpened2;
    uint32_t Pid1; /* process id of the first port's opener; 0xFFFFFFFF when none */
    uint32_t Pid2;
    uint32_t Overlapped1; /* plugged over a physical port of the same number */
    uint32_t Overlapped2;
} QmZelkPairInfo;
QMZELKAPI_STATIC_ASSERT(sizeof(QmZelkPairInfo) == 52, "QmZelkPairInfo is 52 bytes");

/* The data of an event of type qmzelkEventPortSettings. */
typedef struct QmZelkPortInfo {
    uint32_t PortNo1;  /* physical port: its number; pair: the lower number; loopback: its number */
    uint32_t PortNo2;  /* physical port: 0; pair: the higher number; loopback: PortNo1 */
    uint32_t PortType; /* _QMZELK_PORTTYPE */
} QmZelkPortInfo;
QMZELKAPI_STATIC_ASSERT(sizeof(QmZelkPortInfo) == 12, "QmZelkPortInfo is 12 bytes");

/* The data of an event of type qmzelkEventAppState. */
typedef struct QmZelkProgramState {
    uint32_t Enabled; /* 0 when all virtual ports are disabled, else non-zero */
    uint32_t Reserved;
} QmZelkProgramState;
QMZELKAPI_STATIC_ASSERT(sizeof(QmZelkProgramState) == 8, "QmZelkProgramState is 8 bytes");

/* A version: the packed number and its NUL-terminated text (the bytes after the NUL zero). */
typedef struct QmZelkVersion {
    uint32_t Version;
    char Text[32];
} QmZelkVersion;
QMZELKAPI_STATIC_ASSERT(sizeof(QmZelkVersion) == 36, "QmZelkVersion is 36 bytes");

/* Filled by QmZelkGetInfo. */
typedef struct QmZelkInfo {
    char VersionText[32]; /* the service's version text, NUL-terminated */
    char Reserved[588];   /* zero */
} QmZelkInfo;
QMZELKAPI_STATIC_ASSERT(sizeof(QmZelkInfo) == 620, "QmZelkInfo is 620 bytes");

/* The application's event callback; one per process. context is the value given to the most
   recent QmZelkApiInit. */
typedef void (*QmZelkEventCallback)(uint32_t type, const void* data, uint64_t context);

/* Life cycle. */
QMZELKAPI_EXPORT uint32_t QmZelkApiInit(QmZelkEventCallback callback, uint64_t context);
QMZELKAPI_EXPORT QmZelkBool QmZelkApiUninit(uint64_t context);

/* Errors and their texts. */
QMZELKAPI_EXPORT uint32_t QmZelkGetLastError(void);
QMZELKAPI_EXPORT size_t QmZelkGetErrorMessageA(uint32_t code, char* buffer, size_t size);
QMZELKAPI_EXPORT size_t QmZelkGetErrorMessageW(uint32_t code, wchar_t* buffer, size_t size);

/* Versions. */
QMZELKAPI_EXPORT QmZelkBool QmZelkGetInfo(QmZelkInfo* info);
QMZELKAPI_EXPORT QmZelkBool QmZelkGetApiVersion(QmZelkVersion* version);
QMZELKAPI_EXPORT QmZelkBool QmZelkGetRequiredApiVersion(QmZelkVersion* version);

/* Physical ports. */
QMZELKAPI_EXPORT QmZelkBool QmZelkEnumPhysical(uint32_t* count);
QMZELKAPI_EXPORT QmZelkBool QmZelkGetPhysical(uint32_t index, uint32_t* portNo);
QMZELKAPI_EXPORT QmZelkBool QmZelkGetPhysicalInfo(uint32_t portNo, uint32_t* info);

/* Pairs and loopbacks. */
QMZELKAPI_EXPORT QmZelkBool QmZelkEnumPairs(uint32_t* count);
QMZELKAPI_EXPORT QmZelkBool QmZelkGetPair(uint32_t index, uint32_t* portNo1, uint32_t* portNo2);
QMZELKAPI_EXPORT QmZelkBool QmZelkGetPairInfo(uint32_t portNo1, uint32_t portNo2,
                                              QmZelkPairInfo* info);
QMZELKAPI_EXPORT QmZelkBool QmZelkSetPair(uint32_t portNo1, uint32_t portNo2);
QMZELKAPI_EXPORT QmZelkBool QmZelkSetPairEx(const QmZelkPair* pair);
QMZELKAPI_EXPORT QmZelkBool QmZelkSetLoopback(uint32_t portNo);
QMZELKAPI_EXPORT QmZelkBool QmZelkRemovePair(uint32_t portNo1, uint32_t portNo2);
QMZELKAPI_EXPORT QmZelkBool QmZelkRemoveLoopback(uint32_t portNo);
QMZELKAPI_EXPORT QmZelkBool QmZelkRemoveAll(void);

/* Program state. */
QMZELKAPI_EXPORT QmZelkBool QmZelkEnable(uint32_t enable);
QMZELKAPI_EXPORT QmZelkBool QmZelkIsEnabled(uint32_t* enabled);
QMZELKAPI_EXPORT QmZelkBool QmZelkGetProgramState(uint32_t* enabled, uint32_t* reserved);
QMZELKAPI_EXPORT QmZelkBool QmZelkSetCheckUpdate(uint32_t check);

#ifdef __cplusplus
}
#endif

#endif /* TANDEMIX_QMZELKAPI_H */
