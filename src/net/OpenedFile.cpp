/*
 * Runs a download's first GET on a thread of its own and publishes what its head says into a State
 * shared with that thread. The thread then waits until its owner either adopts the rest of the
 * answer or drops it. Once adopted, LengthReceiver forwards Head, Body and KeepGoing to the
 * adopter's receiver; once dropped, HeadEnded returns false and the fetch ends unread. Publish
 * keeps only the first answer, so the failure published after Fetch returns is ignored when a head
 * came first. Adopt works only while the request is still waiting, and its continuation later runs
 * on the request thread with the connection.
 */
#include "net/OpenedFile.h"

#include "net/CurlSetup.h"

#include <condition_variable>
#include <mutex>
#include <system_error>

namespace flvgrab {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// Checks in order: no answer (its own reason or a default text), an error status, then an explicit
// length of 0; an absent length passes and yields the empty string.
std::string UnusableLengthAnswer(const RemoteFile& remote, const std::string& address) {
    if (!remote.reached) return remote.why.empty() ? "no answer from " + address : remote.why;
    // An error page is not the file.
    if (remote.status >= 400) return DescribeErrorStatus(remote.status, address);
    if (remote.length && *remote.length == 0)
        return "the server reports a length of 0 for " + address;
    return {};
}

struct OpenedFile::State {
    std::mutex mutex;
    std::condition_variable changed;
    RemoteFile remote;
    bool headKnown = false;
    // Moves at most once, from Waiting to Adopted or Dropped; HeadEnded blocks until it does.
    enum { Waiting, Adopted, Dropped } fate = Waiting;
    bool ended = false;  // the request is over
    std::unique_ptr<RangeConnection::Receiver> adopted;
    Continuation then;

    void Publish(RemoteFile answer) {
        std::lock_guard lock(mutex);
        if (headKnown) return;
        remote = std::move(answer);
        headKnown = true;
        changed.notify_all();
    }
};

namespace {

class LengthReceiver : public RangeConnection::Receiver {
  public:
    LengthReceiver(OpenedFile::State& state, const RequestLimits& limits,
                   std::shared_ptr<const std::atomic<bool>> cancel)
        : state_(state), limits_(limits), cancel_(std::move(cancel)) {}

    void Timed(std::chrono::microseconds cost) override { cost_ = cost; }
    bool HeadEnded(const HttpHead& head) override {
        RemoteFile remote;
        remote.reached = true;
        remote.status = head.status;
        remote.cost = cost_;
        // A 206 takes length and bodyFirst from Content-Range, so "bytes 500-999/2000" gives
        // length 2000 and bodyFirst 500; an unparsable range leaves length absent. Other statuses
        // take Content-Length only when no Transfer-Encoding is named.
        if (head.status == 206) {
            if (const auto range = ParseContentRange(head.contentRange)) {
                remote.bodyFirst = range->first;
                remote.length = range->total;
            }
        } else if (head.transferEncoding.empty()) {
            remote.length = head.contentLength;
        }
        remote.etag = head.etag;
        remote.lastModified = head.lastModified;
        remote.acceptRanges = head.acceptRanges;
        remote.toHead =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start_);
        state_.Publish(std::move(remote));
        std::unique_lock lock(state_.mutex);
        // The request thread stops here until Adopt or Drop changes fate; the destructor calls
        // Drop, so a join never waits on this forever.
        state_.changed.wait(lock, [this] { return state_.fate != OpenedFile::State::Waiting; });
        adopted_ = state_.fate == OpenedFile::State::Adopted ? state_.adopted.get() : nullptr;
        return adopted_ != nullptr;
    }
    bool Head(const HttpHead& head) override { return adopted_ && adopted_->Head(head); }
    bool Body(const char* data, std::size_t size) override {
        return adopted_ && adopted_->Body(data, size);
    }
    bool KeepGoing() override {
        if (adopted_) return adopted_->KeepGoing();
        // Before adoption, cancellation or more than silentLimit since the request started ends
        // the fetch; the body lambda reads these flags to choose its failure text.
        cancelled_ = cancel_ && cancel_->load();
        silent_ = Clock::now() - start_ > limits_.silentLimit;
        return !cancelled_ && !silent_;
    }

    bool cancelled_ = false;
    bool silent_ = false;

  private:
    OpenedFile::State& state_;
    RequestLimits limits_;
    std::shared_ptr<const std::atomic<bool>> cancel_;
    const Clock::time_point start_ = Clock::now();
    RangeConnection::Receiver* adopted_ = nullptr;
    std::chrono::microseconds cost_{0};
};

}  // namespace

std::shared_ptr<OpenedFile> OpenedFile::Open(const std::string& address,
                                             const RequestLimits& limits, long receiveBuffer,
                                             std::shared_ptr<const std::atomic<bool>> cancel,
                                             FirstRequest ask, ByteWindow window) {
    auto state = std::make_shared<State>();
    auto body = [state, address, limits, receiveBuffer, cancel, ask, window] {
        auto connection = std::make_unique<RangeConnection>(address, limits.connectTimeoutMs,
                                                            receiveBuffer, window);
        LengthReceiver receiver(*state, limits, cancel);
        RangeConnection::Outcome outcome;
        if (connection->Usable())
            outcome = connection->Fetch(ask.first, ask.last,
                                        ask.first == kNoRange ? "" : ask.ifRange, receiver);
        RemoteFile failed;
        if (!connection->Usable()) {
            failed.why = "cannot make a connection handle";
        } else if (receiver.cancelled_) {
            failed.why = "stopped";
        } else {
            failed.why = receiver.silent_ ? "no answer from " + address + " within " +
                                                std::to_string(limits.silentLimit.count()) + " ms"
                                          : outcome.why;
        }
        state->Publish(std::move(failed));  // nothing when the head was published already
        Continuation then;
        {
            std::lock_guard lock(state->mutex);
            state->ended = true;
            // Adopt refuses once ended is set, so the continuation is either taken here or never
            // stored.
            if (state->fate == State::Adopted) then = std::move(state->then);
        }
        // The adopted receiver is freed before the continuation runs, still on this thread.
        state->adopted.reset();
        if (then) then(std::move(connection), outcome);
    };
    std::shared_ptr<OpenedFile> opened(new OpenedFile(state));
    try {
        opened->thread_ = std::thread(body);
    } catch (const std::system_error& e) {
        RemoteFile failed;
        failed.why = std::string("cannot start a request: ") + e.what();
        state->Publish(std::move(failed));
        // No thread started: publishing a failure keeps Remote from waiting forever, and ended
        // makes Adopt return false.
        state->ended = true;
    }
    return opened;
}

// A request that was dropped ends at once; joining it lets no thread outlive its owner unseen
// (its system libraries free their per-thread state as it ends). An adopted one goes on as a
// connection of the download, which has taken its thread to join.
OpenedFile::~OpenedFile() {
    // Waking a request still waiting for its fate lets the join finish; after HandOverThread the
    // member is empty and is not joined.
    Drop();
    if (thread_.joinable()) thread_.join();
}

std::thread OpenedFile::HandOverThread() {
    return std::move(thread_);
}

const RemoteFile& OpenedFile::Remote() {
    std::unique_lock lock(state_->mutex);
    state_->changed.wait(lock, [this] { return state_->headKnown; });
    return state_->remote;
}

bool OpenedFile::Adopt(std::unique_ptr<RangeConnection::Receiver> receiver, Continuation then) {
    std::lock_guard lock(state_->mutex);
    // False once the request has ended or its fate is already set, so a second Adopt or an Adopt
    // after Drop changes nothing.
    if (state_->ended || state_->fate != State::Waiting) return false;
    state_->fate = State::Adopted;
    state_->adopted = std::move(receiver);
    state_->then = std::move(then);
    state_->changed.notify_all();
    return true;
}

void OpenedFile::Drop() {
    std::lock_guard lock(state_->mutex);
    // After Adopt this leaves fate as Adopted; the notify still wakes any waiter.
    if (state_->fate == State::Waiting) state_->fate = State::Dropped;
    state_->changed.notify_all();
}

}  // namespace flvgrab
