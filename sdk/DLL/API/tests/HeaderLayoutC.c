/* The public header compiled as plain C: the record layout as a C compiler sees it. */
#include "qmzelkapi.h"

#include <stddef.h>

/* Pins parts of the public header to fixed values while this C file compiles, then hands the C
   compiler's view of the rest to a C++ test. The assertions cover field offsets and function
   signatures, so a mismatch stops the build. The two functions at the end return record sizes and
   constants by index. HeaderLayoutTest.cpp walks the same indexes, so the order of entries must be
   kept equal in both files. */
_Static_assert(offsetof(QmZelkPairInfo, Pid1) == 36, "Pid1 at 36");
/* With the record's expected size of 52 bytes, offset 48 leaves four bytes for this field, so
   nothing can follow it unnoticed. */
_Static_assert(offsetof(QmZelkPairInfo, Overlapped2) == 48, "Overlapped2 at 48");
_Static_assert(offsetof(QmZelkVersion, Text) == 4, "Text at 4");
_Static_assert(offsetof(QmZelkInfo, Reserved) == 32, "Reserved at 32");

/* Every declaration has the signature clients bind it with (checked without referencing the
   library: the controlling expression of _Generic is not evaluated). */
#define CHECK_SIGNATURE(function, type) \
    _Static_assert(_Generic(&function, type : 1, default : 0), #function)

/* A signature that differs selects the default branch of _Generic, which yields 0 and fails the
   assertion with the function's name as its message. */
CHECK_SIGNATURE(QmZelkApiInit, uint32_t (*)(QmZelkEventCallback, uint64_t));
CHECK_SIGNATURE(QmZelkApiUninit, QmZelkBool (*)(uint64_t));
/* The (void) matters: before C23, an empty parameter list in C is compatible with functions that
   do take parameters, and the check would prove less. */
CHECK_SIGNATURE(QmZelkGetLastError, uint32_t (*)(void));
CHECK_SIGNATURE(QmZelkGetErrorMessageA, size_t (*)(uint32_t, char*, size_t));
CHECK_SIGNATURE(QmZelkGetErrorMessageW, size_t (*)(uint32_t, wchar_t*, size_t));
CHECK_SIGNATURE(QmZelkGetInfo, QmZelkBool (*)(QmZelkInfo*));
CHECK_SIGNATURE(QmZelkGetApiVersion, QmZelkBool (*)(QmZelkVersion*));
CHECK_SIGNATURE(QmZelkGetRequiredApiVersion, QmZelkBool (*)(QmZelkVersion*));
CHECK_SIGNATURE(QmZelkEnumPhysical, QmZelkBool (*)(uint32_t*));
CHECK_SIGNATURE(QmZelkGetPhysical, QmZelkBool (*)(uint32_t, uint32_t*));
CHECK_SIGNATURE(QmZelkGetPhysicalInfo, QmZelkBool (*)(uint32_t, uint32_t*));
CHECK_SIGNATURE(QmZelkEnumPairs, QmZelkBool (*)(uint32_t*));
CHECK_SIGNATURE(QmZelkGetPair, QmZelkBool (*)(uint32_t, uint32_t*, uint32_t*));
CHECK_SIGNATURE(QmZelkGetPairInfo, QmZelkBool (*)(uint32_t, uint32_t, QmZelkPairInfo*));
CHECK_SIGNATURE(QmZelkSetPair, QmZelkBool (*)(uint32_t, uint32_t));
/* The const is part of the match: a declaration taking a plain QmZelkPair pointer would fail here. */
CHECK_SIGNATURE(QmZelkSetPairEx, QmZelkBool (*)(const QmZelkPair*));
CHECK_SIGNATURE(QmZelkSetLoopback, QmZelkBool (*)(uint32_t));
CHECK_SIGNATURE(QmZelkRemovePair, QmZelkBool (*)(uint32_t, uint32_t));
CHECK_SIGNATURE(QmZelkRemoveLoopback, QmZelkBool (*)(uint32_t));
CHECK_SIGNATURE(QmZelkRemoveAll, QmZelkBool (*)(void));
CHECK_SIGNATURE(QmZelkEnable, QmZelkBool (*)(uint32_t));
CHECK_SIGNATURE(QmZelkIsEnabled, QmZelkBool (*)(uint32_t*));
CHECK_SIGNATURE(QmZelkGetProgramState, QmZelkBool (*)(uint32_t*, uint32_t*));
CHECK_SIGNATURE(QmZelkSetCheckUpdate, QmZelkBool (*)(uint32_t));

/* Maps an index to a size in the order of the cxx array in RecordsHaveTheSameSizeInCAndCxx. An
   unknown index gives 0, which no sizeof can return, so a case missing here fails that test. */
size_t HeaderRecordSizeC(int which) {
    switch (which) {
        case 0:
            return sizeof(QmZelkPair);
        case 1:
            return sizeof(QmZelkPairInfo);
        case 2:
            return sizeof(QmZelkPortInfo);
        case 3:
            return sizeof(QmZelkProgramState);
        case 4:
            return sizeof(QmZelkVersion);
        case 5:
            return sizeof(QmZelkInfo);
        case 6:
            return sizeof(wchar_t);
        case 7:
            return sizeof(QmZelkBool);
        default:
            return 0;
    }
}

/* The index is used as it comes, so which must be 0 to 5, the range the C++ test loops over. */
uint32_t HeaderErrorCodeC(int which) {
    static const uint32_t kCodes[] = {
        qmzelkErrorOk,        qmzelkErrorApiInternalError, qmzelkErrorIncompatibleApiVersion,
        qmzelkPinoutLoopback, qmzelkPortTypePair,          qmzelkEventPortState};
    return kCodes[which];
}
