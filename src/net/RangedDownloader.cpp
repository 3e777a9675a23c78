/*
 * Starts a ranged download from the answer to the length request. StartRangedDownload waits for
 * the OpenedFile's head, rejects unusable answers, opens the target and fills the job's Internals:
 * validators, If-Range value, block map and connection count. It then offers the still-open length
 * request to the job: a StreamTry when the answer is taken as a stream, otherwise a RunTry for the
 * run that begins at the answer's first byte. It drops the request when it was not adopted and
 * starts a detached Dispatcher thread holding the shared DownloadJob. BeginRangedDownload fills a
 * DownloadRequest for the common case.
 */
#include "net/RangedDownloader.h"

#include "net/HandOut.h"
#include "net/JobState.h"
#include "net/RetryLoop.h"
#include "net/RunTry.h"
#include "net/StreamTry.h"
#include "net/TargetFile.h"

#include <algorithm>
#include <system_error>
#include <thread>

namespace flvgrab {

using namespace ranged;

namespace {

using Clock = std::chrono::steady_clock;
using Internals = DownloadJob::Internals;
using RunId = SegmentMap::RunId;

}  // namespace

std::shared_ptr<DownloadJob> StartRangedDownload(DownloadRequest request,
                                                 std::string* setupFailure) {
    // Every setup failure reports kReportFailed with zero counts to the handler and returns null,
    // filling setupFailure when one was given.
    auto fail = [&](std::string why) -> std::shared_ptr<DownloadJob> {
        if (setupFailure) *setupFailure = std::move(why);
        if (request.handler) request.handler(kReportFailed, 0, 0);
        return nullptr;
    };

    const RequestLimits limits{request.tuning.connectTimeoutMs, request.tuning.silentLimit};
    std::shared_ptr<OpenedFile> opened = std::move(request.opened);
    // A caller may hand over a request already opened; otherwise the length request is started
    // here.
    if (!opened) {
        opened =
            OpenedFile::Open(request.address, limits, DownloadReceiveBuffer(request.limiter.get()),
                             {}, {}, request.window);
    }
    // Blocks until the head arrives or the request fails; copied, so it does not depend on
    // `opened` later.
    const RemoteFile remote = opened->Remote();
    // An error page is not the file: whatever is at the target is left alone.
    if (std::string why = UnusableLengthAnswer(remote, request.address); !why.empty())
        return fail(std::move(why));
    // Without a length, the answer is taken as a stream; a kept start must be where it begins.
    const bool streaming = !remote.length || request.stream;
    // E.g. 5000 bytes kept at the target but an answer starting at byte 0 would write the stream
    // over them, so it fails.
    if (streaming && request.keepTarget && remote.bodyFirst != request.keptBytes)
        return fail("the server's answer does not start at byte " +
                    std::to_string(request.keptBytes));
    const std::int64_t length = streaming ? 0 : *remote.length;

    std::string openFailure;
    const int fd = OpenTarget(
        request.target, {streaming, request.keepTarget, length, request.keptBytes}, openFailure);
    if (fd < 0) return fail(std::move(openFailure));

    auto internals = std::make_unique<DownloadJob::Internals>();
    Internals& job = *internals;
    job.address = request.address;
    job.window = request.window;
    // A missing handler becomes a no-op, so later reports need no check.
    job.handler =
        request.handler ? std::move(request.handler) : [](int, std::int64_t, std::int64_t) {};
    job.tuning = request.tuning;
    job.tuning.retries = std::max(0, request.tuning.retries);
    job.blockWhole = std::move(request.blockWhole);
    job.limiter = std::move(request.limiter);
    job.validators.etag = remote.etag;
    job.validators.lastModified = remote.lastModified;
    if (request.useIfRange) job.ifRange = IfRangeValue(remote.etag, remote.lastModified);
    // Set only when a value will actually be sent; JudgeAnswer then reads a 200 without validators
    // as a changed file.
    job.validators.ifRangeSent = !job.ifRange.empty();
    job.fd = fd;
    job.totalLength = length;
    job.streaming = streaming;
    job.rangesTaken = remote.acceptRanges == "bytes";
    // Prefers curl's timed cost; when that is zero, falls back to the time until the head.
    job.connectionCost = std::chrono::duration<double>(
        remote.cost.count() > 0 ? std::chrono::duration<double>(remote.cost)
                                : std::chrono::duration<double>(remote.toHead));
    job.map = SegmentMap(length, kDownloadBlockSize,
                         request.keepTarget ? std::move(request.wholeBlocks) : std::vector<bool>{});
    job.blockCount = job.map.BlockCount();
    job.resumed = job.map.WholeBytes();
    job.downloaded = job.resumed;
    job.roundTrip = job.connectionCost;
    const std::int64_t left = job.blockCount - job.map.WholeCount();
    // The request is clamped to at least 1 and to the blocks still missing: 8 asked with 3 missing
    // gives 3; 0 asked gives 1; nothing missing gives 0.
    job.connections =
        static_cast<int>(std::min<std::int64_t>(std::max(1, request.connections), left));
    if (streaming) {
        job.connections = 1;
        // A stream counts the kept bytes as already downloaded, and uses one connection.
        job.downloaded = request.keepTarget ? request.keptBytes : 0;
        job.resumed = job.downloaded;
    }
    // The first answer is the first run when it starts on a block that is still missing. It
    // holds the whole free stretch from there until its rate shows whether splitting pays.
    RunId plainRun = -1;
    const bool ranged = remote.status == 206;
    // Only a non-stream answer starting on a block boundary can become a run; TakeAt yields one
    // only when that block is still missing.
    if (!streaming && job.connections > 0 && remote.bodyFirst % kDownloadBlockSize == 0) {
        if (const std::optional<RunId> run = job.map.TakeAt(job.map.BlockOf(remote.bodyFirst)))
            plainRun = *run;
    }
    auto handle = std::make_shared<DownloadJob>(std::move(internals));
    if (streaming) {
        job.plainWorker = true;
        const std::int64_t from = job.downloaded;
        auto receiver = std::make_unique<StreamTry>(job, from, ranged);
        const bool taken = opened->Adopt(
            std::move(receiver), [handle, from](std::unique_ptr<RangeConnection> connection,
                                                const RangeConnection::Outcome& outcome) {
                Internals& job = handle->internals();
                std::int64_t pos = 0;
                std::string stop;
                {
                    std::lock_guard lock(job.mutex);
                    pos = job.downloaded;
                    stop = job.streamStop;
                }
                // Complete only when curl succeeded, a head was seen and no stop was recorded; the
                // message prefers the stop reason, then curl's text; the last argument says
                // whether any bytes came through this request.
                const bool complete = outcome.code == CURLE_OK && outcome.headSeen && stop.empty();
                StreamWorker(job, std::move(connection), pos, complete,
                             !stop.empty()              ? stop
                             : outcome.code != CURLE_OK ? outcome.why
                                                        : "the answer ended early",
                             pos > from);
            });
        if (taken) {
            // The job now joins the request's thread; without adoption, the stream is left to one
            // connection of the job's own.
            job.plainThread = opened->HandOverThread();
        } else {
            job.plainWorker = false;
            job.connections = 1;
        }
    } else if (plainRun >= 0) {
        // Run ends are exclusive, so the request's last byte is end - 1.
        const std::int64_t end = job.map.Get(plainRun).end;
        job.Timing(plainRun) = {Clock::now(), {}, 0};
        job.plainWorker = true;
        job.plainRun = plainRun;
        // A split is expected only with several connections and a run that still has untouched
        // bytes.
        job.splitPending = job.connections > 1 && job.map.Untouched(job.map.Get(plainRun)) > 0;
        auto receiver = std::make_unique<RunTry>(job, 0, plainRun, job.map.Get(plainRun).start,
                                                 end - 1, false, true, ranged);
        const bool taken = opened->Adopt(
            std::move(receiver), [handle, plainRun](std::unique_ptr<RangeConnection> connection,
                                                    const RangeConnection::Outcome&) {
                Internals& job = handle->internals();
                bool wholeFile = false;
                {
                    std::lock_guard lock(job.mutex);
                    job.plainStreaming = false;
                    // Read under the job's mutex because other connections may be running by the
                    // time the request ends.
                    wholeFile = job.singleConnection && job.taker == 0;
                }
                Worker(job, 0, std::move(connection), plainRun, wholeFile);
            });
        if (taken) {
            job.plainThread = opened->HandOverThread();
        } else {
            // No other thread knows the job yet.
            job.plainWorker = false;
            job.splitPending = false;
            job.plainRun = -1;
            // The run goes back to the map so that another connection can take it.
            job.map.Release(plainRun);
        }
    }
    // Does nothing after a successful Adopt, since the fate is no longer Waiting; otherwise ends
    // the request unread.
    opened->Drop();  // when not adopted

    try {
        // Detached; the copy of `handle` keeps the job alive for the Dispatcher.
        std::thread(Dispatcher, handle).detach();
    } catch (const std::system_error& e) {
        // Stopped at once, the job (and with it the file) is released once no connection uses it.
        handle->Stop();
        if (job.plainThread.joinable()) job.plainThread.join();
        // The handler is copied out before reporting, since `handle` is no longer returned.
        DownloadReportHandler report = handle->internals().handler;
        if (setupFailure) *setupFailure = std::string("cannot start the download: ") + e.what();
        report(kReportFailed, 0, 0);
        return nullptr;
    }
    return handle;
}

std::shared_ptr<DownloadJob> BeginRangedDownload(const std::string& address,
                                                 const std::filesystem::path& target,
                                                 int connections, DownloadReportHandler handler,
                                                 const DownloadTuning& tuning,
                                                 std::string* setupFailure) {
    // Shorthand: every other field of DownloadRequest keeps its default.
    DownloadRequest request;
    request.address = address;
    request.target = target;
    request.connections = connections;
    request.handler = std::move(handler);
    request.tuning = tuning;
    return StartRangedDownload(std::move(request), setupFailure);
}

}  // namespace flvgrab
