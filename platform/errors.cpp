/*
 * Keeps a separate error number for each thread and translates errno values into Windows numbers.
 * ErrorFromErrno only computes a result, so a caller can return it and leave the thread's stored
 * number alone; SetLastErrorFromErrno runs the same translation, stores the outcome and hands it
 * back.
 */
#include "platform/errors.h"

#include <cerrno>

namespace platform {

namespace {
// Nothing here resets the value after a success, so it means something only right after a call
// that reported failure.
thread_local std::uint32_t t_lastError = ERROR_SUCCESS;
}

std::uint32_t GetLastError() noexcept { return t_lastError; }

void SetLastError(std::uint32_t error) noexcept { t_lastError = error; }

// The mapping cannot be reversed: EACCES, EPERM and EROFS all become 5, so code that must tell
// them apart has to look at errno first.
std::uint32_t ErrorFromErrno(int errnoValue) noexcept {
    switch (errnoValue) {
        case 0: return ERROR_SUCCESS;
        case ENOENT: return ERROR_FILE_NOT_FOUND;
        case ENOTDIR: return ERROR_PATH_NOT_FOUND;
        case EMFILE:
        case ENFILE: return ERROR_TOO_MANY_OPEN_FILES;
        case EACCES:
        case EPERM:
        case EROFS: return ERROR_ACCESS_DENIED;
        case EBADF: return ERROR_INVALID_HANDLE;
        case ENOMEM: return ERROR_NOT_ENOUGH_MEMORY;
        case EINVAL:
        case EDOM:
        case ERANGE: return ERROR_INVALID_PARAMETER;
        case EEXIST: return ERROR_ALREADY_EXISTS;
        case ENOSPC:
        case EDQUOT: return ERROR_DISK_FULL;
        case ENOSYS:
        case EOPNOTSUPP: return ERROR_NOT_SUPPORTED;
        case ENAMETOOLONG: return ERROR_FILENAME_EXCED_RANGE;
        case EBUSY: return ERROR_BUSY;
        case ETXTBSY: return ERROR_SHARING_VIOLATION;
        case EPIPE: return ERROR_BROKEN_PIPE;
        case ECONNRESET: return ERROR_CONNECTION_ABORTED;
        case ECONNABORTED: return ERROR_CONNECTION_ABORTED;
        case ECONNREFUSED: return ERROR_CONNECTION_REFUSED;
        case ENOTCONN: return ERROR_PIPE_NOT_CONNECTED;
        case ETIMEDOUT: return ERROR_TIMEOUT;
        // On Linux EWOULDBLOCK has the same value as EAGAIN, so it lands here too; a label of its
        // own would not compile.
        case EAGAIN: return ERROR_IO_PENDING;
        case EINTR:
        case ECANCELED: return ERROR_OPERATION_ABORTED;
        case EIO: return ERROR_GEN_FAILURE;
        case ENXIO:
        case ENODEV: return ERROR_DEVICE_NOT_CONNECTED;
        case ELOOP: return ERROR_CANT_RESOLVE_FILENAME;
        case EISDIR: return ERROR_DIRECTORY;
        case EFAULT: return ERROR_NOACCESS;
        case EMSGSIZE: return ERROR_MORE_DATA;
        default: return ERROR_GEN_FAILURE;
    }
}

std::uint32_t SetLastErrorFromErrno(int errnoValue) noexcept {
    const std::uint32_t error = ErrorFromErrno(errnoValue);
    SetLastError(error);
    return error;
}

}  // namespace platform
