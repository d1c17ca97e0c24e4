// The public header compiled as C++ agrees with the same header compiled as C.
#include "qmzelkapi.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <type_traits>

// Compares what a C++ compiler makes of the public header with what the C compiler made of it in
// HeaderLayoutC.c. Signatures and some offsets are settled by static assertions, while sizes and
// constants are fetched at run time through two functions with C linkage. Each value is checked
// against the C side and against a literal.
extern "C" size_t HeaderRecordSizeC(int which);
extern "C" uint32_t HeaderErrorCodeC(int which);

namespace {

static_assert(
    std::is_same_v<decltype(&QmZelkApiInit), uint32_t (*)(QmZelkEventCallback, uint64_t)>);
static_assert(
    std::is_same_v<decltype(&QmZelkGetErrorMessageW), size_t (*)(uint32_t, wchar_t*, size_t)>);
static_assert(std::is_same_v<decltype(&QmZelkGetPairInfo),
                             QmZelkBool (*)(uint32_t, uint32_t, QmZelkPairInfo*)>);
// Standard layout is what makes offsetof well defined for the record in C++.
static_assert(std::is_standard_layout_v<QmZelkPairInfo> && std::is_trivial_v<QmZelkPairInfo>);
static_assert(offsetof(QmZelkPairInfo, Enabled) == 24);
static_assert(offsetof(QmZelkPortInfo, PortType) == 8);
static_assert(offsetof(QmZelkProgramState, Reserved) == 4);

TEST(ApiHeader, RecordsHaveTheSameSizeInCAndCxx) {
    const std::size_t cxx[] = {sizeof(QmZelkPair),     sizeof(QmZelkPairInfo),
                               sizeof(QmZelkPortInfo), sizeof(QmZelkProgramState),
                               sizeof(QmZelkVersion),  sizeof(QmZelkInfo),
                               sizeof(wchar_t),        sizeof(QmZelkBool)};
    // The literals catch a change that moves both compilers alike, which comparing C with C++
    // alone would let through.
    const std::size_t expected[] = {24, 52, 12, 8, 36, 620, 4, 4};
    for (int i = 0; i < 8; ++i) {
        EXPECT_EQ(HeaderRecordSizeC(i), cxx[i]) << "record " << i;
        EXPECT_EQ(cxx[i], expected[i]) << "record " << i;
    }
}

TEST(ApiHeader, CodesHaveTheSameValuesInCAndCxx) {
    const uint32_t cxx[] = {
        qmzelkErrorOk,        qmzelkErrorApiInternalError, qmzelkErrorIncompatibleApiVersion,
        qmzelkPinoutLoopback, qmzelkPortTypePair,          qmzelkEventPortState};
    // In the order of kCodes in HeaderErrorCodeC; a new code has to be added to all three arrays
    // and to the loop's limit.
    const uint32_t expected[] = {0, 3, 203, 3, 1, 4};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(HeaderErrorCodeC(i), cxx[i]) << "code " << i;
        EXPECT_EQ(cxx[i], expected[i]) << "code " << i;
    }
}

}  // namespace
