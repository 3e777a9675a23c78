/*
 * Joins the inputs in two passes. Plan walks each input through a view-mode reader into a Planner,
 * which records placement, sizes and the keyframe index. Write then writes the head from that plan
 * and walks every input again through a buffered reader into the local Writer, which shifts each
 * tag by its input's planned offset and copies its data. Each pass opens one source per input, in
 * order, and releases it at the end of that loop step, and each pass starts with a fresh
 * ConfigMemory. Write plans first when Plan has not run, then checks each input's size and the
 * total output size against the plan.
 */
#include "flv/FlvJoin.h"

#include "flv/JoinPlan.h"

#include <algorithm>

namespace flvgrab::flv {

namespace {

using namespace join;

// The second pass: writes the tags the first pass planned.
class Writer {
  public:
    Writer(FileWriter& out, const Planner& plan) : out_(out), plan_(plan) {}

    // Every tag of input `index` is shifted by the offset the plan chose for it; last_ carries
    // over between inputs, so the no-step-back rule covers the whole output.
    void BeginInput(std::size_t index) { offset_ = plan_.Offset(index); }

    // Writes nothing: the output's onMetaData is the one WriteHead built from the plan.
    void MetaData(FlvReader&, const FlvTag&) {}
    // Header, then the data streamed straight from the reader in buffer-sized pieces, then the
    // PreviousTagSize; header and trailer both use tag.dataSize.
    void Copy(FlvReader& reader, const FlvTag& tag, Role role) {
        WriteHeader(tag, role);
        reader.CopyData([&](const std::uint8_t* p, std::size_t n) { out_.Write(p, n); });
        WriteTrailer(tag);
    }
    // For tags whose data was read whole; the header and trailer still take tag.dataSize, not
    // data.size().
    void Write(const FlvTag& tag, Role role, const std::string& data) {
        WriteHeader(tag, role);
        out_.Write(reinterpret_cast<const std::uint8_t*>(data.data()), data.size());
        WriteTrailer(tag);
    }

  private:
    void WriteHeader(const FlvTag& tag, Role role) {
        // Example: a tag at 40 ms in an input planned with offset 2000 goes out at 2040.
        std::int64_t ts = tag.timestamp + offset_;
        // Script tags only have negative times raised to 0; they neither follow nor move the
        // per-stream floors.
        if (tag.type == kScriptTag) {
            ts = std::max<std::int64_t>(ts, 0);
        } else {
            Stream stream = StreamOf(tag);
            // Sequence headers and end markers never step back within their stream.
            if (role != Role::kFrame && last_[stream] != kNone) ts = std::max(ts, last_[stream]);
            // last_ keeps the highest time written per stream, frames included, so a later
            // sequence header or end marker is lifted to it: a config at 0 after frames up to 5000
            // goes out at 5000.
            last_[stream] = std::max(last_[stream], ts);
        }
        std::uint8_t header[kTagHeaderSize];
        PutTagHeader(header, tag.type, tag.dataSize, ts);
        out_.Write(header, sizeof header);
    }
    void WriteTrailer(const FlvTag& tag) { WriteTagTrailer(out_, tag.dataSize); }

    FileWriter& out_;
    const Planner& plan_;
    std::int64_t offset_ = 0;
    std::int64_t last_[2] = {kNone, kNone};
};

}  // namespace

// The opener is kept so each pass can reopen every input; plan stays null until Plan runs.
struct FlvJoiner::Impl {
    std::size_t count;
    SourceOpener open;
    std::unique_ptr<Planner> plan;
};

FlvJoiner::FlvJoiner(std::size_t inputCount, SourceOpener open)
    : impl_(new Impl{inputCount, std::move(open), nullptr}) {}

FlvJoiner::~FlvJoiner() = default;

void FlvJoiner::Plan() {
    // The new plan replaces impl_->plan only after every input has been walked, so an exception
    // leaves any earlier plan in place.
    auto plan = std::make_unique<Planner>();
    ConfigMemory configs;
    for (std::size_t i = 0; i < impl_->count; ++i) {
        std::unique_ptr<ByteSource> source = impl_->open(i);
        FlvReader reader(*source, kScanBufferSize, BufferedReader::Mode::View);
        plan->BeginInput(source->Name());
        WalkInput(reader, i, i + 1 == impl_->count, configs, *plan);
        // The size is recorded so Write can tell when a file changed between the passes.
        plan->EndInput(source->Size());
    }
    impl_->plan = std::move(plan);
}

std::uint64_t FlvJoiner::Write(FileWriter& out) {
    if (!impl_->plan) Plan();
    const Planner& plan = *impl_->plan;
    std::uint64_t start = out.Position();
    WriteHead(out, plan);
    Writer writer(out, plan);
    // Head bytes just written plus the body the plan counted; a tag that changed between passes
    // makes the totals differ.
    std::uint64_t expected = out.Position() - start + plan.BodySize();

    ConfigMemory configs;
    for (std::size_t i = 0; i < impl_->count; ++i) {
        std::unique_ptr<ByteSource> source = impl_->open(i);
        if (source->Size() != plan.InputSize(i)) {
            throw IoError(source->Name() + ": the file changed while it was being joined");
        }
        // Buffer mode, since this pass copies every data byte.
        FlvReader reader(*source, kCopyBufferSize);
        writer.BeginInput(i);
        WalkInput(reader, i, i + 1 == impl_->count, configs, writer);
    }
    std::uint64_t written = out.Position() - start;
    // Catches inputs that kept their size but whose tags changed.
    if (written != expected) throw IoError("an input changed while it was being joined");
    return written;
}

std::uint64_t JoinFlv(std::size_t inputCount, const SourceOpener& open, FileWriter& out) {
    FlvJoiner joiner(inputCount, open);
    return joiner.Write(out);
}

}  // namespace flvgrab::flv
