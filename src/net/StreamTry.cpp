/*
 * Receives one request of a stream whose length is unknown, and ends the stream once it has
 * arrived whole. Head judges the answer's status, encoding and validators. Body writes each chunk
 * at pos_, reports progress, obeys the rate limiter and a pause, and marks the blocks it has
 * passed. KeepGoing drops a connection that has gone silent. The try and the download share the
 * job's fields, which are changed only under job_.mutex. StreamEnded cuts the file to the final
 * length and reports it as done.
 */
#include "net/StreamTry.h"

#include "net/TargetFile.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace flvgrab::ranged {

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

// Returning false ends the try. A 200 or 206 whose body BodyEncoded flags fails the whole job,
// because the bytes written would not be the file's own bytes.
bool StreamTry::Head(const HttpHead& head) {
    if ((head.status == 200 || head.status == 206) && BodyEncoded(head)) {
        job_.Fail("the server sent the file encoded (" + head.contentEncoding + ")");
        return false;
    }
    // Worked out once, from the validators the job keeps, and used by both the 206 and the 200
    // branches.
    const bool otherVersion = OtherVersion(head, job_.validators).has_value();
    if (head.status == 206) {
        const auto range = ParseContentRange(head.contentRange);
        if (otherVersion) {
            job_.Fail("the file changed on the server while it was fetched", true);
            return false;
        }
        // A 206 must begin exactly at pos_. If bytes from 4096 were asked for and "bytes 0-..."
        // comes back, only this try stops, with the reason kept; the job goes on.
        if (!range || range->first != pos_)
            return Stop("the server answered bytes " + std::to_string(pos_) +
                        "- with the range \"" + head.contentRange + "\"");
        return true;
    }
    if (head.status == 200) {
        // A 200 to a ranged request fails the job when the validators differ. It also fails when
        // If-Range was sent and the answer carries neither ETag nor Last-Modified, since nothing
        // then ties it to the same version.
        if (askedRange_ && (otherVersion || (job_.validators.ifRangeSent && head.etag.empty() &&
                                             head.lastModified.empty()))) {
            job_.Fail("the file changed on the server while it was fetched", true);
            return false;
        }
        if (pos_ > 0) {
            // The whole file again: what is on disk is overwritten from byte 0.
            std::lock_guard lock(job_.mutex);
            job_.downloaded = 0;
            pos_ = 0;
        }
        return true;
    }
    // Any other status stops the try. A status that TransientStatus does not accept also fails the
    // job.
    const std::string why = "the server answered " + std::to_string(head.status);
    if (!TransientStatus(head.status)) job_.Fail(why + " for " + job_.address);
    return Stop(why);
}

// Keeps the reason in the try and, under the lock, in the job. It always returns false, so a
// caller can end the try with `return Stop(...)`.
bool StreamTry::Stop(std::string why) {
    why_ = std::move(why);
    std::lock_guard lock(job_.mutex);
    job_.streamStop = why_;
    return false;
}

bool StreamTry::Body(const char* data, std::size_t size) {
    // The write comes before pos_ moves forward, so after a failed write pos_ still names the
    // first byte that is not on disk.
    if (!WriteAll(job_.fd, data, static_cast<std::int64_t>(size), pos_)) {
        job_.Fail(std::string("cannot write the target file: ") + std::strerror(errno));
        return false;
    }
    const std::int64_t before = pos_;
    pos_ += static_cast<std::int64_t>(size);
    gained_ += static_cast<std::int64_t>(size);
    lastByte_ = Clock::now();
    // The block size lets the loop below list the blocks this chunk completed. With blocks of
    // 1024, before at 1000 and pos_ at 3100, k takes the values 0, 1 and 2, and block 3 waits.
    const std::int64_t block = job_.map.BlockSize();
    {
        // The lock is held through the limiter's wait and the pause; both condition-variable waits
        // release it while they sleep. The limiter's wait ends early once the job is no longer
        // Going.
        std::unique_lock lock(job_.mutex);
        job_.downloaded = pos_;
        // Progress with no total: the length is not known until the end.
        job_.handler(kReportProgress, 0, pos_);
        job_.lastReport = lastByte_;
        if (job_.limiter) {
            const auto wait = job_.limiter->Take(static_cast<std::int64_t>(size));
            if (wait.count() > 0)
                job_.changed.wait_for(lock, wait, [this] { return !job_.Going(); });
        }
        // Holding this callback while paused holds the connection too, so no bytes pile up.
        job_.changed.wait(lock, [this] { return job_.state != DownloadState::Paused; });
    }
    // Blocks that the stream has passed: the record can note them as on disk.
    if (job_.blockWhole)
        for (std::int64_t k = before / block; (k + 1) * block <= pos_; ++k) job_.blockWhole(k);
    // Refreshed after the waits, so time spent paused or limited does not count as silence in
    // KeepGoing.
    lastByte_ = Clock::now();
    return !job_.leaving;
}

// Polled during the transfer; false ends the try. silent_ tells a drop for silence apart from
// leaving.
bool StreamTry::KeepGoing() {
    if (job_.leaving) return false;
    if (Clock::now() - lastByte_ > job_.tuning.silentLimit) {
        silent_ = true;
        return false;
    }
    return true;
}

// Cuts off any bytes lying past the stream's end. It then records the length as both the total and
// the downloaded count, and reports progress with the total now known.
void StreamEnded(DownloadJob::Internals& job, std::int64_t length) {
    if (ftruncate(job.fd, static_cast<off_t>(length)) != 0) {
        job.Fail(std::string("cannot end the target file: ") + std::strerror(errno));
        return;
    }
    std::lock_guard lock(job.mutex);
    job.totalLength = length;
    job.downloaded = length;
    job.streamDone = true;
    job.handler(kReportProgress, length, length);
    job.lastReport = Clock::now();
}

}  // namespace flvgrab::ranged
