// zelkcmd prints each event the service sends while it runs, on lines of their own, before or
// after the command's answer. Tests against the real service leave them out.
#pragma once

#include <string>

namespace zelkcmd::testing {

// The output less every event text (each kept whole on its lines).
std::string WithoutEvents(const std::string& output);

}  // namespace zelkcmd::testing
