/*
 * Builds the boxes of an MP4 file into strings, in big-endian order. A Track first collects its
 * samples through Describe and Add: run-length stts and ctts tables, sync numbers and chunk runs.
 * Finish then closes the last chunk, adds the last duration and works out the edit list, and only
 * after that may Write emit the trak. MovieBox wraps the finished tracks into moov. WriteMovieHead
 * builds moov more than once: first to learn its size, then with the real chunk offsets. Nesting
 * of boxes follows C++ scopes, because each Box fills in its size when destroyed.
 */
#include "flv/Mp4Movie.h"

#include "flv/ByteIo.h"

#include <algorithm>
#include <limits>

namespace flvgrab::flv::mp4 {

namespace {

// Movie-level durations (mvhd, tkhd, elst) are in milliseconds.
constexpr std::uint32_t kMovieTimescale = 1000;
// The largest count, delta or 32-bit field the tables can hold; exceeding it either throws or
// selects the 64-bit (version 1) form.
constexpr std::uint32_t kMax32 = std::numeric_limits<std::uint32_t>::max();
// A track alone in the media data still comes in chunks of moderate size, as players expect.
constexpr std::uint64_t kMaxChunkBytes = 1 << 20;

// Each helper writes big-endian by splitting into halves down to U8, which keeps only the low
// byte; U32(0x00010000) gives 00 01 00 00.
void U8(std::string& out, std::uint32_t v) {
    out.push_back(static_cast<char>(v & 0xFF));
}
void U16(std::string& out, std::uint32_t v) {
    U8(out, v >> 8);
    U8(out, v);
}
void U24(std::string& out, std::uint32_t v) {
    U8(out, v >> 16);
    U16(out, v);
}
void U32(std::string& out, std::uint32_t v) {
    U16(out, v >> 16);
    U16(out, v);
}
void U64(std::string& out, std::uint64_t v) {
    U32(out, static_cast<std::uint32_t>(v >> 32));
    U32(out, static_cast<std::uint32_t>(v));
}
void Zeros(std::string& out, std::size_t count) {
    out.append(count, '\0');
}

// A box written into `out`: the header now, the size when the scope ends.
class Box {
  public:
    // Writes a zero size placeholder and the four-character type. Inner boxes are destroyed first,
    // so their sizes are patched before the outer box counts the bytes they hold.
    Box(std::string& out, const char (&type)[5]) : out_(out), start_(out.size()) {
        U32(out_, 0);
        out_.append(type, 4);
    }
    // A full box: one version byte and 24 bits of flags follow the header.
    Box(std::string& out, const char (&type)[5], std::uint8_t version, std::uint32_t flags)
        : Box(out, type) {
        U8(out_, version);
        U24(out_, flags);
    }
    // The size counts from the box's first byte, so the 8-byte header is included.
    ~Box() {
        std::uint8_t size[4];
        PutU32(size, static_cast<std::uint32_t>(out_.size() - start_));
        out_.replace(start_, 4, reinterpret_cast<const char*>(size), 4);
    }
    Box(const Box&) = delete;
    Box& operator=(const Box&) = delete;

  private:
    std::string& out_;
    std::size_t start_;
};

void Matrix(std::string& out) {
    for (std::uint32_t v : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u}) {
        U32(out, v);
    }
}

// Creation and modification times stay 0 (unknown): the same inputs give the same file.
void TimesAndDuration(std::string& out, bool wide, std::uint64_t duration,
                      const std::uint32_t* timescale, std::uint32_t trackId = 0) {
    // Version 1 boxes (`wide`) hold the times and duration as 64 bits, version 0 as 32.
    if (wide) {
        U64(out, 0);
        U64(out, 0);
    } else {
        U32(out, 0);
        U32(out, 0);
    }
    // mvhd and mdhd pass a timescale; tkhd passes none but a track id, followed by a reserved
    // zero.
    if (timescale) U32(out, *timescale);
    if (trackId) {
        U32(out, trackId);
        U32(out, 0);
    }
    if (wide) {
        U64(out, duration);
    } else {
        U32(out, static_cast<std::uint32_t>(duration));
    }
}

// Rounds to the nearest millisecond: 90045 ticks at 90000 give (90045000 + 45000) / 90000 = 1001.
std::uint64_t ToMovieTime(std::uint64_t ticks, std::uint32_t timescale) {
    return (ticks * kMovieTimescale + timescale / 2) / timescale;
}

// An MPEG-4 descriptor header with the four-byte length form.
void Descriptor(std::string& out, std::uint8_t tag, std::size_t length) {
    // The length goes in four 7-bit groups, high first, with the continuation bit set on the first
    // three; a length of 2 becomes 80 80 80 02.
    U8(out, tag);
    U8(out, 0x80 | ((length >> 21) & 0x7F));
    U8(out, 0x80 | ((length >> 14) & 0x7F));
    U8(out, 0x80 | ((length >> 7) & 0x7F));
    U8(out, length & 0x7F);
}

// Extends the last run when the value repeats and its count can still grow, otherwise starts a run
// of 1; the deltas 40, 40, 40, 41 give (3, 40), (1, 41).
template <class T>
void AppendRun(std::vector<std::pair<std::uint32_t, T>>& runs, T value) {
    if (!runs.empty() && runs.back().second == value && runs.back().first < kMax32) {
        ++runs.back().first;
    } else {
        runs.emplace_back(1, value);
    }
}

}  // namespace

// A linear search, so a configuration that returns after a change reuses its earlier number
// instead of adding an entry.
std::uint32_t Track::Describe(const Description& description) {
    for (std::size_t i = 0; i < descriptions_.size(); ++i) {
        if (descriptions_[i].SameAs(description)) return static_cast<std::uint32_t>(i + 1);
    }
    descriptions_.push_back(description);
    return static_cast<std::uint32_t>(descriptions_.size());
}

void Track::Add(std::int64_t dts, std::int64_t ctsOffset, std::uint32_t size, bool sync,
                std::uint32_t description, std::uint64_t position, bool adjacent) {
    // Sample numbers start at 1, as stss and stsc count them.
    std::uint64_t number = sizes_.size() + 1;
    if (number > kMax32) throw IoError("too many frames for one MP4 track");
    // The first sample has no delta yet. Each later sample supplies the duration of the one before
    // it, and Finish supplies the last.
    if (number == 1) {
        firstDts_ = dts;
    } else {
        std::int64_t delta = dts - lastDts_;
        // Decoding times must rise strictly; an equal or earlier dts would give a zero or negative
        // duration.
        if (delta <= 0 || delta > static_cast<std::int64_t>(kMax32)) {
            throw IoError("a gap between frames too long for MP4");
        }
        AppendRun(times_, static_cast<std::uint32_t>(delta));
    }
    lastDts_ = dts;
    // The presentation span, which Finish uses to place the edit.
    firstShown_ = number == 1 ? dts + ctsOffset : std::min(firstShown_, dts + ctsOffset);
    lastShown_ = number == 1 ? dts + ctsOffset : std::max(lastShown_, dts + ctsOffset);
    if (ctsOffset < std::numeric_limits<std::int32_t>::min() ||
        ctsOffset > std::numeric_limits<std::int32_t>::max()) {
        throw IoError("a composition time offset too large for MP4");
    }
    AppendRun(offsets_, static_cast<std::int32_t>(ctsOffset));
    // If every offset stays zero, ctts is left out; any offset below zero forces its version 1.
    anyOffset_ = anyOffset_ || ctsOffset != 0;
    negativeOffset_ = negativeOffset_ || ctsOffset < 0;
    sizes_.push_back(size);
    if (sync) syncs_.push_back(static_cast<std::uint32_t>(number));

    // A new chunk starts when the sample does not follow this track's previous sample in the media
    // data, when no chunk is open, when the description changes (each stsc run names one
    // description), or when 1 MiB would be passed. For example, 1,000,000 bytes plus a 60,000-byte
    // sample exceed 1,048,576.
    if (!adjacent || chunkSamples_ == 0 || description != chunkDescription_ ||
        chunkBytes_ + size > kMaxChunkBytes) {
        CloseChunk();
        // Chunk offsets are relative to the media data; Write adds the file offset.
        chunkOffsets_.push_back(position);
        chunkDescription_ = description;
    }
    ++chunkSamples_;
    chunkBytes_ += size;

    bytes_ += size;
    largest_ = std::max(largest_, size);
    // Bytes are summed per whole second since the first dts, and the largest sum becomes the peak
    // bit rate. The current second is only counted once a later second begins or Finish runs.
    std::int64_t second = (dts - firstDts_) / timescale_;
    if (second != second_) {
        busiestSecond_ = std::max(busiestSecond_, secondBytes_);
        second_ = second;
        secondBytes_ = 0;
    }
    secondBytes_ += size;
}

void Track::CloseChunk() {
    if (chunkSamples_ == 0) return;
    // The closing chunk's offset was pushed when it opened, so the size of chunkOffsets_ is its
    // 1-based chunk number.
    auto chunk = static_cast<std::uint32_t>(chunkOffsets_.size());
    // stsc stores only the chunks where samples-per-chunk or the description change; the following
    // chunks inherit the run.
    if (chunkRuns_.empty() || chunkRuns_.back().samplesPerChunk != chunkSamples_ ||
        chunkRuns_.back().description != chunkDescription_) {
        chunkRuns_.push_back({chunk, chunkSamples_, chunkDescription_});
    }
    chunkSamples_ = 0;
    chunkBytes_ = 0;
}

void Track::Finish(std::int64_t lastDuration) {
    CloseChunk();
    busiestSecond_ = std::max(busiestSecond_, secondBytes_);
    // An empty track keeps zero durations, so EndMs is 0.
    if (sizes_.empty()) return;
    lastDuration = std::clamp<std::int64_t>(lastDuration, 0, kMax32);
    AppendRun(times_, static_cast<std::uint32_t>(lastDuration));
    // The sum of all stts deltas, measured from the first decoded sample.
    mediaDuration_ = static_cast<std::uint64_t>(lastDts_ + lastDuration - firstDts_);

    // Each frame is shown at the time the joined timeline gives it. The media starts with the
    // first frame decoded; with composition offsets the first frame shown comes later (and the
    // last one shown may come after the last one decoded), so the edit starts at the first
    // frame shown and lasts until the last one has been shown.
    mediaTime_ = std::max<std::int64_t>(firstShown_ - firstDts_, 0);
    // Negative tick values are clamped to 0 before conversion.
    auto ms = [&](std::int64_t ticks) {
        return ToMovieTime(static_cast<std::uint64_t>(std::max<std::int64_t>(ticks, 0)),
                           timescale_);
    };
    // Example at timescale 1000: firstDts 0, firstShown 80, lastDts 9960, lastShown 10040,
    // lastDuration 40. Then mediaTime_ is 80, emptyMs_ is 80, and shownMs_ is 10080 − 80 = 10000.
    // A track whose first dts is 500 gets 500 ms of empty edit.
    emptyMs_ = ms(firstDts_ + mediaTime_);
    shownMs_ = ms(std::max(lastDts_, lastShown_) + lastDuration) - emptyMs_;
}

void Track::SampleEntry(std::string& out, const Description& d, std::uint32_t trackId) const {
    if (d.codec == Codec::kAvc) {
        // The visual sample entry fields in order: 6 reserved bytes, the data reference index, 16
        // reserved/pre-defined bytes, size, resolution, reserved, frame count, compressor name,
        // depth 24 and pre-defined −1.
        Box entry(out, "avc1");
        Zeros(out, 6);
        U16(out, 1);  // data reference index
        Zeros(out, 16);
        U16(out, static_cast<std::uint32_t>(d.width));
        U16(out, static_cast<std::uint32_t>(d.height));
        U32(out, 0x00480000);  // 72 dpi
        U32(out, 0x00480000);
        U32(out, 0);
        U16(out, 1);     // frames per sample
        Zeros(out, 32);  // compressor name
        U16(out, 0x18);
        U16(out, 0xFFFF);
        {
            Box avcC(out, "avcC");
            // The configuration record is copied as received, without parsing.
            out += d.config;
        }
        // Stated even for square pixels: without it, players derive the shape from the track
        // header's size, which is the first picture's.
        Box pasp(out, "pasp");
        U32(out, static_cast<std::uint32_t>(d.pixelWidth));
        U32(out, static_cast<std::uint32_t>(d.pixelHeight));
        return;
    }

    // The audio sample entry: 2 channels or whatever the description says, 16-bit samples, and the
    // rate in 16.16 form. Rates above 65535 do not fit that form and are written as 0.
    Box entry(out, "mp4a");
    Zeros(out, 6);
    U16(out, 1);
    Zeros(out, 8);
    U16(out, static_cast<std::uint32_t>(d.channels));
    U16(out, 16);
    U32(out, 0);
    U32(out, d.sampleRate <= 0xFFFF ? d.sampleRate << 16 : 0);

    Box esds(out, "esds", 0, 0);
    bool aac = d.codec == Codec::kAac;
    // The DecoderSpecificInfo takes a 5-byte header plus the config; MP3 has none.
    std::size_t specific = aac ? 5 + d.config.size() : 0;
    // The DecoderConfigDescriptor body: object type 1, stream type 1, buffer size 3, maximum bit
    // rate 4, average bit rate 4, which makes 13 bytes.
    std::size_t decoderConfig = 13 + specific;
    // The ES body: ES_ID and flags (3), the decoder config header (5) and body, and the SLConfig
    // header (5) and body (1). A 2-byte AAC config gives 3 + 5 + 20 + 5 + 1 = 34.
    Descriptor(out, 0x03, 3 + 5 + decoderConfig + 5 + 1);
    U16(out, trackId);
    U8(out, 0);
    Descriptor(out, 0x04, decoderConfig);
    // MPEG-4 audio; MP3 as MPEG-1 or MPEG-2 audio.
    U8(out, aac ? 0x40 : d.mp3Version == 1 ? 0x6B : 0x69);
    // Stream type 5 (audio) shifted left by 2, with the reserved bit set.
    U8(out, 0x15);  // audio stream
    // The buffer size is the largest sample, capped at 24 bits.
    U24(out, std::min<std::uint32_t>(largest_, 0xFFFFFF));
    // The average is bits per second over the media duration; a zero duration gives 0.
    double seconds = static_cast<double>(mediaDuration_) / timescale_;
    auto average =
        seconds > 0 ? static_cast<std::uint64_t>(static_cast<double>(bytes_) * 8 / seconds) : 0;
    std::uint64_t peak = std::max(average, busiestSecond_ * 8);
    U32(out, static_cast<std::uint32_t>(std::min<std::uint64_t>(peak, kMax32)));
    U32(out, static_cast<std::uint32_t>(std::min<std::uint64_t>(average, kMax32)));
    if (aac) {
        Descriptor(out, 0x05, d.config.size());
        out += d.config;
    }
    // SLConfig with predefined value 2.
    Descriptor(out, 0x06, 1);
    U8(out, 0x02);
}

void Track::Write(std::string& out, std::uint32_t trackId, std::uint64_t dataStart,
                  bool co64) const {
    // EndMs includes any empty lead, so the track header spans the whole edit.
    std::uint64_t trackMs = EndMs();
    Box trak(out, "trak");
    {
        bool wide = trackMs > kMax32;
        Box tkhd(out, "tkhd", wide ? 1 : 0, 0x3);  // enabled, in the movie
        TimesAndDuration(out, wide, trackMs, nullptr, trackId);
        Zeros(out, 8);
        U16(out, 0);                    // layer
        U16(out, 0);                    // alternate group
        U16(out, video_ ? 0 : 0x0100);  // volume
        U16(out, 0);
        Matrix(out);
        // The display size of the first picture, in 16.16 fixed point.
        std::uint64_t width = 0, height = 0;
        if (video_ && !descriptions_.empty()) {
            const Description& first = descriptions_.front();
            // The width is stretched by the pixel shape: 1440 × 4 / 3 gives 1920 for 4:3 pixels.
            // The height stays as coded.
            width = (std::uint64_t(first.width) * first.pixelWidth << 16) / first.pixelHeight;
            height = std::uint64_t(first.height) << 16;
        }
        U32(out, static_cast<std::uint32_t>(std::min<std::uint64_t>(width, kMax32)));
        U32(out, static_cast<std::uint32_t>(std::min<std::uint64_t>(height, kMax32)));
    }
    // An edit list is written only when the media would not otherwise line up: an empty lead, a
    // start after the first decoded sample, or a shown length that differs from the rounded media
    // duration.
    if (emptyMs_ > 0 || mediaTime_ > 0 || shownMs_ != ToMovieTime(mediaDuration_, timescale_)) {
        Box edts(out, "edts");
        bool wide = trackMs > kMax32 || mediaTime_ > static_cast<std::int64_t>(INT32_MAX);
        Box elst(out, "elst", wide ? 1 : 0, 0);
        std::vector<std::pair<std::uint64_t, std::int64_t>> edits;
        // A media time of −1 marks an empty edit; in version 0 the cast writes it as FFFFFFFF.
        if (emptyMs_ > 0) edits.emplace_back(emptyMs_, -1);  // nothing shown until then
        edits.emplace_back(shownMs_, mediaTime_);
        U32(out, static_cast<std::uint32_t>(edits.size()));
        for (auto [duration, mediaTime] : edits) {
            if (wide) {
                U64(out, duration);
                U64(out, static_cast<std::uint64_t>(mediaTime));
            } else {
                U32(out, static_cast<std::uint32_t>(duration));
                U32(out, static_cast<std::uint32_t>(mediaTime));
            }
            // The media rate is 1.0, as integer 1 and fraction 0.
            U16(out, 1);
            U16(out, 0);
        }
    }
    Box mdia(out, "mdia");
    {
        bool wide = mediaDuration_ > kMax32;
        Box mdhd(out, "mdhd", wide ? 1 : 0, 0);
        TimesAndDuration(out, wide, mediaDuration_, &timescale_);
        // "und" packed as three 5-bit letters.
        U16(out, 0x55C4);  // "und"
        U16(out, 0);
    }
    {
        // pre_defined, the handler type, 12 reserved bytes and a null-terminated name.
        Box hdlr(out, "hdlr", 0, 0);
        U32(out, 0);
        out += video_ ? "vide" : "soun";
        Zeros(out, 12);
        out += video_ ? "VideoHandler" : "SoundHandler";
        U8(out, 0);
    }
    Box minf(out, "minf");
    if (video_) {
        // Flags 1; graphics mode and colour are all zero.
        Box vmhd(out, "vmhd", 0, 1);
        Zeros(out, 8);
    } else {
        Box smhd(out, "smhd", 0, 0);
        Zeros(out, 4);
    }
    {
        // A single "url " entry with flag 1 means the samples are in this file, so no location
        // string follows.
        Box dinf(out, "dinf");
        Box dref(out, "dref", 0, 0);
        U32(out, 1);
        Box url(out, "url ", 0, 1);  // the data is in this file
    }
    Box stbl(out, "stbl");
    {
        // Entries are written in the order Describe numbered them, so the numbers in stsc match.
        Box stsd(out, "stsd", 0, 0);
        U32(out, static_cast<std::uint32_t>(descriptions_.size()));
        for (const Description& d : descriptions_) SampleEntry(out, d, trackId);
    }
    {
        Box stts(out, "stts", 0, 0);
        U32(out, static_cast<std::uint32_t>(times_.size()));
        for (auto [count, delta] : times_) {
            U32(out, count);
            U32(out, delta);
        }
    }
    if (anyOffset_) {
        // Version 1 holds offsets below zero.
        Box ctts(out, "ctts", negativeOffset_ ? 1 : 0, 0);
        U32(out, static_cast<std::uint32_t>(offsets_.size()));
        for (auto [count, offset] : offsets_) {
            U32(out, count);
            // Negative offsets are stored as two's complement through the cast.
            U32(out, static_cast<std::uint32_t>(offset));
        }
    }
    // With every video sample a sync sample, stss is left out, which means all are sync. Audio
    // never gets stss.
    if (video_ && syncs_.size() != sizes_.size()) {
        Box stss(out, "stss", 0, 0);
        U32(out, static_cast<std::uint32_t>(syncs_.size()));
        for (std::uint32_t number : syncs_) U32(out, number);
    }
    {
        Box stsc(out, "stsc", 0, 0);
        U32(out, static_cast<std::uint32_t>(chunkRuns_.size()));
        for (const ChunkRun& run : chunkRuns_) {
            U32(out, run.firstChunk);
            U32(out, run.samplesPerChunk);
            U32(out, run.description);
        }
    }
    {
        Box stsz(out, "stsz", 0, 0);
        // A sample size of 0 means one size per sample follows.
        U32(out, 0);
        U32(out, static_cast<std::uint32_t>(sizes_.size()));
        for (std::uint32_t size : sizes_) U32(out, size);
    }
    // co64 and stco hold file offsets: dataStart plus each chunk's position in the media data.
    if (co64) {
        Box table(out, "co64", 0, 0);
        U32(out, static_cast<std::uint32_t>(chunkOffsets_.size()));
        for (std::uint64_t offset : chunkOffsets_) U64(out, dataStart + offset);
    } else {
        Box table(out, "stco", 0, 0);
        U32(out, static_cast<std::uint32_t>(chunkOffsets_.size()));
        for (std::uint64_t offset : chunkOffsets_) {
            U32(out, static_cast<std::uint32_t>(dataStart + offset));
        }
    }
}

std::string FileTypeBox(bool hasVideo) {
    std::string out;
    {
        // Major brand isom, minor version 0x200, then the compatible brands; avc1 is listed only
        // when there is video.
        Box ftyp(out, "ftyp");
        out += "isom";
        U32(out, 0x200);
        out += "isomiso2";
        if (hasVideo) out += "avc1";
        out += "mp41";
    }
    return out;
}

std::string MovieBox(const std::vector<const Track*>& tracks, std::uint64_t dataStart, bool co64) {
    std::string out;
    {
        Box moov(out, "moov");
        // The movie lasts as long as its longest track edit.
        std::uint64_t duration = 0;
        for (const Track* track : tracks) duration = std::max(duration, track->EndMs());
        {
            bool wide = duration > kMax32;
            Box mvhd(out, "mvhd", wide ? 1 : 0, 0);
            TimesAndDuration(out, wide, duration, &kMovieTimescale);
            U32(out, 0x00010000);  // rate 1.0
            U16(out, 0x0100);      // volume 1.0
            Zeros(out, 10);
            Matrix(out);
            Zeros(out, 24);
            // The next free track id, since ids run 1 to N in vector order.
            U32(out, static_cast<std::uint32_t>(tracks.size() + 1));
        }
        std::uint32_t id = 1;
        for (const Track* track : tracks) track->Write(out, id++, dataStart, co64);
    }
    return out;
}

std::uint64_t WriteMovieHead(FileWriter& out, const std::vector<const Track*>& tracks,
                             bool hasVideo, std::uint64_t dataSize) {
    std::string ftyp = FileTypeBox(hasVideo);
    // When the total mdat size does not fit 32 bits, the header takes the 16-byte large-size form.
    bool largeData = dataSize + 8 > std::numeric_limits<std::uint32_t>::max();
    std::uint64_t dataHeader = largeData ? 16 : 8;
    // The offset values do not change moov's size, since entries are fixed width; only the
    // stco/co64 choice does. A first pass with offset 0 therefore measures it.
    std::uint64_t moovSize = MovieBox(tracks, 0, false).size();
    // 64-bit chunk offsets are needed when the media data could end beyond 32 bits.
    bool co64 =
        ftyp.size() + moovSize + dataHeader + dataSize > std::numeric_limits<std::uint32_t>::max();
    // co64 entries are 8 bytes instead of 4, so moov is measured again.
    if (co64) moovSize = MovieBox(tracks, 0, true).size();
    std::uint64_t dataStart = ftyp.size() + moovSize + dataHeader;
    std::string moov = MovieBox(tracks, dataStart, co64);

    out.Write(reinterpret_cast<const std::uint8_t*>(ftyp.data()), ftyp.size());
    out.Write(reinterpret_cast<const std::uint8_t*>(moov.data()), moov.size());
    std::uint8_t header[16] = {0, 0, 0, 0, 'm', 'd', 'a', 't'};
    if (largeData) {
        // A size field of 1 means the 64-bit size in bytes 8 to 15 counts the whole box, including
        // its 16-byte header.
        PutU32(header, 1);  // the size follows as 64 bits
        PutU32(header + 8, static_cast<std::uint32_t>((dataSize + 16) >> 32));
        PutU32(header + 12, static_cast<std::uint32_t>(dataSize + 16));
    } else {
        PutU32(header, static_cast<std::uint32_t>(dataSize + 8));
    }
    out.Write(header, dataHeader);
    return dataStart;
}

}  // namespace flvgrab::flv::mp4
