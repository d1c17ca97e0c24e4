// Windows error numbers, the currency of every status field, result and error object in Tandemix,
// and the thread's last error that calls leave behind as Win32 calls do.
#pragma once

#include <cstdint>

namespace platform {

// The values match the Win32 numbers, so they must not be renumbered. Zero is the sole success
// value, which status results such as those of AppendFile rely on.
inline constexpr std::uint32_t ERROR_SUCCESS = 0;
inline constexpr std::uint32_t ERROR_INVALID_FUNCTION = 1;
inline constexpr std::uint32_t ERROR_FILE_NOT_FOUND = 2;
inline constexpr std::uint32_t ERROR_PATH_NOT_FOUND = 3;
inline constexpr std::uint32_t ERROR_TOO_MANY_OPEN_FILES = 4;
inline constexpr std::uint32_t ERROR_ACCESS_DENIED = 5;
// AppendFile::Write gives this when no file is open, the same number that EBADF maps to.
inline constexpr std::uint32_t ERROR_INVALID_HANDLE = 6;
// ENOMEM becomes this number and not ERROR_OUTOFMEMORY (14), so a check for 14 alone misses a
// failed system call.
inline constexpr std::uint32_t ERROR_NOT_ENOUGH_MEMORY = 8;
inline constexpr std::uint32_t ERROR_BAD_ENVIRONMENT = 10;
inline constexpr std::uint32_t ERROR_INVALID_DATA = 13;
inline constexpr std::uint32_t ERROR_OUTOFMEMORY = 14;
inline constexpr std::uint32_t ERROR_NO_MORE_FILES = 18;
// AppendFile::Write returns this when the system accepts zero bytes without reporting an error; no
// errno value maps to it.
inline constexpr std::uint32_t ERROR_WRITE_FAULT = 29;
inline constexpr std::uint32_t ERROR_READ_FAULT = 30;
// Stands for EIO and also for every errno value that ErrorFromErrno does not list, so it says
// little about the cause.
inline constexpr std::uint32_t ERROR_GEN_FAILURE = 31;
inline constexpr std::uint32_t ERROR_SHARING_VIOLATION = 32;
inline constexpr std::uint32_t ERROR_HANDLE_EOF = 38;
inline constexpr std::uint32_t ERROR_NOT_SUPPORTED = 50;
inline constexpr std::uint32_t ERROR_DUP_NAME = 52;
inline constexpr std::uint32_t ERROR_REQ_NOT_ACCEP = 71;
// ErrorFromErrno never yields this one. EEXIST becomes ERROR_ALREADY_EXISTS, so a caller of
// RenameNoReplace that looks for a taken target must compare with 183, not 80.
inline constexpr std::uint32_t ERROR_FILE_EXISTS = 80;
inline constexpr std::uint32_t ERROR_ALREADY_ASSIGNED = 85;
inline constexpr std::uint32_t ERROR_INVALID_PARAMETER = 87;
inline constexpr std::uint32_t ERROR_BROKEN_PIPE = 109;
inline constexpr std::uint32_t ERROR_OPEN_FAILED = 110;
inline constexpr std::uint32_t ERROR_DISK_FULL = 112;
inline constexpr std::uint32_t ERROR_CALL_NOT_IMPLEMENTED = 120;
inline constexpr std::uint32_t ERROR_SEM_TIMEOUT = 121;
inline constexpr std::uint32_t ERROR_INSUFFICIENT_BUFFER = 122;
inline constexpr std::uint32_t ERROR_INVALID_NAME = 123;
inline constexpr std::uint32_t ERROR_MOD_NOT_FOUND = 126;
inline constexpr std::uint32_t ERROR_PROC_NOT_FOUND = 127;
inline constexpr std::uint32_t ERROR_NEGATIVE_SEEK = 131;
inline constexpr std::uint32_t ERROR_BUSY = 170;
inline constexpr std::uint32_t ERROR_ALREADY_EXISTS = 183;
inline constexpr std::uint32_t ERROR_FILENAME_EXCED_RANGE = 206;
inline constexpr std::uint32_t ERROR_BAD_PIPE = 230;
inline constexpr std::uint32_t ERROR_PIPE_BUSY = 231;
inline constexpr std::uint32_t ERROR_NO_DATA = 232;
inline constexpr std::uint32_t ERROR_PIPE_NOT_CONNECTED = 233;
inline constexpr std::uint32_t ERROR_MORE_DATA = 234;
// Same number as WAIT_TIMEOUT below. ETIMEDOUT maps to ERROR_TIMEOUT (1460) instead, so the two
// kinds of timeout do not compare equal.
inline constexpr std::uint32_t ERROR_WAIT_TIMEOUT = 258;
inline constexpr std::uint32_t ERROR_NO_MORE_ITEMS = 259;
inline constexpr std::uint32_t ERROR_DIRECTORY = 267;
inline constexpr std::uint32_t ERROR_NOT_OWNER = 288;
inline constexpr std::uint32_t ERROR_TOO_MANY_POSTS = 298;
inline constexpr std::uint32_t ERROR_OPERATION_ABORTED = 995;
inline constexpr std::uint32_t ERROR_IO_INCOMPLETE = 996;
// EAGAIN arrives as this number, so it can mean that a non-blocking call would have had to wait.
inline constexpr std::uint32_t ERROR_IO_PENDING = 997;
inline constexpr std::uint32_t ERROR_NOACCESS = 998;
inline constexpr std::uint32_t ERROR_CAN_NOT_COMPLETE = 1003;
inline constexpr std::uint32_t ERROR_BADDB = 1009;
inline constexpr std::uint32_t ERROR_BADKEY = 1010;
inline constexpr std::uint32_t ERROR_CANTOPEN = 1011;
inline constexpr std::uint32_t ERROR_CANTREAD = 1012;
inline constexpr std::uint32_t ERROR_CANTWRITE = 1013;
inline constexpr std::uint32_t ERROR_REGISTRY_CORRUPT = 1015;
inline constexpr std::uint32_t ERROR_REGISTRY_IO_FAILED = 1016;
inline constexpr std::uint32_t ERROR_KEY_DELETED = 1018;
inline constexpr std::uint32_t ERROR_CHILD_MUST_BE_VOLATILE = 1021;
inline constexpr std::uint32_t ERROR_SERVICE_ALREADY_RUNNING = 1056;
inline constexpr std::uint32_t ERROR_SERVICE_DOES_NOT_EXIST = 1060;
inline constexpr std::uint32_t ERROR_SERVICE_NOT_ACTIVE = 1062;
inline constexpr std::uint32_t ERROR_NOT_FOUND = 1168;
inline constexpr std::uint32_t ERROR_NO_SUCH_DEVICE = 433;
inline constexpr std::uint32_t ERROR_DEVICE_NOT_CONNECTED = 1167;
// ECANCELED does not map here but to ERROR_OPERATION_ABORTED (995), which EINTR shares.
inline constexpr std::uint32_t ERROR_CANCELLED = 1223;
inline constexpr std::uint32_t ERROR_CONNECTION_REFUSED = 1225;
inline constexpr std::uint32_t ERROR_CONNECTION_ABORTED = 1236;
inline constexpr std::uint32_t ERROR_RETRY = 1237;
inline constexpr std::uint32_t ERROR_INVALID_FLAGS = 1004;
inline constexpr std::uint32_t ERROR_CANT_RESOLVE_FILENAME = 1921;
inline constexpr std::uint32_t ERROR_INTERNAL_ERROR = 1359;
inline constexpr std::uint32_t ERROR_TIMEOUT = 1460;
inline constexpr std::uint32_t ERROR_INVALID_DATATYPE = 1804;
// ENOTCONN becomes ERROR_PIPE_NOT_CONNECTED (233), for sockets as well as pipes, and not this
// number.
inline constexpr std::uint32_t ERROR_NOT_CONNECTED = 2250;
// This and E_FAIL are HRESULT values with the top bit set, unlike the plain error numbers above.
// The unsigned type matters: 0x80004001 does not fit a signed 32-bit integer.
inline constexpr std::uint32_t E_NOTIMPL = 0x80004001u;
inline constexpr std::uint32_t E_FAIL = 0x80004005u;

// Results of a wait, as WaitForSingleObject and WaitForMultipleObjects give them.
inline constexpr std::uint32_t WAIT_OBJECT_0 = 0;
// A base to which the index of the abandoned object is added, as with WAIT_OBJECT_0: index 2 gives
// 0x82.
inline constexpr std::uint32_t WAIT_ABANDONED_0 = 0x80;
inline constexpr std::uint32_t WAIT_TIMEOUT = 258;
// Has the same bits as INFINITE, but this is a result of a wait while INFINITE is a timeout passed
// to one.
inline constexpr std::uint32_t WAIT_FAILED = 0xFFFFFFFFu;
inline constexpr std::uint32_t INFINITE = 0xFFFFFFFFu;

// The calling thread's last error.
std::uint32_t GetLastError() noexcept;
// Replaces the number of the calling thread only; other threads keep theirs.
void SetLastError(std::uint32_t error) noexcept;

// The Windows error number that stands for an errno value; 0 maps to ERROR_SUCCESS and anything
// without a closer meaning to ERROR_GEN_FAILURE.
std::uint32_t ErrorFromErrno(int errnoValue) noexcept;

// Sets the last error from errno and returns the Windows number.
std::uint32_t SetLastErrorFromErrno(int errnoValue) noexcept;

// Keeps the thread's last error across cleanup: whatever the scope does, the value seen at
// construction is in place again when it ends.
class LastErrorGuard {
public:
    // Create the guard after the failing call has left its number and before any cleanup starts,
    // since the value is read once, here.
    LastErrorGuard() noexcept : saved_(GetLastError()) {}
    // Locals are destroyed in reverse order, so those declared after the guard are gone before
    // this runs and their changes are undone. With 5 saved and a later local's destructor setting
    // 6, the thread ends with 5. A number set on purpose inside the scope is lost as well.
    ~LastErrorGuard() { SetLastError(saved_); }
    // A copy would write the saved number back a second time, at the end of a different scope.
    LastErrorGuard(const LastErrorGuard&) = delete;
    LastErrorGuard& operator=(const LastErrorGuard&) = delete;
    // Still gives the number from construction after cleanup has changed what GetLastError
    // returns.
    std::uint32_t Saved() const noexcept { return saved_; }

private:
    std::uint32_t saved_;
};

}  // namespace platform
