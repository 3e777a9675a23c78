// The merge window's join without widgets: the command file is written and the joiner started,
// then each tick of the window's poll timer asks whether the join is over and how it ended.
//
// The output's appearance ends the join, as the joiner writes under a temporary name and
// renames the file when it is complete. Two things make appearance alone misleading, and the
// joiner's own end settles them: an output that was already there before the join (the old
// file, not the join), and a joiner that ends without any output (it would be polled for ever).
#pragma once

#include "join/JoinerProcess.h"

#include <filesystem>
#include <optional>
#include <string>

namespace flvgrab {

// What one tick sees.
struct JoinSight {
    bool outputExists = false;  // a file or folder of the watched name exists now
    bool outputIsOld = false;   // the watched name is the job's output and existed at the start
    std::optional<JoinerOutcome> ended;  // the joiner's outcome once it has ended
};

enum class JoinVerdict { Running, Succeeded, Failed };

struct JoinStep {
    JoinVerdict verdict = JoinVerdict::Running;
    std::string message;  // Failed: why, UTF-8 (the joiner's own message when it gave one)
};

// The decision of one tick; `watched` names the output in the message.
JoinStep DecideJoinStep(const JoinSight& sight, const std::filesystem::path& watched);

class JoinWatch {
  public:
    // Writes the job's command file and starts the joiner without waiting.
    explicit JoinWatch(JoinJob job);

    // One tick. The join is judged by the output it started with, whatever the window's box
    // says by now: a join that wrote its file has succeeded.
    JoinStep Tick() const;

    // Stops a joiner that still runs, leaving no half-written output, and waits for its end; a
    // joiner whose new output is already in place is let end instead.
    void Stop();

    const JoinJob& Job() const { return job_; }

  private:
    JoinJob job_;
    bool outputExisted_ = false;
    JoinerProcess process_;
};

}  // namespace flvgrab
