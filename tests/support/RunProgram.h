// Runs a program for a test and hands back its exit code and output: to its end (RunProgram),
// or started and then signalled or waited for (ChildProgram).
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace flvgrab::test {

class TempDir;

struct ProgramResult {
    int exitCode = -1;  // -1 when it could not be started or did not exit normally
    int signal = 0;     // the signal that ended it, 0 when it exited
    std::string out;
    std::string err;
};

// A running child. argv[0] is the program's path; no shell is involved. env entries are set
// (or replaced) on top of this process's environment for the child alone. Standard input
// reads stdinFile; standard output and error go to files read by Wait.
// `cwd`, when given, is the child's current directory.
class ChildProgram {
  public:
    ChildProgram(const std::vector<std::string>& argv,
                 const std::map<std::string, std::string>& env = {},
                 const std::string& stdinFile = "/dev/null", const std::filesystem::path& cwd = {});
    ~ChildProgram();  // kills a child still running
    ChildProgram(const ChildProgram&) = delete;
    ChildProgram& operator=(const ChildProgram&) = delete;

    bool Started() const { return pid_ > 0; }
    void Signal(int signal) const;
    // True when the child has ended (it is then reaped and Wait returns at once).
    bool Exited();
    ProgramResult Wait();
    // What the child wrote to stderr so far.
    std::string ErrSoFar() const;
    // Waits until a line of stderr holds `text` (true), or the child has ended or `limit` has
    // passed (false).
    bool WaitForLine(const std::string& text,
                     std::chrono::milliseconds limit = std::chrono::minutes(2));

  private:
    std::unique_ptr<TempDir> dir_;
    pid_t pid_ = -1;
    bool reaped_ = false;
    int status_ = 0;
    std::string startError_;
};

// The same, run to its end; the child starts in workingDirectory (this process's own when
// empty).
ProgramResult RunProgram(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env = {},
                         const std::string& stdinFile = "/dev/null",
                         const std::string& workingDirectory = {});

}  // namespace flvgrab::test
