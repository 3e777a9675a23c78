/*
 * Spawns a program for a test with standard input read from a file, and standard output and error
 * written to files in a temporary directory the object owns. A start failure is recorded rather
 * than thrown and shows up in the result of Wait. Exited polls without blocking and Wait blocks;
 * both reap the child once and keep its status, so later calls reuse it. WaitForLine polls the
 * error file, and RunProgram is a ChildProgram waited on at once.
 */
#include "support/RunProgram.h"

#include "support/TempDir.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace flvgrab::test {

ChildProgram::ChildProgram(const std::vector<std::string>& argv,
                           const std::map<std::string, std::string>& env,
                           const std::string& stdinFile, const std::filesystem::path& cwd)
    : dir_(std::make_unique<TempDir>()) {
    // With no arguments nothing is started and no error text is kept; Wait then gives exit code -1
    // and empty output.
    if (argv.empty()) return;
    const std::string outFile = (*dir_ / "out").string();
    const std::string errFile = (*dir_ / "err").string();

    // The child's environment: ours, with the given names replaced or added.
    std::vector<std::string> entries;
    for (char** e = environ; *e; ++e) {
        // An entry without "=" is taken whole as its name.
        const char* eq = std::strchr(*e, '=');
        const std::string name =
            eq ? std::string(*e, static_cast<std::size_t>(eq - *e)) : std::string(*e);
        if (!env.count(name)) entries.emplace_back(*e);
    }
    for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (std::string& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);

    std::vector<std::string> args = argv;
    std::vector<char*> argp;
    for (std::string& arg : args) argp.push_back(arg.data());
    argp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, stdinFile.c_str(), O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, errFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // With no cwd the child keeps this process's directory.
    if (!cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    const int rc = posix_spawn(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // pid_ is reset so Started, Signal and the destructor treat the child as never started.
    if (rc != 0) {
        pid_ = -1;
        startError_ = "cannot start " + argv[0] + ": " + std::strerror(rc);
    }
}

ChildProgram::~ChildProgram() {
    if (pid_ > 0 && !reaped_) {
        kill(pid_, SIGKILL);
        Wait();
    }
}

void ChildProgram::Signal(int signal) const {
    if (pid_ > 0 && !reaped_) kill(pid_, signal);
}

bool ChildProgram::Exited() {
    if (pid_ <= 0 || reaped_) return true;
    const pid_t done = waitpid(pid_, &status_, WNOHANG);
    // Once reaped, status_ holds how it ended and Wait skips waitpid.
    if (done == pid_) reaped_ = true;
    return reaped_;
}

ProgramResult ChildProgram::Wait() {
    ProgramResult result;
    // Nothing ran, so only the start error is reported.
    if (pid_ <= 0) {
        result.err = startError_;
        return result;
    }
    while (!reaped_) {
        if (waitpid(pid_, &status_, 0) == pid_) {
            reaped_ = true;
        } else if (errno != EINTR) {
            break;
        }
    }
    // exitCode stays -1 and signal stays 0 unless the status shows a normal exit or a signal.
    if (WIFEXITED(status_)) result.exitCode = WEXITSTATUS(status_);
    if (WIFSIGNALED(status_)) result.signal = WTERMSIG(status_);
    // The files are read only after the child has ended, so they hold everything it wrote.
    result.out = ReadFileBytes(*dir_ / "out");
    result.err = ReadFileBytes(*dir_ / "err");
    return result;
}

std::string ChildProgram::ErrSoFar() const {
    return ReadFileBytes(*dir_ / "err");
}

bool ChildProgram::WaitForLine(const std::string& text, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        // Only whole lines count: a line being written may not hold all of `text` yet.
        const std::string err = ErrSoFar();
        // With "ready\nsta" on stderr, text "sta" is not found until that line ends.
        const std::size_t lastEnd = err.rfind('\n');
        if (lastEnd != std::string::npos && err.substr(0, lastEnd).find(text) != std::string::npos)
            return true;
        // Returns false once the child has been reaped or the limit has passed, checking every 20
        // ms.
        if (Exited() || std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

ProgramResult RunProgram(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env,
                         const std::string& stdinFile, const std::string& workingDirectory) {
    ChildProgram child(argv, env, stdinFile, workingDirectory);
    return child.Wait();
}

}  // namespace flvgrab::test
