/*
 * Turns task results into static log text and manages the heap block a signal carries, keeping
 * Data and Size in step on every path.
 */
#include "src/service/portengine/TaskSignal.h"

#include <cstdlib>
#include <cstring>

namespace Signal {

const char* TaskErrorName(std::int32_t value) {
    switch (value) {
        case eTaskError_DefaultValue:
            return "eTaskError_DefaultValue";
        case eTaskError_Success:
            return "eTaskError_Success";
        case eTaskError_Failed:
            return "eTaskError_Failed";
        case eTaskError_ContextMissing:
            return "eTaskError_ContextMissing";
        case eTaskError_InvalidArgument:
            return "eTaskError_InvalidArgument";
        case eTaskError_AccessDenied:
            return "eTaskError_AccessDenied";
        case eTaskError_ObjectAlreadyExists:
            return "eTaskError_ObjectAlreadyExists";
        // Values in the gaps of the enum land here too, such as 3.
        default:
            return "Unknown TASK_ERROR";
    }
}

TaskBuffer::~TaskBuffer() {
    std::free(Data);
}

bool TaskBuffer::Set(const void* data, std::uint32_t size) {
    // Handled apart because realloc may return null for size 0, which would read as a failure
    // below.
    if (size == 0) {
        std::free(Data);
        Data = nullptr;
        Size = 0;
        return true;
    }
    void* block = std::realloc(Data, size);
    if (block == nullptr) {
        // A failed realloc leaves the old block allocated, so it is freed here.
        std::free(Data);
        Data = nullptr;
        Size = 0;
        return false;
    }
    Data = block;
    Size = size;
    if (data != nullptr) {
        std::memmove(Data, data, size);
    } else {
        // Clears kept bytes too: growing from 4 to 8 zeroes all 8.
        std::memset(Data, 0, size);
    }
    return true;
}

}  // namespace Signal
