/*
 * Parses an FLV byte stream tag by tag over a BufferedReader. The constructor checks the 9-byte
 * file header and skips to the data offset. Each Next then checks the PreviousTagSize against the
 * tag before it, validates the 11-byte tag header and copies up to kTagHeadSize leading data bytes
 * into the tag. A tag's data stays pending until SkipData, ReadData or CopyData consumes it, and
 * Next skips whatever is still pending, so callers may ignore data they do not need. Every failed
 * check goes through Fail, which throws FlvFormatError with the file name and a byte offset.
 */
#include "flv/FlvReader.h"

#include <algorithm>

namespace flvgrab::flv {

// Example message: "a.flv: not an FLV file (at byte 0)"; the offset is also kept for callers.
FlvFormatError::FlvFormatError(const std::string& file, std::uint64_t offset,
                               const std::string& what)
    : std::runtime_error(file + ": " + what + " (at byte " + std::to_string(offset) + ")"),
      offset_(offset) {}

std::int32_t FlvTag::CompositionTime() const {
    // Fewer than 5 data bytes leave no room for the composition field after the codec and packet
    // type bytes, so 0 is reported.
    if (headSize < 5) return 0;
    // Example: raw 0xFFFFF6 is shifted up to 0xFFFFF600 and arithmetically back down, giving -10.
    std::uint32_t raw = ReadU24(head + 2);
    // Sign-extend the 24-bit value.
    return static_cast<std::int32_t>(raw << 8) >> 8;
}

FlvReader::FlvReader(ByteSource& source, std::size_t bufferSize, BufferedReader::Mode mode)
    : reader_(source, bufferSize, mode) {
    // A file shorter than the header is reported as truncated when its first three bytes are the
    // signature, and as not FLV otherwise.
    if (!reader_.Ensure(kFlvHeaderSize)) {
        Fail(0, source.Size() >= 3 && reader_.Ensure(3) &&
                        std::equal(reader_.Data(), reader_.Data() + 3, "FLV")
                    ? "truncated: the file ends inside the FLV header"
                    : "not an FLV file");
    }
    const std::uint8_t* h = reader_.Data();
    if (h[0] != 'F' || h[1] != 'L' || h[2] != 'V') Fail(0, "not an FLV file");
    if (h[3] != 1) Fail(3, "unsupported FLV version " + std::to_string(h[3]));
    flags_ = h[4];
    std::uint32_t dataOffset = ReadU32(h + 5);
    // The data offset counts from the start of the file and includes the 9 header bytes; anything
    // above 9 is padding, skipped below.
    if (dataOffset < kFlvHeaderSize)
        Fail(5, "corrupt header: data offset " + std::to_string(dataOffset));
    if (dataOffset > source.Size()) {
        Fail(5, "truncated: the header says the data starts at byte " + std::to_string(dataOffset));
    }
    reader_.Consume(kFlvHeaderSize);
    // Example: a data offset of 13 skips 4 bytes after the header.
    reader_.Skip(dataOffset - kFlvHeaderSize);
}

void FlvReader::Fail(std::uint64_t offset, const std::string& what) const {
    throw FlvFormatError(Name(), offset, what);
}

void FlvReader::Truncated() const {
    Fail(reader_.Position(), "truncated: the file ended while it was read");
}

bool FlvReader::Next(FlvTag& tag) {
    if (pendingData_ > 0) SkipData();

    // previousTagSize_ starts at 0, so the first field must be 0; after a tag with 100 data bytes
    // the next must be 111.
    std::uint64_t at = reader_.Position();
    if (!reader_.Ensure(kPreviousTagSizeSize)) {
        Fail(at, "truncated: the file ends before the PreviousTagSize field");
    }
    std::uint32_t previous = ReadU32(reader_.Data());
    if (previous != previousTagSize_) {
        Fail(at, "corrupt: PreviousTagSize is " + std::to_string(previous) + ", expected " +
                     std::to_string(previousTagSize_));
    }
    reader_.Consume(kPreviousTagSizeSize);
    // The input may end cleanly only right after a PreviousTagSize; ending anywhere else is
    // reported as truncation.
    if (reader_.Remaining() == 0) return false;

    tagOffset_ = reader_.Position();
    if (!reader_.Ensure(kTagHeaderSize))
        Fail(tagOffset_, "truncated: the file ends inside a tag header");
    const std::uint8_t* h = reader_.Data();
    std::uint8_t typeByte = h[0];
    // Bit 0x20 marks encryption, bits 0xC0 are reserved, and the low five bits give the type.
    if (typeByte & 0x20) Fail(tagOffset_, "encrypted tag: cannot be joined");
    if (typeByte & 0xC0) Fail(tagOffset_, "corrupt tag header: reserved bits set");
    std::uint8_t type = typeByte & 0x1F;
    if (type != kAudioTag && type != kVideoTag && type != kScriptTag) {
        Fail(tagOffset_, "corrupt: unknown tag type " + std::to_string(type));
    }
    if (ReadU24(h + 8) != 0) Fail(tagOffset_, "corrupt tag header: stream id is not 0");

    tag.offset = tagOffset_;
    tag.type = type;
    tag.dataSize = ReadU24(h + 1);
    // The fourth timestamp byte is the top byte: bytes 00 00 10 and then 01 give 0x01000010, which
    // is 16777232 ms.
    tag.timestamp = static_cast<std::int64_t>(ReadU24(h + 4) | (std::uint32_t{h[7]} << 24));
    reader_.Consume(kTagHeaderSize);

    // The data and its trailing PreviousTagSize must both fit, so a cut-off tag is refused at its
    // header offset instead of part-way through a copy.
    std::uint64_t needed = std::uint64_t{tag.dataSize} + kPreviousTagSizeSize;
    if (reader_.Remaining() < needed) {
        Fail(tagOffset_, "truncated: the tag holds " + std::to_string(tag.dataSize) +
                             " bytes of data, the file ends at byte " +
                             std::to_string(reader_.Source().Size()));
    }
    // The tail of head is zeroed below, so the accessors on a short tag read 0 and not bytes from
    // an earlier tag.
    tag.headSize = std::min<std::size_t>(tag.dataSize, kTagHeadSize);
    if (!reader_.Ensure(tag.headSize)) Truncated();
    std::copy(reader_.Data(), reader_.Data() + tag.headSize, tag.head);
    std::fill(tag.head + tag.headSize, tag.head + kTagHeadSize, 0);
    pendingData_ = tag.dataSize;
    // What the next PreviousTagSize must state: header plus data.
    previousTagSize_ = static_cast<std::uint32_t>(kTagHeaderSize) + tag.dataSize;

    // The codec bytes the joiner relies on.
    if (type == kAudioTag) {
        // The checks below reach only bytes held in head, which the accessors read: head[0] and,
        // for AAC, AVC and HEVC, head[1].
        if (tag.dataSize < 1) Fail(tagOffset_, "corrupt: empty audio tag");
        // An AAC tag needs its packet type byte, and the type must be 0 or 1.
        if (tag.IsAac() && (tag.dataSize < 2 || tag.PacketType() > 1)) {
            Fail(tagOffset_, "corrupt AAC audio tag");
        }
    } else if (type == kVideoTag) {
        if (tag.dataSize < 1) Fail(tagOffset_, "corrupt: empty video tag");
        // Frame types 0, 6 and 7 are refused.
        if (tag.FrameType() < 1 || tag.FrameType() > 5) {
            Fail(tagOffset_, "corrupt: video frame type " + std::to_string(tag.FrameType()));
        }
        // AVC-like tags need the codec byte, the packet type and the 3-byte composition time (5
        // bytes), with packet types 0 to 2.
        if (tag.IsAvcLike() && (tag.dataSize < 5 || tag.PacketType() > 2)) {
            Fail(tagOffset_, "corrupt AVC video tag");
        }
    }
    return true;
}

void FlvReader::SkipData() {
    // Skip can move past bytes that are not buffered without reading them.
    reader_.Skip(pendingData_);
    pendingData_ = 0;
}

std::string FlvReader::ReadData() {
    std::string data;
    // Reserving the whole pending size, at most 16777215 bytes from the 24-bit field, avoids
    // regrowing while pieces are appended.
    data.reserve(pendingData_);
    CopyData([&](const std::uint8_t* p, std::size_t n) {
        data.append(reinterpret_cast<const char*>(p), n);
    });
    return data;
}

}  // namespace flvgrab::flv
