/*
 * Drops event texts from captured output in one pass over its lines: a line that begins with a
 * known heading goes, together with the fixed number of lines listed for it, and the others are
 * kept in order.
 */
#include "sdk/DLL/Examples/ZELKCmd/tests/EventLines.h"

#include <cstddef>

namespace zelkcmd::testing {

namespace {

// The first line of each event text and the number of lines that follow it.
struct EventText {
    const char* start;
    std::size_t more;
};

constexpr EventText kEventTexts[] = {
    {"qmzelkEventGeneral cb func.", 0},
    {"qmzelkEventPortSettings cb func.", 3},
    {"qmzelkEventAppState cb func.", 1},
};

}  // namespace

std::string WithoutEvents(const std::string& output) {
    std::string kept;
    std::size_t skip = 0;
    std::size_t from = 0;
    while (from < output.size()) {
        std::size_t end = output.find('\n', from);
        // The end lies past the newline, so a kept line retains it; a last line without one runs
        // to the end.
        end = end == std::string::npos ? output.size() : end + 1;
        const std::string line = output.substr(from, end - from);
        from = end;
        // Follow-on lines are skipped before the heading test.
        if (skip > 0) {
            --skip;
            continue;
        }
        bool event = false;
        for (const EventText& text : kEventTexts) {
            if (line.rfind(text.start, 0) == 0) {
                skip = text.more;
                event = true;
            }
        }
        if (!event) {
            kept += line;
        }
    }
    return kept;
}

}  // namespace zelkcmd::testing
