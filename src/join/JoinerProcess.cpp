/*
 * Starts the joiner as a child process and turns its end into a JoinerOutcome kept in a shared
 * State. StartMergeTool finds the tool and spawns it with stdin from /dev/null and stderr on a
 * pipe. A detached thread then reads that pipe, waits for the exit, marks the state exited before
 * reaping, and publishes the outcome under the state's mutex. Poll, Wait and Stop all read that
 * same State, so every holder of the pointer sees one end. RunCommandFile, StartJoin, JoinAndWait
 * and JoinThroughCommandFile turn a command file or a JoinJob into an argument list for
 * StartMergeTool.
 */
#include "join/JoinerProcess.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

// Passed to posix_spawn so the joiner inherits this process's environment, PATH included.
extern char** environ;

namespace flvgrab {

namespace {

namespace fs = std::filesystem;

// Largest command file ReadBytes accepts; a bigger one reads as nullopt.
constexpr std::size_t kMaxCommandFileSize = 16 << 20;
// How much of the joiner's stderr is kept for the message, counted from the end.
constexpr std::size_t kMaxMessageSize = 16 << 10;

// Reads the whole file with raw reads, retrying on EINTR. It returns nullopt when the open fails,
// a read fails or the total would pass kMaxCommandFileSize. An empty file gives an empty string,
// not nullopt.
std::optional<std::string> ReadBytes(const fs::path& file) {
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    std::string bytes;
    char buffer[16384];
    for (;;) {
        ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        // One test covers end of file, a read error and an oversize total, so the descriptor is
        // closed on each of those exits before the result is chosen.
        if (n <= 0 || bytes.size() + static_cast<std::size_t>(n) > kMaxCommandFileSize) {
            ::close(fd);
            // Only a zero read is a clean end; a failed read and an oversize positive n both give
            // nullopt.
            if (n == 0) return bytes;
            return std::nullopt;
        }
        bytes.append(buffer, static_cast<std::size_t>(n));
    }
}

// stat follows symlinks, so a link to an executable regular file counts; S_ISREG rejects a folder
// that has execute permission.
bool IsExecutableFile(const fs::path& file) {
    struct stat st {};
    return ::stat(file.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
           ::access(file.c_str(), X_OK) == 0;
}

// The joiner's stderr, cut to its last few kilobytes and trimmed.
std::string TrimMessage(std::string text) {
    // Drops the front and keeps the last kMaxMessageSize bytes.
    if (text.size() > kMaxMessageSize) text.erase(0, text.size() - kMaxMessageSize);
    // Only trailing newlines, carriage returns and spaces go; leading ones and tabs stay.
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) {
        text.pop_back();
    }
    return text;
}

std::string ToolName() {
    return kMergeToolName;
}

}  // namespace

// Shared by the reaper thread and every JoinerProcess holding it. The mutex guards exited, outcome
// and Stop's kill. started and pid are written before the reaper thread exists and are not changed
// after.
struct JoinerProcess::State {
    std::mutex mutex;
    std::condition_variable ended;
    bool started = false;
    pid_t pid = -1;
    // Set once the joiner has exited and before it is reaped, so its pid is never signalled
    // after it may have been reused.
    bool exited = false;
    std::optional<JoinerOutcome> outcome;

    // Wakes every Wait after unlocking; Wait rechecks outcome under the lock, so a Finish that
    // comes before the wait is not lost.
    void Finish(JoinerOutcome result) {
        {
            std::lock_guard lock(mutex);
            outcome = std::move(result);
        }
        ended.notify_all();
    }
};

JoinerProcess::JoinerProcess() = default;
JoinerProcess::JoinerProcess(std::shared_ptr<State> state) : state_(std::move(state)) {}
JoinerProcess::~JoinerProcess() = default;
JoinerProcess::JoinerProcess(JoinerProcess&&) noexcept = default;
JoinerProcess& JoinerProcess::operator=(JoinerProcess&&) noexcept = default;

// A default-constructed process has no state and one that failed to spawn never set started; both
// report false.
bool JoinerProcess::Started() const {
    return state_ && state_->started;
}

std::optional<JoinerOutcome> JoinerProcess::Poll() const {
    // With no state, Poll reports a failure at once rather than nullopt, so a poller does not wait
    // for ever on a join that never began.
    if (!state_) return JoinerOutcome{false, -1, 0, "no join was started"};
    std::lock_guard lock(state_->mutex);
    return state_->outcome;
}

JoinerOutcome JoinerProcess::Stop() const {
    if (!state_) return Wait();
    {
        std::lock_guard lock(state_->mutex);
        // The reaper sets exited under this same mutex before reaping. So SIGTERM only goes to a
        // pid not yet reaped; once exited is set the kill is skipped. pid > 0 excludes states from
        // a failed start, whose pid stays -1.
        if (!state_->exited && state_->pid > 0) ::kill(state_->pid, SIGTERM);
    }
    return Wait();
}

JoinerOutcome JoinerProcess::Wait() const {
    if (!state_) return JoinerOutcome{false, -1, 0, "no join was started"};
    std::unique_lock lock(state_->mutex);
    // The predicate covers spurious wake-ups and a Finish that ran before the wait began.
    state_->ended.wait(lock, [&] { return state_->outcome.has_value(); });
    return *state_->outcome;
}

// The copy beside the executable, found through /proc/self/exe, wins over PATH; PATH entries are
// then tried in order.
fs::path FindMergeTool() {
    std::error_code error;
    // When the link cannot be read, the beside-the-program check is skipped rather than run on an
    // empty path.
    fs::path self = fs::read_symlink("/proc/self/exe", error);
    if (!error) {
        fs::path beside = self.parent_path() / ToolName();
        if (IsExecutableFile(beside)) return beside;
    }
    // Only absolute PATH entries: an empty or relative one would name the current directory,
    // which a file dialog may have moved anywhere.
    const char* path = std::getenv("PATH");
    std::string_view entries = path ? path : "";
    while (!entries.empty()) {
        std::size_t colon = entries.find(':');
        std::string_view entry = entries.substr(0, colon);
        // Splitting "a::/b" yields "a", "" and "/b". The last entry has no colon, so substr(0,
        // npos) takes the rest and entries becomes empty, ending the loop.
        entries = colon == std::string_view::npos ? std::string_view() : entries.substr(colon + 1);
        if (entry.empty() || entry.front() != '/') continue;
        fs::path candidate = fs::path(entry) / ToolName();
        if (IsExecutableFile(candidate)) return candidate;
    }
    return {};
}

// Every exit returns a JoinerProcess; a failure before the spawn comes back already finished
// through fail, so Poll and Wait give its reason.
JoinerProcess StartMergeTool(const std::vector<fs::path>& arguments) {
    auto state = std::make_shared<JoinerProcess::State>();
    auto fail = [&](std::string message) {
        state->Finish(JoinerOutcome{false, -1, 0, std::move(message)});
        return JoinerProcess(state);
    };

    fs::path tool = FindMergeTool();
    if (tool.empty()) {
        std::error_code error;
        // Looked up again only to name the folder in the message; if the link cannot be read, the
        // folder part is empty.
        fs::path self = fs::read_symlink("/proc/self/exe", error);
        return fail(ToolName() + " was not found beside " + self.parent_path().string() +
                    " or on PATH");
    }

    int pipeFds[2];
    // O_CLOEXEC on both ends keeps the pipe out of the child except through the dup2 onto
    // descriptor 2, whose copy does not carry the flag.
    if (::pipe2(pipeFds, O_CLOEXEC) != 0) {
        return fail("cannot start " + ToolName() + ": " + std::strerror(errno));
    }

    // The joiner gets no input, our stderr pipe, and none of our other descriptors.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
    // Closes every descriptor from 3 up in the child, so ones opened here without O_CLOEXEC do not
    // reach the joiner.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t signals;
    sigemptyset(&signals);
    // An empty mask leaves no signal blocked in the child, whatever this thread blocks.
    posix_spawnattr_setsigmask(&attributes, &signals);
    // The mask was already copied into the attributes, so reusing signals makes the
    // reset-to-default set SIGPIPE alone; an ignored SIGPIPE here is then not inherited.
    sigaddset(&signals, SIGPIPE);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::string program = tool.string();
    std::vector<char*> argv;
    // argv[0] is the full tool path. Pointers into copies are taken only after it is filled, so no
    // reallocation moves them before posix_spawn returns.
    argv.push_back(program.data());
    std::vector<std::string> copies;
    copies.reserve(arguments.size());
    for (const fs::path& argument : arguments) copies.push_back(argument.string());
    for (std::string& copy : copies) argv.push_back(copy.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    int error = ::posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(pipeFds[1]);
    if (error != 0) {
        ::close(pipeFds[0]);
        return fail("cannot start " + program + ": " + std::strerror(error));
    }
    state->started = true;
    // Set on this thread before the reader exists; Stop reads pid under the mutex.
    state->pid = pid;

    // Reads the joiner's messages until it closes stderr, then reaps it.
    std::thread([state, pid, fd = pipeFds[0]] {
        std::string text;
        char buffer[4096];
        for (;;) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n < 0 && errno == EINTR) continue;
            // End of file comes once every holder of the pipe's write end, the joiner and anything
            // it passed stderr to, has closed it.
            if (n <= 0) break;
            text.append(buffer, static_cast<std::size_t>(n));
            // Memory stays bounded while the tail is kept. With the 16384-byte cap, the text is
            // cut when it passes 32768 bytes: at 32769 bytes the first 16385 go.
            if (text.size() > 2 * kMaxMessageSize) text.erase(0, text.size() - kMaxMessageSize);
        }
        ::close(fd);
        // Wait for the end without reaping first: until `exited` is set, Stop may still
        // signal this pid.
        siginfo_t info{};
        // WNOWAIT leaves the child unreaped, so its pid cannot be reused before waitpid below;
        // exited is set in between.
        while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) < 0 &&
               errno == EINTR) {
        }
        {
            std::lock_guard lock(state->mutex);
            state->exited = true;
        }
        int status = 0;
        // The actual reap; status comes from here, since the waitid above did not collect it.
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
        JoinerOutcome outcome;
        // A normal exit copies its status and succeeds only on 0; a signal sets signal and leaves
        // exitCode at -1. Either way a failure keeps success false.
        if (WIFEXITED(status)) {
            outcome.exitCode = WEXITSTATUS(status);
            outcome.success = outcome.exitCode == 0;
        } else if (WIFSIGNALED(status)) {
            outcome.signal = WTERMSIG(status);
        }
        // A failure's message is the stderr tail. If that is empty, the status or signal is named,
        // for example the tool name followed by "failed with exit status 3". A success keeps an
        // empty message even when stderr had text.
        if (!outcome.success) {
            outcome.message = TrimMessage(std::move(text));
            if (outcome.message.empty()) {
                outcome.message = outcome.signal != 0 ? ToolName() + " was stopped by signal " +
                                                            std::to_string(outcome.signal)
                                                      : ToolName() + " failed with exit status " +
                                                            std::to_string(outcome.exitCode);
            }
        }
        state->Finish(std::move(outcome));
    }).detach();
    return JoinerProcess(state);
}

// Converts the file name to UTF-8, reads the file and parses it back into arguments, then starts
// the tool with them. A read or parse failure returns an already-finished process carrying the
// reason.
JoinerProcess RunCommandFile(const Text& fileName, bool wait) {
    auto notStarted = [](std::string message) {
        auto state = std::make_shared<JoinerProcess::State>();
        state->Finish(JoinerOutcome{false, -1, 0, std::move(message)});
        return JoinerProcess(state);
    };
    std::string name = AnsiToUtf8(fileName);
    std::optional<std::string> command = ReadBytes(fs::path(name));
    if (!command) return notStarted("cannot read the command file " + name);
    std::optional<std::vector<std::string>> arguments = ParseMergeCommand(*command);
    if (!arguments) return notStarted(name + " does not hold a merge command");

    std::vector<fs::path> paths(arguments->begin(), arguments->end());
    JoinerProcess process = StartMergeTool(paths);
    // Wait's result is dropped here; the returned process still holds the finished state, so the
    // caller can read it again.
    if (wait) process.Wait();
    return process;
}

namespace {

// Output first, then the inputs in order, the same layout BuildMergeCommand writes.
std::vector<fs::path> JoinerArguments(const JoinJob& job) {
    std::vector<fs::path> arguments;
    arguments.reserve(job.inputs.size() + 1);
    arguments.push_back(job.output);
    arguments.insert(arguments.end(), job.inputs.begin(), job.inputs.end());
    return arguments;
}

// A joiner that reported success has still failed when its output is not there.
JoinerOutcome RequireOutput(JoinerOutcome outcome, const JoinJob& job) {
    std::error_code error;
    // The error_code overload does not throw; an error reads as absent and withdraws success.
    if (outcome.success && !fs::exists(job.output, error)) {
        outcome.success = false;
        outcome.message = ToolName() + " ended without writing " + job.output.string();
    }
    return outcome;
}

}  // namespace

JoinerProcess StartJoin(const JoinJob& job) {
    // The write's result is ignored: the joiner gets the native paths directly, so a command file
    // that could not be written does not stop the join.
    WriteMergeCommandFile(job);
    return StartMergeTool(JoinerArguments(job));
}

JoinerOutcome JoinAndWait(const JoinJob& job) {
    return RequireOutput(StartJoin(job).Wait(), job);
}

JoinerOutcome JoinThroughCommandFile(const JoinJob& job) {
    std::vector<fs::path> arguments = JoinerArguments(job);
    // The command file route needs a bare file name (current directory), a successful write, and a
    // command that parses back to exactly the native arguments. Anything else, such as a path
    // changed by conversion or split differently by the quoting, falls back to StartMergeTool.
    bool exact = false;
    if (job.commandFile.has_filename() && !job.commandFile.has_parent_path() &&
        WriteMergeCommandFile(job)) {
        // Parsing what was built checks the round trip through code page 936 and the quote layout
        // against the arguments the joiner would otherwise get.
        std::optional<std::vector<std::string>> said = ParseMergeCommand(BuildMergeCommand(job));
        exact = said &&
                std::equal(said->begin(), said->end(), arguments.begin(), arguments.end(),
                           [](const std::string& a, const fs::path& b) { return a == b.string(); });
    }
    JoinerProcess process = exact ? RunCommandFile(Utf8ToAnsi(job.commandFile.string()), true)
                                  : StartMergeTool(arguments);
    return RequireOutput(process.Wait(), job);
}

}  // namespace flvgrab
