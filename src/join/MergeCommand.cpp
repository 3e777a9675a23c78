/*
 * Builds, writes and parses the one-line merge command. BuildMergeCommand lays out the tool name,
 * then the quoted output and inputs. ParseMergeCommand reverses that layout and converts each path
 * to UTF-8, so a command built from a JoinJob can be checked by parsing it again. The write
 * functions put the command's exact bytes into the command file.
 */
#include "join/MergeCommand.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace flvgrab {

namespace {

namespace fs = std::filesystem;

constexpr char kQuote = '"';

bool WriteBytes(const fs::path& file, std::string_view bytes) {
    // O_TRUNC empties an existing file so no bytes of an older, longer command remain; the 0666
    // mode is narrowed by the umask.
    int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    bool ok = true;
    std::size_t done = 0;
    while (ok && done < bytes.size()) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // A zero-byte write counts as failure rather than being retried, which also ends the loop.
        if (n <= 0) ok = false;
        if (n > 0) done += static_cast<std::size_t>(n);
    }
    // close can report a deferred write error, so its result counts too.
    if (::close(fd) != 0) ok = false;
    return ok;
}

std::string ToolName() {
    return kMergeToolName;
}

}  // namespace

Text BuildMergeCommand(const Text& outputPath, const std::vector<Text>& inputPaths) {
    Text command = ToolName() + " ";
    command += kQuote;
    command += outputPath;
    command += kQuote;
    command += ' ';
    for (const Text& input : inputPaths) {
        command += kQuote;
        command += input;
        command += kQuote;
        command += ' ';
    }
    return command;
}

bool WriteCommandFile(const Text& fileName, const Text& command) {
    return WriteBytes(fs::path(AnsiToUtf8(fileName)), command);
}

std::optional<std::vector<std::string>> ParseMergeCommand(const Text& command) {
    const std::string prefix = ToolName() + " ";
    // Text shorter than the prefix also compares unequal and is rejected.
    if (command.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    // Each argument is a quote, the path, a quote and a space. Paths are not escaped, so an
    // argument ends at the first quote that is followed by a space and then a quote or the end.
    std::vector<std::string> arguments;
    std::size_t pos = prefix.size();
    while (pos < command.size()) {
        if (command[pos] != kQuote) return std::nullopt;
        std::size_t end = pos + 1;
        for (;;) {
            end = command.find("\" ", end);
            if (end == Text::npos) return std::nullopt;
            // A quote, a space and then no quote is part of a path. In `flvbind "a" b" "c" ` the
            // first `" ` is followed by b, so the search goes on, and the argument is `a" b`.
            if (end + 2 == command.size() || command[end + 2] == kQuote) break;
            ++end;
        }
        arguments.push_back(AnsiToUtf8(std::string_view(command).substr(pos + 1, end - pos - 1)));
        pos = end + 2;
    }
    // The tool name with nothing after it is rejected; an output alone is accepted.
    if (arguments.empty()) return std::nullopt;
    return arguments;
}

Text BuildMergeCommand(const JoinJob& job) {
    std::vector<Text> inputs;
    inputs.reserve(job.inputs.size());
    for (const fs::path& input : job.inputs) inputs.push_back(Utf8ToAnsi(input.string()));
    return BuildMergeCommand(Utf8ToAnsi(job.output.string()), inputs);
}

bool WriteMergeCommandFile(const JoinJob& job) {
    return WriteBytes(job.commandFile, BuildMergeCommand(job));
}

}  // namespace flvgrab
