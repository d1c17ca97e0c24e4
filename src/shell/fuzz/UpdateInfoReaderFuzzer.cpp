// Feeds arbitrary bytes to the update information reader, over an installed version taken from
// the first bytes, and checks that what it reports hangs together: a newer version comes with its
// what's-new text, and no text is longer than a piece the reader looks at.
#include <cstddef>
#include <cstdint>
#include <string>

#include "src/shell/UpdateInfoReader.h"

namespace {

void Check(bool condition) {
    if (!condition) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const char* document = reinterpret_cast<const char*>(data);
    const std::uint32_t installed =
        size >= 4 ? zelk::ParseVersionText(std::string(document, 4)) : 0x05090500u;
    zelk::CUpdateInfoReader reader(document, size, installed, "msiarm64");
    std::string latest;
    std::string whatsNew;
    std::string package;
    std::uint64_t releaseTime = 0;
    std::string compatible;
    const bool ok = reader.Parse(&latest, &whatsNew, &package, &releaseTime, &compatible);
    if (!ok) {
        Check(whatsNew.empty());
        return 0;
    }
    if (!latest.empty()) {
        Check(zelk::ParseVersionText(latest) > installed);
        Check(whatsNew.find("Version " + latest + ". ") != std::string::npos);
    }
    Check(latest.size() <= 1023 && package.size() <= 1023 && compatible.size() <= 1023);
    return 0;
}
