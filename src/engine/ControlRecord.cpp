/*
 * Stores the resume state of one download in a binary file that holds two copies of the same
 * encoded record, each with a sequence number and a checksum. EncodeControlRecord builds one copy,
 * and DecodeControlRecord checks magic, version, sizes and checksum before it reads the fields.
 * DecodeControlFile splits a file into halves and picks the valid copy with the higher sequence.
 * WriteControlRecord writes both copies to a temporary file and renames it into place. After
 * Create, ControlRecordWriter rewrites only the older copy in place on each Update, so a write cut
 * short leaves the other copy readable.
 */
#include "engine/ControlRecord.h"

#include "engine/PartFile.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string_view>

namespace flvgrab {

namespace fs = std::filesystem;

namespace {

// Layout of a copy, all numbers little-endian:
//   magic "FGCTRL\r\n" | u32 version | u64 sequence | u64 payload size | payload |
//   u64 FNV-1a of all before
// payload: str address | i64 length | str etag | str last-modified | i64 block size |
//          i64 block count | bitmap, block k in bit k % 8 of byte k / 8 | i64 streamed
// str: u32 size, then the bytes. Version 1 had no `streamed` and no unknown length (-1); its
// records are still read.
constexpr std::string_view kMagic = "FGCTRL\r\n";
constexpr std::uint32_t kVersion = 2;
constexpr std::uint32_t kFirstVersion = 1;
// Caps each text field when it is read, so a damaged size cannot ask for a huge string.
constexpr std::uint32_t kLongestText = 64 * 1024;
// The most blocks a record of known length may count.
constexpr std::int64_t kMostBlocks = std::int64_t{1} << 32;
// A file above this size is rejected before anything is read.
constexpr std::uintmax_t kLargestRecord = 16 * 1024 * 1024;

// Each byte is xored into the hash, which is then multiplied; any changed byte is very likely to
// change the result.
std::uint64_t Fnv1a(std::string_view bytes) {
    std::uint64_t hash = 14695981039346656037ull;
    for (unsigned char c : bytes) {
        hash ^= c;
        hash *= 1099511628211ull;
    }
    return hash;
}

// Little-endian: byte i holds bits 8i to 8i+7. A value wider than `bytes` loses its high bytes.
void PutNumber(std::string& out, std::uint64_t value, int bytes) {
    for (int i = 0; i < bytes; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

void PutText(std::string& out, const std::string& text) {
    PutNumber(out, text.size(), 4);
    out += text;
}

// Reads a byte view in order. Each read checks the bytes left before it moves, and fails on short
// input without moving. The at_ index never passes the size, so the subtractions in the checks
// cannot wrap.
class Reader {
  public:
    explicit Reader(std::string_view bytes) : bytes_(bytes) {}
    bool Number(std::uint64_t& value, int size) {
        if (bytes_.size() - at_ < static_cast<std::size_t>(size)) return false;
        value = 0;
        for (int i = 0; i < size; ++i)
            value |= std::uint64_t{static_cast<unsigned char>(bytes_[at_ + i])} << (8 * i);
        at_ += static_cast<std::size_t>(size);
        return true;
    }
    bool Text(std::string& text) {
        std::uint64_t size = 0;
        // A size over kLongestText fails even when the bytes are there.
        if (!Number(size, 4) || size > kLongestText || bytes_.size() - at_ < size) return false;
        text.assign(bytes_.substr(at_, size));
        at_ += size;
        return true;
    }
    bool Bytes(std::string_view& out, std::size_t size) {
        if (bytes_.size() - at_ < size) return false;
        out = bytes_.substr(at_, size);
        at_ += size;
        return true;
    }
    std::size_t At() const { return at_; }

  private:
    std::string_view bytes_;
    std::size_t at_ = 0;
};

RecordReading Damaged(std::string why) {
    RecordReading reading;
    reading.status = RecordReading::Damaged;
    reading.why = std::move(why);
    return reading;
}

}  // namespace

// The record sits beside the part file, named as the part with ".ctrl" added.
fs::path ControlRecordFor(const fs::path& target) {
    fs::path record = PartFileFor(target);
    record += ".ctrl";
    return record;
}

// The payload follows the layout above, and the checksum covers magic, header and payload. A
// copy's size depends only on the three texts' lengths and the block count, not on the bitmap bits
// or the sequence, which the in-place updates need.
std::string EncodeControlRecord(const ControlRecord& record, std::uint64_t sequence) {
    std::string payload;
    PutText(payload, record.address);
    PutNumber(payload, static_cast<std::uint64_t>(record.length), 8);
    PutText(payload, record.etag);
    PutText(payload, record.lastModified);
    PutNumber(payload, static_cast<std::uint64_t>(record.blockSize), 8);
    PutNumber(payload, record.whole.size(), 8);
    // Block 10 goes to bit 2 of byte 1; 9 blocks take 2 bytes.
    std::string bitmap((record.whole.size() + 7) / 8, '\0');
    for (std::size_t k = 0; k < record.whole.size(); ++k)
        if (record.whole[k]) bitmap[k / 8] = static_cast<char>(bitmap[k / 8] | (1 << (k % 8)));
    payload += bitmap;
    PutNumber(payload, static_cast<std::uint64_t>(record.streamed), 8);

    std::string out(kMagic);
    PutNumber(out, kVersion, 4);
    PutNumber(out, sequence, 8);
    PutNumber(out, payload.size(), 8);
    out += payload;
    PutNumber(out, Fnv1a(out), 8);
    return out;
}

RecordReading DecodeControlRecord(std::string_view bytes) {
    std::uint64_t sequence = 0;
    if (bytes.size() < kMagic.size() || bytes.substr(0, kMagic.size()) != kMagic)
        return Damaged("it is not a control record of this program");
    Reader head(bytes.substr(kMagic.size()));
    std::uint64_t version = 0;
    std::uint64_t payloadSize = 0;
    if (!head.Number(version, 4)) return Damaged("it is cut short");
    // An unknown version is reported as OtherVersion rather than Damaged, so the caller can say
    // why.
    if (version != kVersion && version != kFirstVersion) {
        RecordReading reading;
        reading.status = RecordReading::OtherVersion;
        reading.why = "it was written by another version of the program (format " +
                      std::to_string(version) + ")";
        return reading;
    }
    if (!head.Number(sequence, 8) || !head.Number(payloadSize, 8))
        return Damaged("it is cut short");
    // 20 is the header after the magic: a 4-byte version and two 8-byte numbers.
    const std::size_t payloadAt = kMagic.size() + 20;
    // Subtractions rather than sums, so a huge payloadSize cannot overflow. The head reads above
    // already proved the bytes reach payloadAt.
    if (bytes.size() - payloadAt < 8 || bytes.size() - payloadAt - 8 < payloadSize)
        return Damaged("it is cut short");
    // The file must end exactly with the payload and an 8-byte checksum.
    if (bytes.size() != payloadAt + payloadSize + 8) return Damaged("it has bytes past its end");
    Reader sum(bytes.substr(payloadAt + payloadSize));
    std::uint64_t checksum = 0;
    sum.Number(checksum, 8);
    if (checksum != Fnv1a(bytes.substr(0, payloadAt + payloadSize)))
        return Damaged("its checksum does not match");

    RecordReading reading;
    reading.sequence = sequence;
    ControlRecord& record = reading.record;
    Reader in(bytes.substr(payloadAt, payloadSize));
    std::uint64_t length = 0, blockSize = 0, blocks = 0;
    std::string_view bitmap;
    if (!in.Text(record.address) || !in.Number(length, 8) || !in.Text(record.etag) ||
        !in.Text(record.lastModified) || !in.Number(blockSize, 8) || !in.Number(blocks, 8))
        return Damaged("its fields do not fit");
    record.length = static_cast<std::int64_t>(length);
    record.blockSize = static_cast<std::int64_t>(blockSize);
    // Version 1 never had an unknown length, so -1 there is simply a bad length.
    const bool unknown = version != kFirstVersion && record.length == kUnknownLength;
    // An unknown length needs zero blocks. A known one needs ceil(length / blockSize) blocks: a
    // length of 2500 with blocks of 1000 needs 3.
    if (unknown ? (blocks != 0 || record.blockSize <= 0)
                : (record.length <= 0 || record.blockSize <= 0 ||
                   static_cast<std::int64_t>(blocks) > kMostBlocks ||
                   static_cast<std::int64_t>(blocks) !=
                       (record.length + record.blockSize - 1) / record.blockSize))
        return Damaged("its length and blocks do not agree");
    std::uint64_t streamed = 0;
    // (blocks + 7) / 8 bitmap bytes, then streamed for version 2, and the payload must end exactly
    // there.
    if (!in.Bytes(bitmap, (blocks + 7) / 8) ||
        (version != kFirstVersion && !in.Number(streamed, 8)) || in.At() != payloadSize)
        return Damaged("its fields do not fit");
    record.streamed = static_cast<std::int64_t>(streamed);
    // Only a record of unknown length may count streamed bytes.
    if (record.streamed < 0 || (!unknown && record.streamed != 0))
        return Damaged("its count of streamed bytes does not fit");
    record.whole.resize(blocks);
    for (std::size_t k = 0; k < blocks; ++k)
        record.whole[k] = (static_cast<unsigned char>(bitmap[k / 8]) >> (k % 8)) & 1;
    reading.status = RecordReading::Valid;
    return reading;
}

RecordReading DecodeControlFile(std::string_view file) {
    if (file.empty() || file.size() % 2 != 0) {
        // Not two copies of one size: read as one copy for the reason it is not a record.
        RecordReading single = DecodeControlRecord(file);
        if (single.status != RecordReading::Valid) return single;
        return Damaged("it is cut short");
    }
    const RecordReading first = DecodeControlRecord(file.substr(0, file.size() / 2));
    const RecordReading second = DecodeControlRecord(file.substr(file.size() / 2));
    const bool firstWhole = first.status == RecordReading::Valid;
    const bool secondWhole = second.status == RecordReading::Valid;
    // When both copies are valid, the higher sequence is the newer; a tie returns the first.
    if (firstWhole && secondWhole) return first.sequence >= second.sequence ? first : second;
    if (firstWhole) return first;
    if (secondWhole) return second;
    // When neither copy is valid, OtherVersion is preferred, so the caller reports the version
    // rather than damage.
    return first.status == RecordReading::OtherVersion    ? first
           : second.status == RecordReading::OtherVersion ? second
                                                          : first;
}

RecordReading ReadControlRecord(const fs::path& file) {
    std::error_code error;
    // A missing file returns a default-constructed reading.
    if (!fs::exists(file, error)) return RecordReading{};
    // A real record is a few hundred bytes plus one bit per block; anything far larger is not
    // one.
    const std::uintmax_t size = fs::file_size(file, error);
    if (error) return Damaged("it cannot be read");
    if (size > kLargestRecord) return Damaged("it is far too large");
    std::ifstream in(file, std::ios::binary);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!in) return Damaged("it cannot be read");
    return DecodeControlFile(bytes);
}

namespace {

bool WriteAllAt(int fd, std::string_view bytes, off_t offset) {
    // Loops over partial writes and retries after EINTR; a failed or zero-byte write stops it with
    // false.
    while (!bytes.empty()) {
        const ssize_t n = pwrite(fd, bytes.data(), bytes.size(), offset);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
        offset += n;
    }
    return true;
}

}  // namespace

bool WriteControlRecord(const fs::path& file, const ControlRecord& record, std::string* error) {
    // Sequence 1 goes first and 0 second. Create then sets sequence_ to 1, so the first Update (2,
    // even) goes to copy 1, over sequence 0, and the next (3) to copy 0.
    const std::string bytes = EncodeControlRecord(record, 1) + EncodeControlRecord(record, 0);
    fs::path temporary = file;
    temporary += ".tmp";
    auto fail = [&](const std::string& what) {
        if (error) *error = what + ": " + std::strerror(errno);
        // errno is kept across unlink, so the caller still sees the error of the call that failed.
        const int saved = errno;
        unlink(temporary.c_str());
        errno = saved;
        return false;
    };
    const int fd = open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return fail("cannot write " + temporary.string());
    const bool written = WriteAllAt(fd, bytes, 0);
    // Saved before close, which may change errno.
    const int saved = errno;
    if (close(fd) != 0 || !written) {
        if (!written) errno = saved;
        return fail("cannot write " + temporary.string());
    }
    // rename replaces the old record in one step, so a reader finds either the old file or the new
    // one.
    if (rename(temporary.c_str(), file.c_str()) != 0)
        return fail("cannot rename " + temporary.string());
    return true;
}

ControlRecordWriter::~ControlRecordWriter() {
    Close();
}

bool ControlRecordWriter::Create(const fs::path& file, const ControlRecord& record,
                                 std::string* error) {
    Close();
    if (!WriteControlRecord(file, record, error)) return false;
    // Reopened without O_TRUNC, so Update writes into the two copies in place.
    fd_ = open(file.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd_ < 0) {
        if (error) *error = "cannot write " + file.string() + ": " + std::strerror(errno);
        return false;
    }
    file_ = file;
    sequence_ = 1;
    // Each copy has this fixed slot size; an Update whose encoding has another size is refused,
    // since it would not fit its slot.
    copySize_ = EncodeControlRecord(record, 0).size();
    return true;
}

bool ControlRecordWriter::Update(const ControlRecord& record, std::string* error) {
    if (fd_ < 0) {
        if (error) *error = "the control record is not open";
        return false;
    }
    ++sequence_;
    const std::string copy = EncodeControlRecord(record, sequence_);
    // Copy 0 holds the odd sequence numbers, copy 1 the even ones: each update goes over the
    // older of the two.
    if (copy.size() != copySize_ ||
        !WriteAllAt(fd_, copy, static_cast<off_t>((sequence_ % 2 == 1 ? 0 : 1) * copySize_))) {
        if (error)
            *error = "cannot write " + file_.string() + ": " +
                     (copy.size() != copySize_ ? std::string("the record changed its size")
                                               : std::strerror(errno));
        return false;
    }
    return true;
}

void ControlRecordWriter::Close() {
    // fd_ becomes -1, so a second Close or the destructor does nothing, and Update reports the
    // record as not open.
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

}  // namespace flvgrab
