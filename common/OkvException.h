// The error object thrown inside the service, the client library and the manager. It is created
// with new, thrown as a pointer and deleted by whoever catches it; OwnException makes that
// deletion automatic in a catch block.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace okvlib {

class COkvException {
public:
    COkvException(std::uint32_t error, std::string module, std::uint32_t line,
                  std::string desc = "");
    // Takes Error from the thread's last error, read before anything else happens.
    COkvException(std::string module, std::uint32_t line, std::string desc = "");
    COkvException(const COkvException& other);
    COkvException& operator=(const COkvException&) = delete;
    ~COkvException() = default;

    std::uint32_t Error;
    std::uint32_t Line;
    std::string Module;  // a short source tag, "Channel", "SerialAlias" ...
    std::string Desc;
};

// Takes ownership of a caught error object: `catch (COkvException* e) { auto owned =
// OwnException(e); ... }` deletes it exactly once whichever way the block is left. Call
// release() on the result to rethrow the same pointer.
inline std::unique_ptr<COkvException> OwnException(COkvException* caught) noexcept {
    return std::unique_ptr<COkvException>(caught);
}

// A fixed-size copy of an error object that owns no heap memory.
struct COkvExceptionRecord {
    static constexpr std::size_t kModuleUnits = 100;
    static constexpr std::size_t kDescUnits = 1000;

    std::uint32_t Error = 0;
    std::uint32_t Line = 0;
    char16_t Module[kModuleUnits] = {};
    char16_t Desc[kDescUnits] = {};

    // Copies the object; texts longer than 99 and 999 code units are cut there.
    void Capture(const COkvException& error);
    // Throws a new error object built from the record.
    [[noreturn]] void Rethrow() const;
};

}  // namespace okvlib

using okvlib::COkvException;
using okvlib::COkvExceptionRecord;
