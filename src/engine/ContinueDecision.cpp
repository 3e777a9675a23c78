/*
 * Decides whether a download resumes a .part file from its control record. ContinueRequest runs
 * before the server answers and builds the first request: the first run of missing blocks, or for
 * a stream the bytes after those already streamed, with If-Range from the record's validators. It
 * returns a default request whenever resuming is off or impossible. DecideContinue runs after the
 * answer. It checks the record, its address and block size, the part's size and the validators,
 * and when neither side names a validator it compares the tail of the last whole block with the
 * server's bytes. Each refusal adds a notice and returns a fresh plan.
 */
#include "engine/ContinueDecision.h"

#include "engine/ControlRecord.h"
#include "net/HttpHead.h"
#include "net/RangeConnection.h"
#include "net/RangedDownloader.h"
#include "net/TargetFile.h"

#include <algorithm>
#include <system_error>

namespace flvgrab {

namespace fs = std::filesystem;

namespace {

// The bytes of the last whole block that are compared with the server's when it gives no
// validator.
constexpr std::int64_t kProbeBytes = 64 * 1024;

}  // namespace

FirstRequest ContinueRequest(const PartialWork& work) {
    std::error_code error;
    // Any mismatch returns a default FirstRequest, which by the header's rule asks for the whole
    // file.
    if (!work.wanted || !fs::exists(work.part, error)) return {};
    const RecordReading reading = ReadControlRecord(work.record);
    if (reading.status != RecordReading::Valid) return {};
    const ControlRecord& rec = reading.record;
    if (rec.address != WindowedAddress(work.address, work.window) ||
        rec.blockSize != kDownloadBlockSize)
        return {};
    FirstRequest ask;
    ask.ifRange = IfRangeValue(rec.etag, rec.lastModified);
    if (rec.length == kUnknownLength) {
        // A stream resumes from its streamed count with no end; when nothing was streamed, first
        // stays at its default.
        if (rec.streamed > 0) ask.first = rec.streamed;
        return ask;
    }
    const auto missing = std::find(rec.whole.begin(), rec.whole.end(), false);
    // Every block is whole, so nothing is missing; the whole file is asked and DecideContinue
    // judges what is there.
    if (missing == rec.whole.end()) return {};
    const auto end = std::find(missing, rec.whole.end(), true);
    // With blockSize 1000, whole [1,1,0,0,1] and length 4500, missing is index 2 and end index 4,
    // so first 2000 and last 3999; with whole [1,0,0] and length 2500, first is 1000 and last is
    // 2500.
    ask.first = static_cast<std::int64_t>(missing - rec.whole.begin()) * rec.blockSize;
    // A run to the end of the file asks up to the length, as every run of the downloader.
    ask.last = end == rec.whole.end()
                   ? rec.length
                   : static_cast<std::int64_t>(end - rec.whole.begin()) * rec.blockSize - 1;
    return ask;
}

ContinuePlan DecideContinue(const PartialWork& work, const RemoteFile& remote, std::int64_t length,
                            std::vector<std::string>& notices) {
    ContinuePlan fresh;
    std::error_code error;
    if (!work.wanted || !fs::exists(work.part, error)) return fresh;
    const std::string name = work.part.filename().string();
    // Every refusal goes through this: it records why and returns the empty plan, so the transfer
    // starts over.
    auto over = [&](const std::string& why) {
        notices.push_back("cannot continue " + name + ": " + why + "; starting over");
        return fresh;
    };
    const RecordReading reading = ReadControlRecord(work.record);
    switch (reading.status) {
        case RecordReading::Missing:
            return over("its control record is missing");
        case RecordReading::Damaged:
            return over("its control record is damaged (" + reading.why + ")");
        case RecordReading::OtherVersion:
            return over("its control record " + reading.why);
        case RecordReading::Valid:
            break;
    }
    const ControlRecord& rec = reading.record;
    auto lengthText = [](std::int64_t n) {
        return n == kUnknownLength ? std::string("unknown") : std::to_string(n) + " bytes";
    };
    if (rec.address != WindowedAddress(work.address, work.window))
        return over("it was started from another address");
    if (rec.blockSize != kDownloadBlockSize)
        return over("it was written in blocks of " + std::to_string(rec.blockSize) + " bytes");
    // The error from file_size is judged below together with the size, not here.
    const std::uintmax_t onDisk = fs::file_size(work.part, error);
    if (rec.length == kUnknownLength) {
        // A stream: its first `streamed` bytes, when the server sends the rest from there
        // and names the same version (a length the ranged answer may name now is only
        // checked by the end of the stream).
        if (rec.streamed == 0) return fresh;
        // A part shorter than the record's count cannot hold the bytes the record claims.
        if (error || onDisk < static_cast<std::uintmax_t>(rec.streamed))
            return over("it is shorter than the " + std::to_string(rec.streamed) +
                        " bytes its record counts");
        // Resuming a stream needs a 206 whose body starts exactly at byte `streamed`; a 200 would
        // send the file again from byte 0.
        if (remote.status != 206 || remote.bodyFirst != rec.streamed)
            return over("the server gives no length and did not send the rest from byte " +
                        std::to_string(rec.streamed));
        // Only equal strong ETags or equal non-empty Last-Modified values prove it is the same
        // file; a weak ETag does not count.
        const bool same = (IsStrongETag(rec.etag) && rec.etag == remote.etag) ||
                          (!rec.lastModified.empty() && rec.lastModified == remote.lastModified);
        if (!same)
            return over(
                "the server gives no length and no validator that shows it is the same file");
        ContinuePlan plan;
        plan.keep = true;
        plan.stream = true;
        plan.kept = rec.streamed;
        return plan;
    }
    if (rec.length != length)
        return over("the file's length on the server changed from " + lengthText(rec.length) +
                    " to " + lengthText(length));
    // A part of a file with a known length must be exactly that long, whichever of its blocks are
    // whole.
    if (error || onDisk != static_cast<std::uintmax_t>(length))
        return over("it is not " + std::to_string(length) + " bytes long");

    const bool recordNamesOne = !rec.etag.empty() || !rec.lastModified.empty();
    const bool serverNamesOne = !remote.etag.empty() || !remote.lastModified.empty();
    // When either side names a validator, strong ETags are compared first, then Last-Modified. A
    // validator that only one side has, or weak ETags alone, cannot prove sameness, so the work
    // starts over.
    if (recordNamesOne || serverNamesOne) {
        if (IsStrongETag(rec.etag) && IsStrongETag(remote.etag)) {
            if (rec.etag != remote.etag)
                return over("the file changed on the server (its ETag is now " + remote.etag + ")");
        } else if (!rec.lastModified.empty() && !remote.lastModified.empty()) {
            if (rec.lastModified != remote.lastModified)
                return over("the file changed on the server (modified " + remote.lastModified +
                            ")");
        } else {
            return over("the server's validators cannot tell whether it is the same file");
        }
    } else {
        // No validator on either side: compare the end of the last whole block.
        std::int64_t last = -1;
        // Scans from the end for the highest whole block.
        for (std::int64_t k = static_cast<std::int64_t>(rec.whole.size()) - 1; k >= 0; --k) {
            if (rec.whole[static_cast<std::size_t>(k)]) {
                last = k;
                break;
            }
        }
        if (last < 0) return fresh;  // nothing on disk worth keeping
        if (remote.acceptRanges == "none")
            return over("the server gives no validator and takes no ranges");
        // For last whole block k the probe covers the final kProbeBytes of that block, cut at the
        // block's start and at the length. For a short final block, blockEnd is the length, and
        // first is the block's start when the tail is shorter than kProbeBytes.
        const std::int64_t blockEnd = std::min(length, (last + 1) * kDownloadBlockSize);
        const std::int64_t first = std::max(last * kDownloadBlockSize, blockEnd - kProbeBytes);
        const auto server = FetchBytes(work.address, first, blockEnd - first, work.probeLimits,
                                       length, work.window);
        if (!server)
            return over(
                "the server gives no validator and its bytes could not be compared "
                "with those on disk");
        // Equal bytes are taken to mean the same file.
        if (server != ReadAt(work.part, first, blockEnd - first))
            return over(
                "the server gives no validator and its bytes differ from those on "
                "disk");
    }
    ContinuePlan plan;
    plan.keep = true;
    // The plan keeps the part and carries which blocks are already whole.
    plan.whole = rec.whole;
    return plan;
}

}  // namespace flvgrab
