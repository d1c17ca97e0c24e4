// Result numbers of the automation layer: 32-bit values whose top bit marks a failure, with the
// numbers that scripting hosts know (S_OK, E_POINTER, DISP_E_EXCEPTION, CONNECT_E_*).
#pragma once

#include <cstdint>
#include <string>

namespace automation {

using HResult = std::int32_t;

namespace hr {
constexpr HResult Make(std::uint32_t value) {
    return static_cast<HResult>(value);
}

constexpr HResult kOk = 0;
constexpr HResult kFalse = 1;
constexpr HResult kNotImplemented = Make(0x80004001u);
constexpr HResult kNoInterface = Make(0x80004002u);
constexpr HResult kPointer = Make(0x80004003u);
constexpr HResult kFail = Make(0x80004005u);
constexpr HResult kUnexpected = Make(0x8000FFFFu);
constexpr HResult kOutOfMemory = Make(0x8007000Eu);
constexpr HResult kInvalidArg = Make(0x80070057u);

constexpr HResult kDispUnknownInterface = Make(0x80020001u);
constexpr HResult kDispMemberNotFound = Make(0x80020003u);
constexpr HResult kDispTypeMismatch = Make(0x80020005u);
constexpr HResult kDispUnknownName = Make(0x80020006u);
constexpr HResult kDispBadVarType = Make(0x80020008u);
constexpr HResult kDispException = Make(0x80020009u);
constexpr HResult kDispBadParamCount = Make(0x8002000Eu);

constexpr HResult kConnectNoConnection = Make(0x80040200u);
constexpr HResult kConnectAdviseLimit = Make(0x80040201u);
constexpr HResult kConnectCannotConnect = Make(0x80040202u);
}  // namespace hr

constexpr bool Succeeded(HResult result) {
    return result >= 0;
}
constexpr bool Failed(HResult result) {
    return result < 0;
}

// "0x80020009" and the like.
std::string HResultText(HResult result);

}  // namespace automation
