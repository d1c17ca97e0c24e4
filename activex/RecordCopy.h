// The whole-record copy of the data objects' set_data and get_data: only a size equal to the
// record's copies (S_OK); any other size copies nothing (S_FALSE).
#pragma once

#include <cstdint>
#include <cstring>

#include "platform/automation/HResult.h"

namespace qmzelkax {

template <typename Record>
automation::HResult CopyIn(Record& record, const void* data, std::int32_t size) {
    if (size != static_cast<std::int32_t>(sizeof(Record))) {
        return automation::hr::kFalse;
    }
    if (data == nullptr) {
        return automation::hr::kPointer;
    }
    std::memcpy(&record, data, sizeof(Record));
    return automation::hr::kOk;
}

template <typename Record>
automation::HResult CopyOut(const Record& record, void* data, std::int32_t size) {
    if (size != static_cast<std::int32_t>(sizeof(Record))) {
        return automation::hr::kFalse;
    }
    if (data == nullptr) {
        return automation::hr::kPointer;
    }
    std::memcpy(data, &record, sizeof(Record));
    return automation::hr::kOk;
}

}  // namespace qmzelkax
