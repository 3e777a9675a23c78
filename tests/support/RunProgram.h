// Runs a program to its end for a test and hands back its exit code and output.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace flvgrab::test {

struct ProgramResult {
    int exitCode = -1;  // -1 when it could not be started or did not exit normally
    std::string out;
    std::string err;
};

// argv[0] is the program's path; no shell is involved. env entries are set (or replaced) on
// top of this process's environment for the child alone. Standard input reads stdinFile. The
// child starts in workingDirectory (this process's own when empty).
ProgramResult RunProgram(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env = {},
                         const std::string& stdinFile = "/dev/null",
                         const std::string& workingDirectory = {});

}  // namespace flvgrab::test
