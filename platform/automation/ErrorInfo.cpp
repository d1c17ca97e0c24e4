/*
 * Keeps the record in one slot per thread, so no lock is needed.
 */
#include "platform/automation/ErrorInfo.h"

namespace automation {
namespace {
thread_local std::optional<ErrorInfo> t_errorInfo;
}

void SetErrorInfo(std::optional<ErrorInfo> info) {
    t_errorInfo = std::move(info);
}

std::optional<ErrorInfo> TakeErrorInfo() {
    std::optional<ErrorInfo> info = std::move(t_errorInfo);
    // Moving out of an optional leaves it engaged, so only the reset makes a second take return
    // nothing.
    t_errorInfo.reset();
    return info;
}

}  // namespace automation
