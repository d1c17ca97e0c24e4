// The error information of the calling thread: what a failing member leaves for its caller, who
// takes it once (reading it clears it).
#pragma once

#include <optional>
#include <string>

#include "platform/automation/Guid.h"

namespace automation {

struct ErrorInfo {
    Guid interface;           // empty when not told
    std::string source;       // the class's ProgID, or empty
    std::string description;  // the text for a person
    std::string helpFile;

    friend bool operator==(const ErrorInfo&, const ErrorInfo&) = default;
};

// Installs (or with nullopt clears) the calling thread's error information.
void SetErrorInfo(std::optional<ErrorInfo> info);
// Takes the calling thread's error information, leaving none.
std::optional<ErrorInfo> TakeErrorInfo();

}  // namespace automation
