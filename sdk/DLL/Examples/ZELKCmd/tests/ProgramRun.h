// Runs a program to its end for a test, with its standard output and standard error apart.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace zelkcmd::testing {

struct ProgramResult {
    pid_t pid = -1;
    int status = -1;     // the exit code, or 128 + the signal that ended it
    bool ended = false;  // false when the deadline passed and the program was killed
    std::string output;  // standard output
    std::string errors;  // standard error
};

// Starts the program with the arguments (args[0] is its name) and the test's environment less
// every ZELKSTUB_ variable, plus `environment` ("NAME=value" each, in the place of an inherited
// one of that name); waits at most timeoutMs.
ProgramResult RunProgram(const std::string& path, const std::vector<std::string>& args,
                         const std::vector<std::string>& environment, int timeoutMs);

}  // namespace zelkcmd::testing
