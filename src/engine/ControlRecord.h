// The control record beside a partial download ("NAME.part.ctrl"): what the next run needs to
// continue it safely. The address, the file's length and validators, the block size and which
// blocks are whole; a format version and a checksum, so that a truncated or garbled record, or
// one written by another version of the program, is recognised and never trusted.
//
// The file holds two copies of the record, each with a sequence number. An update writes the
// new state over the older copy in one write, so a kill at any instant leaves the other copy
// whole, and the reader takes the newest copy that is whole. (A copy written as a new file and
// renamed would do the same at a cost the downloads could feel: a rename per block is a
// journalled directory change.) The file itself is created as a new copy and renamed into
// place.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace flvgrab {

// The length of a file whose server gives none: it arrives as a stream, in order.
inline constexpr std::int64_t kUnknownLength = -1;

struct ControlRecord {
    std::string address;      // UTF-8, as the transfer was started with
    std::int64_t length = 0;  // kUnknownLength: then `whole` is empty and `streamed` counts
    std::string etag;
    std::string lastModified;
    std::int64_t blockSize = 0;
    std::vector<bool> whole;    // one flag per block
    std::int64_t streamed = 0;  // unknown length: the bytes from byte 0 that are on disk

    bool operator==(const ControlRecord&) const = default;
};

// "NAME.part.ctrl" beside the temporary file of `target`.
std::filesystem::path ControlRecordFor(const std::filesystem::path& target);

struct RecordReading {
    enum Status {
        Valid,
        Missing,       // no record there
        Damaged,       // truncated, garbled, or inconsistent
        OtherVersion,  // a record of another format version
    };
    Status status = Missing;
    ControlRecord record;        // only for Valid
    std::uint64_t sequence = 0;  // of the copy read
    std::string why;             // for Damaged and OtherVersion
};

RecordReading ReadControlRecord(const std::filesystem::path& file);

// One copy's bytes, and the reverse; exposed for tests of damaged records.
std::string EncodeControlRecord(const ControlRecord& record, std::uint64_t sequence);
RecordReading DecodeControlRecord(std::string_view copy);
// A whole record file: the newest whole copy of its two.
RecordReading DecodeControlFile(std::string_view file);

// Writes a new record file (FILE.tmp, renamed to FILE). False with a reason when it fails.
bool WriteControlRecord(const std::filesystem::path& file, const ControlRecord& record,
                        std::string* error = nullptr);

// Keeps a record file up to date while a transfer runs.
class ControlRecordWriter {
  public:
    ControlRecordWriter() = default;
    ~ControlRecordWriter();
    ControlRecordWriter(const ControlRecordWriter&) = delete;
    ControlRecordWriter& operator=(const ControlRecordWriter&) = delete;

    // Creates the file anew with `record` in both copies.
    bool Create(const std::filesystem::path& file, const ControlRecord& record,
                std::string* error = nullptr);
    // Writes `record` (the same address, validators and number of blocks) over the older copy.
    bool Update(const ControlRecord& record, std::string* error = nullptr);
    void Close();

  private:
    std::filesystem::path file_;
    int fd_ = -1;
    std::uint64_t sequence_ = 0;
    std::size_t copySize_ = 0;
};

}  // namespace flvgrab
