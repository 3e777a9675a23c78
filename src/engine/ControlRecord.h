// The control record beside a partial download ("NAME.part.ctrl"): what the next run needs to
// continue it safely. The address, the file's length and validators, the block size and which
// blocks are whole; a format version and a checksum, so that a truncated or garbled record, or
// one written by another version of the program, is recognised and never trusted.
//
// It is written as a new copy that is then renamed over the old one, so a kill at any instant
// leaves either the old record or the new one, whole.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace flvgrab {

struct ControlRecord {
    std::string address;  // UTF-8, as the transfer was started with
    std::int64_t length = 0;
    std::string etag;
    std::string lastModified;
    std::int64_t blockSize = 0;
    std::vector<bool> whole;  // one flag per block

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
    ControlRecord record;  // only for Valid
    std::string why;       // for Damaged and OtherVersion
};

RecordReading ReadControlRecord(const std::filesystem::path& file);

// The record's bytes, and the reverse; exposed for tests of damaged records.
std::string EncodeControlRecord(const ControlRecord& record);
RecordReading DecodeControlRecord(std::string_view bytes);

// Writes FILE.tmp, then renames it to FILE. False with a reason when either step fails.
bool WriteControlRecord(const std::filesystem::path& file, const ControlRecord& record,
                        std::string* error = nullptr);

}  // namespace flvgrab
