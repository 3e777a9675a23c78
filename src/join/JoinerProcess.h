// The joiner process: started with an argument vector, never through a shell, so nothing
// inside a path can run anything; its end and its message are handed back to the caller.
//
// Typical uses:
//   merge window:   JoinerProcess p = StartJoin({"data.bat", out, rows});  ... p.Poll() each tick
//   a video's join: JoinerOutcome r = JoinAndWait({"data.bat", out, segments});
//                   if (r.success) the segments may go, else show r.message
//   command line:   JoinThroughCommandFile(job) runs what data.bat says
#pragma once

#include "join/MergeCommand.h"
#include "text/Text.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace flvgrab {

// The joiner's exit status when MP4 was asked for (an output ending in .mp4) but the inputs hold
// audio or video that MP4 cannot carry unchanged; the same inputs still join into FLV.
inline constexpr int kMergeToolNotForMp4 = 3;

// How a run of the joiner ended.
struct JoinerOutcome {
    bool success = false;  // the joiner exited with status 0 (JoinAndWait: and the output exists)
    int exitCode = -1;     // its exit status; -1 when it did not start or was killed by a signal
    int signal = 0;        // the signal that killed it, 0 if none
    std::string message;   // UTF-8, for the user: the joiner's own error message, or why it
                           // could not be started; empty on success
};

// A started joiner. Moving is allowed; destroying it neither kills nor waits for the process
// (it is still reaped when it ends).
class JoinerProcess {
  public:
    JoinerProcess();
    ~JoinerProcess();
    JoinerProcess(JoinerProcess&&) noexcept;
    JoinerProcess& operator=(JoinerProcess&&) noexcept;

    // False when the joiner could not be started (then Poll and Wait give the reason at once).
    bool Started() const;
    // The outcome once the joiner has ended, without blocking; nullopt while it runs.
    std::optional<JoinerOutcome> Poll() const;
    // Blocks until the joiner has ended.
    JoinerOutcome Wait() const;
    // Asks a joiner that still runs to stop (SIGTERM: flvbind then removes its temporary
    // output, so no half-written file is left) and waits for its end.
    JoinerOutcome Stop() const;

    struct State;  // defined where the process is started
    explicit JoinerProcess(std::shared_ptr<State> state);

  private:
    std::shared_ptr<State> state_;
};

// Runs the command file `fileName` (no folder: the current directory): reads the command, and
// starts the joiner with the quoted paths it names as arguments. With `wait` it returns after
// the joiner has ended; otherwise as soon as it has started. The windows may ignore the result.
JoinerProcess RunCommandFile(const Text& fileName, bool wait);

// Where the joiner is taken from: `flvbind` beside the running executable, else the first
// executable `flvbind` on PATH. Empty when there is none.
std::filesystem::path FindMergeTool();

// Starts the joiner with these arguments (output, then inputs), exactly as given.
JoinerProcess StartMergeTool(const std::vector<std::filesystem::path>& arguments);

// Writes the command file and starts the joiner without waiting.
JoinerProcess StartJoin(const JoinJob& job);
// Writes the command file, runs the joiner and waits. `success` also requires that the output
// exists afterwards, so a caller may then delete the inputs.
JoinerOutcome JoinAndWait(const JoinJob& job);
// The command line's join: writes the command file and runs it through RunCommandFile,
// waiting, so the joiner gets what the file says. Where the file cannot say the paths exactly (a
// name that code page 936 cannot hold, a `" "` inside a name, or a command file that could not
// be written), the joiner gets the native paths instead. `success` as in JoinAndWait.
JoinerOutcome JoinThroughCommandFile(const JoinJob& job);

}  // namespace flvgrab
