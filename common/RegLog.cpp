#include "common/RegLog.h"

namespace okvlib::reg {

threadsafe<ILog*>& log_hook() {
    // Never destroyed: threads that log during exit must not reach a destroyed lock.
    static threadsafe<ILog*>* const hook = new threadsafe<ILog*>(nullptr);
    return *hook;
}

bool log(std::uint32_t level, const char* format, ...) {
    va_list args;
    va_start(args, format);
    bool written = false;
    try {
        ILog* const logger = log_hook().get();
        if (logger != nullptr) {
            logger->write(level, format, args);
            written = true;
        }
    } catch (...) {
        // A failing logger has nowhere to report to; the caller learns it from the result.
        written = false;
    }
    va_end(args);
    return written;
}

}  // namespace okvlib::reg
