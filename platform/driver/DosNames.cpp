/*
 * DOS device names are kept as links in one folder, and Windows-style calls define, remove and
 * look them up. DefineDosDevice and QueryDosDevice do the work on a LinkFolder, after bringing the
 * name to its canonical form; DefineDosName and QueryDosName build on them with repeated removal
 * and a larger buffer. Outcomes travel through the thread's last error, which is set on success
 * too, so the outer pair can read it after either result.
 */
#include "platform/driver/DosNames.h"

#include <cstring>
#include <new>
#include <vector>

#include "platform/driver/PortLinks.h"
#include "platform/errors.h"
#include "platform/folders.h"

namespace platform {

namespace {

driver::LinkFolder Links() {
    return driver::LinkFolder(FolderPath(Folder::PortLinks));
}

bool Fail(std::uint32_t error) {
    SetLastError(error);
    return false;
}

}  // namespace

bool DefineDosDevice(std::uint32_t flags, const char* name, const char* target) {
    const std::string link = name != nullptr ? driver::CanonicalLinkName(name) : std::string();
    if (link.empty()) {
        return Fail(ERROR_INVALID_NAME);
    }
    const driver::LinkFolder links = Links();
    if ((flags & DDD_REMOVE_DEFINITION) != 0) {
        std::uint32_t error = ERROR_SUCCESS;
        // The target is compared only when the flag is set and a target is given; otherwise the
        // link goes whatever it points at.
        if ((flags & DDD_EXACT_MATCH_ON_REMOVE) != 0 && target != nullptr) {
            error = links.RemoveIfTarget(link, target);
            // A refused match is reported as if no such definition existed.
            error = error == ERROR_ACCESS_DENIED ? ERROR_FILE_NOT_FOUND : error;
        } else {
            error = links.Remove(link);
        }
        return error == ERROR_SUCCESS ? (SetLastError(ERROR_SUCCESS), true) : Fail(error);
    }
    if (target == nullptr || !driver::IsAllowedLinkTarget(target)) {
        return Fail(ERROR_INVALID_PARAMETER);
    }
    // The folder has to be there before a link can be created in it.
    std::uint32_t error = links.Ensure();
    if (error == ERROR_SUCCESS) {
        error = links.Create(link, target);
    }
    return error == ERROR_SUCCESS ? (SetLastError(ERROR_SUCCESS), true) : Fail(error);
}

// The result counts both closing zeros: "/dev/pts/3" has 10 characters and needs 12. A null or
// short buffer is left untouched.
std::uint32_t QueryDosDevice(const char* name, char* buffer, std::uint32_t size) {
    const std::string link = name != nullptr ? driver::CanonicalLinkName(name) : std::string();
    if (link.empty()) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return 0;
    }
    std::string target;
    const std::uint32_t error = Links().Read(link, target);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return 0;
    }
    // The target, its terminating zero, and the empty entry that ends the list.
    const std::size_t needed = target.size() + 2;
    if (buffer == nullptr || size < needed) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return 0;
    }
    std::memcpy(buffer, target.c_str(), target.size() + 1);
    buffer[target.size() + 1] = '\0';
    SetLastError(ERROR_SUCCESS);
    return static_cast<std::uint32_t>(needed);
}

int DefineDosName(std::uint32_t flags, const char* name, const char* target) {
    if ((flags & DDD_RAW_TARGET_PATH) != 0) {
        SetLastError(ERROR_SUCCESS);
        // Clears up to two earlier definitions before the raw one is made, trying the second only
        // if the first was removed. Running out of definitions ends in ERROR_FILE_NOT_FOUND, which
        // counts as success here; another error stops the call and stays as the last error.
        if (DefineDosDevice(DDD_REMOVE_DEFINITION, name, nullptr)) {
            DefineDosDevice(DDD_REMOVE_DEFINITION, name, nullptr);
        }
        const std::uint32_t error = GetLastError();
        if (error != ERROR_SUCCESS && error != ERROR_FILE_NOT_FOUND) {
            return 0;
        }
        SetLastError(ERROR_SUCCESS);
        return DefineDosDevice(flags, name, target) ? 1 : 0;
    }
    SetLastError(ERROR_SUCCESS);
    const bool defined = DefineDosDevice(flags, name, target);
    // Only a plain removal, with no other flag, is repeated. The second try often finds nothing,
    // so its result is ignored and the guard keeps its error from replacing the first one's.
    if (defined && flags == DDD_REMOVE_DEFINITION) {
        LastErrorGuard keep;
        DefineDosDevice(DDD_REMOVE_DEFINITION, name, nullptr);
    }
    return defined ? 1 : 0;
}

// Tries 512 bytes, then 20480, and grows only on ERROR_INSUFFICIENT_BUFFER. On failure target is
// unchanged and the last error tells why.
int QueryDosName(const char* name, std::string& target) {
    std::uint32_t size = 512;
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::vector<char> buffer;
        try {
            buffer.resize(size);
        } catch (const std::bad_alloc&) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return 0;
        }
        buffer[0] = '\0';
        SetLastError(ERROR_SUCCESS);
        if (QueryDosDevice(name, buffer.data(), size) != 0) {
            target.assign(buffer.data());
            return 1;
        }
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER) {
            return 0;
        }
        size *= 40;
    }
    return 0;
}

}  // namespace platform
