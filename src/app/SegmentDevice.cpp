/*
 * Presents one streamed segment as a read-only QIODevice. The fetch's callbacks append chunks to a
 * mutex-guarded deque, and readData drains it for the engine, pausing the fetch at 4 MiB of unread
 * bytes and resuming it at 1 MiB. The head callback records the length and start offset and then
 * emits headKnown(true). The end callback records completion or failure and emits readyRead, or
 * headKnown(false) if no head came. Stop makes reads fail, and the destructor waits for the fetch
 * before the members go.
 */
#include "app/SegmentDevice.h"

#include <algorithm>
#include <cstring>

namespace flvgrab::app {

SegmentDevice::SegmentDevice(std::string address, std::int64_t first,
                             std::optional<std::int64_t> last, const StreamTuning& tuning)
    : address_(std::move(address)), first_(first), last_(last), tuning_(tuning) {
    // Unbuffered: QIODevice's own buffer is not safe across the engine's and our threads.
    open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

void SegmentDevice::Start() {
    StreamSink sink;
    sink.onHead = [this](const StreamHead& head) {
        {
            std::lock_guard lock(mutex_);
            // Stored under the lock before the signal, so size() and seek() see it when the queued
            // reply runs.
            head_ = head;
            headSeen_ = true;
        }
        emit headKnown(true);
    };
    sink.onData = [this](const char* data, std::size_t size) { Take(data, size); };
    sink.onEnd = [this](StreamEnd end, const std::string&) {
        bool seen = false;
        {
            std::lock_guard lock(mutex_);
            ended_ = true;
            // Any end but Complete counts as failure: atEnd stays false and readData returns -1.
            failed_ = end != StreamEnd::Complete;
            seen = headSeen_;
        }
        if (seen) {
            emit readyRead();  // the reader learns of the end, or of the failure
        } else {
            emit headKnown(false);
        }
    };
    // Holding the lock across Start makes a callback that locks mutex_ wait until fetch_ is
    // assigned, which Take needs before it can pause.
    std::lock_guard lock(mutex_);
    fetch_ = StreamFetch::Start(address_, first_, last_, std::move(sink), tuning_);
}

SegmentDevice::~SegmentDevice() {
    // No callback runs once Wait has returned, so the members they use may go.
    if (fetch_) {
        fetch_->Stop();
        fetch_->Wait();
    }
}

void SegmentDevice::Stop() {
    std::lock_guard lock(mutex_);
    failed_ = true;
    if (fetch_) fetch_->Stop();
}

void SegmentDevice::Take(const char* data, std::size_t size) {
    {
        std::lock_guard lock(mutex_);
        chunks_.emplace_back(data, size);
        held_ += size;
        // Once 4194304 unread bytes are held, the fetch pauses. The paused_ flag keeps it from
        // being paused twice.
        if (!paused_ && held_ >= kHighWater) {
            paused_ = true;
            fetch_->Pause();
        }
    }
    emit readyRead();
}

bool SegmentDevice::isSequential() const {
    std::lock_guard lock(mutex_);
    // A negative total means the length is unknown: the device is then sequential and reports size
    // 0.
    return head_.total < 0;
}

qint64 SegmentDevice::size() const {
    std::lock_guard lock(mutex_);
    return head_.total < 0 ? 0 : head_.total;
}

bool SegmentDevice::seek(qint64 pos) {
    // The device holds the bytes from the place its fetch began; that is the one place the
    // engine asks for.
    std::int64_t first = 0;
    {
        std::lock_guard lock(mutex_);
        if (head_.total < 0) return false;
        first = head_.first;
    }
    // For a fetch that began at byte 1000, seek(1000) succeeds and seek(0) is refused.
    if (pos != first) return false;
    return QIODevice::seek(pos);
}

bool SegmentDevice::atEnd() const {
    std::lock_guard lock(mutex_);
    // The end is reached only after a complete fetch whose bytes have all been read. A failed or
    // stopped fetch never reaches it.
    return ended_ && !failed_ && held_ == 0;
}

qint64 SegmentDevice::bytesAvailable() const {
    std::lock_guard lock(mutex_);
    return static_cast<qint64>(held_);
}

qint64 SegmentDevice::readData(char* data, qint64 maxSize) {
    qint64 copied = 0;
    {
        std::lock_guard lock(mutex_);
        // After a failure, reads give -1 even while unread bytes remain.
        if (failed_) return -1;
        // With chunks of 3 and 5 bytes and maxSize 4, the loop copies 3 then 1 byte, leaving
        // frontTaken_ at 1 and held_ at 4.
        while (copied < maxSize && !chunks_.empty()) {
            const std::string& front = chunks_.front();
            const std::size_t take = std::min<std::size_t>(
                front.size() - frontTaken_, static_cast<std::size_t>(maxSize - copied));
            std::memcpy(data + copied, front.data() + frontTaken_, take);
            copied += static_cast<qint64>(take);
            frontTaken_ += take;
            held_ -= take;
            if (frontTaken_ == front.size()) {
                chunks_.pop_front();
                frontTaken_ = 0;
            }
        }
        // The fetch resumes only at 1048576 bytes or fewer. The gap between the two marks keeps it
        // from toggling on every read.
        if (paused_ && held_ <= kLowWater) {
            paused_ = false;
            fetch_->Resume();
        }
    }
    return copied;
}

qint64 SegmentDevice::writeData(const char*, qint64) {
    return -1;
}

}  // namespace flvgrab::app
