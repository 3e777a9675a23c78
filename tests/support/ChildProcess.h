// A program started for a test and left running: its stderr on a pipe, so the test can wait for
// a line, signal it (SIGINT, SIGKILL) and then collect how it ended. Killed when the object goes.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace flvgrab::test {

class ChildProcess {
  public:
    // argv[0] is the program's path; no shell is involved. `env` entries are set (or replaced)
    // on top of this process's environment; stdout goes to `outFile`, stdin reads /dev/null.
    ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                 const std::map<std::string, std::string>& env,
                 const std::filesystem::path& outFile);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Reads stderr until a line holds `text` (true) or stderr ends (false).
    bool WaitForLine(const std::string& text);
    // Waits for the end; gives the exit code (-1 when killed by a signal).
    int Wait();
    void Signal(int signal);
    pid_t Pid() const { return pid_; }
    const std::string& err() const { return err_; }
    std::string out() const;

  private:
    bool ReadSome();

    pid_t pid_ = -1;
    int errFd_ = -1;
    int exitCode_ = -1;
    std::string pending_;
    std::string err_;
    std::filesystem::path outFile_;
};

}  // namespace flvgrab::test
