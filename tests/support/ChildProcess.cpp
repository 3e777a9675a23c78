/*
 * Starts a program with posix_spawn and keeps it running for a test: standard input reads
 * /dev/null, standard output goes to a file and standard error to a pipe that this object reads.
 * WaitForLine and Wait both pull from the pipe through ReadSome into pending_, and whole lines
 * move from there into err_. Wait drains the pipe to its end before reaping the child and caching
 * its exit code, and the destructor kills a child not yet reaped and waits for it.
 */
#include "support/ChildProcess.h"

#include "support/TempDir.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace flvgrab::test {

ChildProcess::ChildProcess(const std::vector<std::string>& args, const std::filesystem::path& cwd,
                           const std::map<std::string, std::string>& env,
                           const std::filesystem::path& outFile)
    : outFile_(outFile) {
    // Variables named in env are left out here and appended below with their new values, so each
    // one appears once.
    std::vector<std::string> entries;
    for (char** e = environ; *e; ++e) {
        std::string entry = *e;
        std::string name = entry.substr(0, entry.find('='));
        if (!env.count(name)) entries.push_back(entry);
    }
    for (const auto& [name, value] : env) entries.push_back(name + "=" + value);
    // envp and argp point into entries and argv, which must stay alive until posix_spawn has run.
    std::vector<char*> envp;
    for (std::string& entry : entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv = args;
    std::vector<char*> argp;
    for (std::string& arg : argv) argp.push_back(arg.data());
    argp.push_back(nullptr);

    int err[2];
    // Both ends are close-on-exec so the child inherits neither; the dup2 below puts the write end
    // on fd 2 without that flag.
    if (pipe2(err, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, outFile.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, err[1], STDERR_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    int rc = posix_spawn(&pid_, argp[0], &actions, nullptr, argp.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    // The parent's copy of the write end must be closed, or reads would never see end of file
    // after the child ends.
    close(err[1]);
    errFd_ = err[0];
    if (rc != 0) throw std::runtime_error(std::string("cannot start: ") + std::strerror(rc));
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0) {
        // SIGKILL, then Wait, so the child is reaped.
        kill(pid_, SIGKILL);
        Wait();
    }
    if (errFd_ >= 0) close(errFd_);
}

bool ChildProcess::WaitForLine(const std::string& text) {
    for (;;) {
        std::size_t end;
        while ((end = pending_.find('\n')) != std::string::npos) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            // Every line is kept in err_, whether or not it matches; a partial line stays in
            // pending_ until its newline arrives.
            err_ += line + "\n";
            if (line.find(text) != std::string::npos) return true;
        }
        if (!ReadSome()) return false;
    }
}

int ChildProcess::Wait() {
    while (ReadSome()) {
    }
    // A last line without a newline is kept too.
    err_ += pending_;
    pending_.clear();
    // A second call returns the cached code.
    if (pid_ <= 0) return exitCode_;
    int status = 0;
    while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    pid_ = -1;
    // A child ended by a signal gives -1.
    exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return exitCode_;
}

void ChildProcess::Signal(int signal) {
    if (pid_ > 0) kill(pid_, signal);
}

std::string ChildProcess::out() const {
    return ReadFileBytes(outFile_);
}

// Returns true once some bytes were appended, retrying reads cut short by a signal; returns false
// on end of file or a read error.
bool ChildProcess::ReadSome() {
    char buffer[4096];
    for (;;) {
        ssize_t n = read(errFd_, buffer, sizeof buffer);
        if (n > 0) {
            pending_.append(buffer, static_cast<std::size_t>(n));
            return true;
        }
        if (n < 0 && errno == EINTR) continue;
        return false;
    }
}

}  // namespace flvgrab::test
