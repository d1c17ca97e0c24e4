#include "sdk/DLL/Examples/ZELKCmd/ConsoleOutput.h"

#include <cstdio>
#include <cwchar>

#include "platform/text.h"
#include "sdk/DLL/API/qmzelkapi.h"
#include "sdk/DLL/Binding/ZelkApiModule.h"

namespace zelkcmd {

namespace {

// The event line is formatted into 256 wide characters, its terminating zero included.
constexpr std::size_t kEventTextLimit = 255;
// The buffer that receives an error's text, in characters.
constexpr std::size_t kMessageBufferSize = 200;

const char* PortTypeWord(const QmZelkPortInfo& info) {
    if (info.PortType == qmzelkPortTypePhysical) {
        return "Physical";
    }
    if (info.PortType == qmzelkPortTypePair) {
        return info.PortNo1 == info.PortNo2 ? "Loopback" : "Pair";
    }
    return "";
}

}  // namespace

void Print(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

std::string EventText(std::uint32_t type, const void* data) {
    // A null data pointer is the connection to the service made or lost: nothing to print.
    if (data == nullptr) {
        return {};
    }
    switch (type) {
        case qmzelkEventGeneral:
            return platform::Format("qmzelkEventGeneral cb func. Type: %u.\n",
                                    *static_cast<const std::uint32_t*>(data));
        case qmzelkEventPortSettings: {
            const auto& info = *static_cast<const QmZelkPortInfo*>(data);
            return platform::Format(
                "qmzelkEventPortSettings cb func.\n Port1 : %u\n Port2 : %u\n Type : %s\n",
                info.PortNo1, info.PortNo2, PortTypeWord(info));
        }
        case qmzelkEventAppState:
            return platform::Format("qmzelkEventAppState cb func.\nEnabled : %u.\n",
                                    static_cast<const QmZelkProgramState*>(data)->Enabled);
        default:
            return {};
    }
}

void OnApiEvent(std::uint32_t type, const void* data, std::uint64_t /*context*/) {
    const std::string text = EventText(type, data);
    if (!text.empty()) {
        Print(std::string(platform::Utf8Prefix(text, kEventTextLimit)));
    }
}

int ReportApiError() {
    return ReportApiError(ZelkApi().QmZelkGetLastError());
}

int ReportApiError(std::uint32_t code) {
    // Zeroed first: for a code without a text the library writes nothing into the buffer.
    wchar_t message[kMessageBufferSize] = {};
    ZelkApi().QmZelkGetErrorMessageW(code, message, kMessageBufferSize);
    const std::string text =
        platform::WideToUtf8(std::wstring_view(message, wcsnlen(message, kMessageBufferSize)));
    Print(platform::Format("Error %d: %s\n", static_cast<int>(code), text.c_str()));
    return -1;
}

}  // namespace zelkcmd
