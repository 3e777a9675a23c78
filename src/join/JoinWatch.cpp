#include "join/JoinWatch.h"

#include <system_error>
#include <utility>

namespace flvgrab {

namespace fs = std::filesystem;

JoinStep DecideJoinStep(const JoinSight& sight, const fs::path& watched) {
    if (sight.ended && !sight.ended->success) {
        return {JoinVerdict::Failed, sight.ended->message};
    }
    // While the joiner runs, an old file of that name says nothing about this join.
    if (sight.outputExists && (sight.ended || !sight.outputIsOld)) {
        return {JoinVerdict::Succeeded, {}};
    }
    if (sight.ended) {
        return {JoinVerdict::Failed,
                std::string(kMergeToolName) + " ended without writing " + watched.string()};
    }
    return {JoinVerdict::Running, {}};
}

JoinWatch::JoinWatch(JoinJob job) : job_(std::move(job)) {
    std::error_code error;
    outputExisted_ = fs::exists(job_.output, error);
    process_ = StartJoin(job_);
}

JoinStep JoinWatch::Tick() const {
    JoinSight sight;
    // The joiner's end first: it renames the output into place before it ends, so an ended
    // joiner's output is already visible to the look that follows.
    sight.ended = process_.Poll();
    std::error_code error;
    sight.outputExists = fs::exists(job_.output, error);
    sight.outputIsOld = outputExisted_;
    return DecideJoinStep(sight, job_.output);
}

void JoinWatch::Stop() {
    // The joiner puts its output in place as its last step: once that is there, the join has
    // succeeded, and the joiner is let end rather than stopped (a signal now would only turn a
    // whole file into a reported failure).
    std::error_code error;
    if (!outputExisted_ && fs::exists(job_.output, error)) {
        process_.Wait();
        return;
    }
    process_.Stop();
}

}  // namespace flvgrab
