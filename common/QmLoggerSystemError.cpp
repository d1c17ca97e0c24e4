// Texts of the Windows error numbers that this system uses, for "Error %u: %s". The wording is
// that of the C library's error texts where one fits.
#include <cstdio>
#include <cstring>

#include "common/QmLoggerCore.h"
#include "platform/errors.h"
#include "platform/text.h"

namespace {

// One row of the table. The text is a string literal, so the pointer stays valid for the whole run
// and nobody frees it.
struct ErrorText {
    std::uint32_t error;
    const char* text;
};

using namespace platform;

// Row order matters only for a number listed twice, where the first row wins. Different numbers
// may share a text, as ERROR_FILE_EXISTS and ERROR_ALREADY_EXISTS do; the number in the finished
// message tells them apart. ERROR_SUCCESS has no row because FormatSystemError answers it before
// the lookup.
constexpr ErrorText kErrorTexts[] = {
    {ERROR_INVALID_FUNCTION, "Invalid function"},
    {ERROR_FILE_NOT_FOUND, "No such file or directory"},
    {ERROR_PATH_NOT_FOUND, "Path not found"},
    {ERROR_TOO_MANY_OPEN_FILES, "Too many open files"},
    {ERROR_ACCESS_DENIED, "Permission denied"},
    {ERROR_INVALID_HANDLE, "Invalid handle"},
    {ERROR_NOT_ENOUGH_MEMORY, "Cannot allocate memory"},
    {ERROR_BAD_ENVIRONMENT, "Bad environment"},
    {ERROR_INVALID_DATA, "Invalid data"},
    {ERROR_OUTOFMEMORY, "Out of memory"},
    {ERROR_NO_MORE_FILES, "No more files"},
    {ERROR_WRITE_FAULT, "Write fault"},
    {ERROR_READ_FAULT, "Read fault"},
    {ERROR_GEN_FAILURE, "Input/output error"},
    {ERROR_SHARING_VIOLATION, "Text file busy"},
    {ERROR_HANDLE_EOF, "End of file reached"},
    {ERROR_NOT_SUPPORTED, "Operation not supported"},
    {ERROR_DUP_NAME, "Duplicate name"},
    {ERROR_FILE_EXISTS, "File exists"},
    {ERROR_INVALID_PARAMETER, "Invalid argument"},
    {ERROR_BROKEN_PIPE, "Broken pipe"},
    {ERROR_OPEN_FAILED, "Cannot open"},
    {ERROR_DISK_FULL, "No space left on device"},
    {ERROR_CALL_NOT_IMPLEMENTED, "Function not implemented"},
    {ERROR_SEM_TIMEOUT, "Timer expired"},
    {ERROR_INSUFFICIENT_BUFFER, "Buffer too small"},
    {ERROR_INVALID_NAME, "Invalid name"},
    {ERROR_MOD_NOT_FOUND, "Module not found"},
    {ERROR_PROC_NOT_FOUND, "Function not found in module"},
    {ERROR_NEGATIVE_SEEK, "Illegal seek"},
    {ERROR_BUSY, "Device or resource busy"},
    {ERROR_ALREADY_EXISTS, "File exists"},
    {ERROR_FILENAME_EXCED_RANGE, "File name too long"},
    {ERROR_BAD_PIPE, "Bad pipe state"},
    {ERROR_PIPE_BUSY, "Pipe busy"},
    {ERROR_NO_DATA, "Pipe closing"},
    {ERROR_PIPE_NOT_CONNECTED, "Transport endpoint is not connected"},
    {ERROR_MORE_DATA, "More data available"},
    {ERROR_WAIT_TIMEOUT, "Wait timed out"},
    {ERROR_NO_MORE_ITEMS, "No more items"},
    {ERROR_DIRECTORY, "Is a directory"},
    {ERROR_NOT_OWNER, "Not the owner"},
    {ERROR_TOO_MANY_POSTS, "Too many posts"},
    {ERROR_NO_SUCH_DEVICE, "No such device"},
    {ERROR_OPERATION_ABORTED, "Operation canceled"},
    {ERROR_IO_INCOMPLETE, "Operation not complete"},
    {ERROR_IO_PENDING, "Operation now in progress"},
    {ERROR_NOACCESS, "Bad address"},
    {ERROR_CAN_NOT_COMPLETE, "Cannot complete"},
    {ERROR_INVALID_FLAGS, "Invalid flags"},
    {ERROR_BADDB, "Registry database damaged"},
    {ERROR_BADKEY, "Bad registry key"},
    {ERROR_CANTOPEN, "Cannot open registry key"},
    {ERROR_CANTREAD, "Cannot read registry key"},
    {ERROR_CANTWRITE, "Cannot write registry key"},
    {ERROR_REGISTRY_CORRUPT, "Registry damaged"},
    {ERROR_REGISTRY_IO_FAILED, "Registry input/output error"},
    {ERROR_KEY_DELETED, "Registry key deleted"},
    {ERROR_CHILD_MUST_BE_VOLATILE, "Key under a volatile key must be volatile"},
    {ERROR_SERVICE_ALREADY_RUNNING, "Service already running"},
    {ERROR_SERVICE_DOES_NOT_EXIST, "No such service"},
    {ERROR_DEVICE_NOT_CONNECTED, "No such device or address"},
    {ERROR_NOT_FOUND, "Element not found"},
    {ERROR_CANCELLED, "Canceled by the user"},
    {ERROR_CONNECTION_REFUSED, "Connection refused"},
    {ERROR_CONNECTION_ABORTED, "Software caused connection abort"},
    {ERROR_RETRY, "Resource temporarily unavailable"},
    {ERROR_INTERNAL_ERROR, "Internal error"},
    {ERROR_TIMEOUT, "Connection timed out"},
    {ERROR_INVALID_DATATYPE, "Invalid data type"},
    {ERROR_CANT_RESOLVE_FILENAME, "Too many levels of symbolic links"},
    {ERROR_NOT_CONNECTED, "Not connected"},
    {E_NOTIMPL, "Not implemented"},
    {E_FAIL, "Unspecified failure"},
};

// A plain scan from the top, which needs no sorting when a row is added. Null means the number is
// not listed, and FormatSystemError turns that into false.
const char* TextOf(std::uint32_t error) {
    for (const auto& entry : kErrorTexts) {
        if (entry.error == error) {
            return entry.text;
        }
    }
    return nullptr;
}

}  // namespace

// Returns true with the message, or with an empty string for ERROR_SUCCESS. Returns false for an
// unlisted number, leaving an empty string, and for a null or zero-sized buffer, which is not
// touched.
bool CQmLogger::FormatSystemError(std::uint32_t error, char* buffer, std::uint32_t size) {
    // The size check also protects the subtraction below: with size 0, size - 1 would wrap around
    // to 4294967295.
    if (buffer == nullptr || size == 0) {
        return false;
    }
    // Emptied before the lookup, so a caller that ignores the result still finds a terminated
    // string.
    buffer[0] = '\0';
    if (error == ERROR_SUCCESS) {
        return true;
    }
    const char* text = TextOf(error);
    if (text == nullptr) {
        return false;
    }
    // Kept in a named variable because the view taken next refers to its characters; a temporary
    // would be gone before the copy.
    const std::string message = platform::Format("Error %u: %s", error, text);
    // One byte is held back for the terminator. For access denied, error 5, the message is "Error
    // 5: Permission denied", 26 bytes, and needs a buffer of 27; a buffer of 10 receives the 9
    // bytes "Error 5: " and the terminator.
    const std::string_view fitted = platform::Utf8Prefix(message, size - 1);
    std::memcpy(buffer, fitted.data(), fitted.size());
    // A view carries no terminator, so it is written separately. With size 1 nothing is copied and
    // this writes index 0.
    buffer[fitted.size()] = '\0';
    // A shortened message also counts as success; the caller is not told of the cut.
    return true;
}
