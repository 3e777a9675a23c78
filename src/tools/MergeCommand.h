// The merge command file and the joiner it names.
//
// Every join goes through one command line, "flvbind "OUTPUT" "INPUT" ... ", written in code
// page 936 to a command file in the current directory ("data.bat", or "N.bat" for the batch
// window). The joiner is then started directly with an argument vector, never through a shell,
// so nothing inside a path can run anything.
//
// Typical uses:
//   merge window:   MergeProcess p = StartMerge({"data.bat", out, rows});  ... p.Poll() each tick
//   one-key window: MergeOutcome r = MergeAndWait({"data.bat", out, segments});
//                   if (r.success) delete the segments, else show r.message
//   batch window:   WriteMergeCommandFile(job) at resolution, MergeAndWait(job) at the end
#pragma once

#include "text/Text.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace flvgrab {

// The bare command word of the joiner and the command file of the merge and one-key windows.
inline constexpr char kMergeToolName[] = "flvbind";
inline constexpr char kMergeCommandFileName[] = "data.bat";
// The joiner's exit status when MP4 was asked for (an output ending in .mp4) but the inputs hold
// audio or video that MP4 cannot carry unchanged; the same inputs still join into FLV.
inline constexpr int kMergeToolNotForMp4 = 3;

// "flvbind ", the quoted output, one space, then each input quoted and followed by one space.
// Paths are copied byte for byte; nothing is escaped. No line end, no terminating zero.
Text BuildMergeCommand(const Text& outputPath, const std::vector<Text>& inputPaths);

// Creates `fileName` (no folder: the current directory) or empties it, and writes exactly the
// bytes of `command`. Returns false when it could not be written; the windows may ignore that.
bool WriteCommandFile(const Text& fileName, const Text& command);

// How a run of the joiner ended.
struct MergeOutcome {
    bool success = false;  // the joiner exited with status 0 (MergeAndWait: and the output exists)
    int exitCode = -1;     // its exit status; -1 when it did not start or was killed by a signal
    int signal = 0;        // the signal that killed it, 0 if none
    std::string message;   // UTF-8, for the user: the joiner's own error message, or why it
                           // could not be started; empty on success
};

// A started joiner. Moving is allowed; destroying it neither kills nor waits for the process
// (it is still reaped when it ends).
class MergeProcess {
  public:
    MergeProcess();
    ~MergeProcess();
    MergeProcess(MergeProcess&&) noexcept;
    MergeProcess& operator=(MergeProcess&&) noexcept;

    // False when the joiner could not be started (then Poll and Wait give the reason at once).
    bool Started() const;
    // The outcome once the joiner has ended, without blocking; nullopt while it runs.
    std::optional<MergeOutcome> Poll() const;
    // Blocks until the joiner has ended.
    MergeOutcome Wait() const;
    // Asks a joiner that still runs to stop (SIGTERM: flvbind then removes its temporary
    // output, so no half-written file is left) and waits for its end.
    MergeOutcome Stop() const;

    struct State;  // defined where the process is started
    explicit MergeProcess(std::shared_ptr<State> state);

  private:
    std::shared_ptr<State> state_;
};

// Runs the command file `fileName` (no folder: the current directory): reads the command, and
// starts the joiner with the quoted paths it names as arguments. With `wait` it returns after
// the joiner has ended; otherwise as soon as it has started. The windows may ignore the result.
MergeProcess RunCommandFile(const Text& fileName, bool wait);

// The arguments (output first, then inputs) that a merge command names, converted to UTF-8;
// nullopt when the text is not a merge command.
std::optional<std::vector<std::string>> ParseMergeCommand(const Text& command);

// Where the joiner is taken from: `flvbind` beside the running executable, else the first
// executable `flvbind` on PATH. Empty when there is none.
std::filesystem::path FindMergeTool();

// Starts the joiner with these arguments (output, then inputs), exactly as given.
MergeProcess StartMergeTool(const std::vector<std::filesystem::path>& arguments);

// One merge as a window holds it. Paths are native (UTF-8); the command file gets their code
// page 936 form, while the joiner gets the paths themselves, so names that code page 936 cannot
// hold still join.
struct MergeJob {
    std::filesystem::path commandFile = kMergeCommandFileName;
    std::filesystem::path output;
    std::vector<std::filesystem::path> inputs;
};

// The job's merge command in code page 936.
Text BuildMergeCommand(const MergeJob& job);
// Writes the job's command file (see WriteCommandFile).
bool WriteMergeCommandFile(const MergeJob& job);
// Writes the command file and starts the joiner without waiting.
MergeProcess StartMerge(const MergeJob& job);
// Writes the command file, runs the joiner and waits. `success` also requires that the output
// exists afterwards, so a caller may then delete the inputs.
MergeOutcome MergeAndWait(const MergeJob& job);
// The command line's merge: writes the command file and runs it through RunCommandFile,
// waiting, so the joiner gets what the file says. Where the file cannot say the paths exactly (a
// name that code page 936 cannot hold, a `" "` inside a name, or a command file that could not
// be written), the joiner gets the native paths instead. `success` as in MergeAndWait.
MergeOutcome MergeThroughCommandFile(const MergeJob& job);

}  // namespace flvgrab
