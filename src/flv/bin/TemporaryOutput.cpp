/*
 * Creates a hidden, uniquely named file beside the final output, gives out its descriptor, and on
 * Commit closes it and renames it over the output; the destructor deletes the file unless Commit
 * got as far as the rename. The path being written is published in an atomic pointer so the signal
 * handlers can unlink it. The constructor sets that pointer, and the destructor clears it only
 * while it still points at this object's path.
 */
#include "TemporaryOutput.h"

#include "flv/ByteIo.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstring>

namespace flvgrab::flvbind {

namespace {

// The temporary output being written, for the signal handlers.
std::atomic<const char*> g_temporaryOutput{nullptr};

// Unlinks, restores the default action and re-raises, so the process still ends with the signal's
// own status.
extern "C" void RemoveTemporaryAndExit(int signal) {
    if (const char* path = g_temporaryOutput.load()) ::unlink(path);
    std::signal(signal, SIG_DFL);
    std::raise(signal);
}

// Inputs are skimmed through mappings; a file cut short meanwhile faults on the missing pages.
extern "C" void ReportShrunkInputAndExit(int) {
    // Only async-signal-safe calls follow: a fixed message, write and _exit, which runs no
    // destructors.
    static const char kMessage[] =
        "flvbind: an input file became shorter while it was being read\n";
    if (const char* path = g_temporaryOutput.load()) ::unlink(path);
    [[maybe_unused]] ssize_t ignored = ::write(STDERR_FILENO, kMessage, sizeof kMessage - 1);
    ::_exit(1);
}

std::string SystemMessage(int error) {
    return std::strerror(error);
}

}  // namespace

void RemoveTemporaryOutputOnSignals() {
    for (int signal : {SIGINT, SIGTERM, SIGHUP, SIGBUS}) {
        struct sigaction action {};
        action.sa_handler = signal == SIGBUS ? ReportShrunkInputAndExit : RemoveTemporaryAndExit;
        sigemptyset(&action.sa_mask);
        ::sigaction(signal, &action, nullptr);
    }
}

TemporaryOutput::TemporaryOutput(const std::filesystem::path& output) : output_(output) {
    std::filesystem::path folder = output.parent_path();
    if (folder.empty()) folder = ".";
    static std::atomic<unsigned> counter{0};
    // Up to 100 names are tried, each with the next counter value; for example, "out.mp4" with no
    // folder gives "./.out.mp4.flvbind-PID-0.part". EEXIST moves on to the next name, and any
    // other error stops at once.
    for (int attempt = 0; attempt < 100 && fd_ < 0; ++attempt) {
        temporary_ =
            // '.' a char: GCC 12 at -O3 warns falsely (-Wrestrict) about "." + string.
            (folder / ('.' + output.filename().string() + ".flvbind-" + std::to_string(::getpid()) +
                       "-" + std::to_string(counter++) + ".part"))
                .string();
        fd_ = ::open(temporary_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
        if (fd_ < 0 && errno != EEXIST) break;
    }
    if (fd_ < 0) {
        // After 100 collisions, errno is still EEXIST from the last attempt.
        throw flv::IoError(output.string() + ": cannot create a file in " + folder.string() + ": " +
                           SystemMessage(errno));
    }
    // The pointer stays valid only while temporary_ lives; the destructor withdraws it.
    g_temporaryOutput.store(temporary_.c_str());
}

TemporaryOutput::~TemporaryOutput() {
    if (fd_ >= 0) ::close(fd_);
    if (!committed_) ::unlink(temporary_.c_str());
    const char* expected = temporary_.c_str();
    // The pointer is reset only if it still names this file, so a registration made later by
    // another object is left in place.
    g_temporaryOutput.compare_exchange_strong(expected, nullptr);
}

void TemporaryOutput::Commit() {
    int fd = fd_;
    // The descriptor is forgotten before close, so a failed close is never retried by the
    // destructor; committed_ stays false on either throw, so the file is unlinked.
    fd_ = -1;
    if (::close(fd) != 0) {
        throw flv::IoError(output_.string() + ": write error: " + SystemMessage(errno));
    }
    if (::rename(temporary_.c_str(), output_.c_str()) != 0) {
        throw flv::IoError(output_.string() +
                           ": cannot rename the finished file: " + SystemMessage(errno));
    }
    committed_ = true;
}

}  // namespace flvgrab::flvbind
