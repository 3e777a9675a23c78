/*
 * Parses and builds AMF0, the big-endian tagged value encoding used by FLV script tags. A Cursor
 * walks a byte view; every read checks the bounds first and returns false when bytes run short, so
 * each parsing step chains with && and truncated or malformed data ends as nullopt rather than a
 * read past the end. ReadScriptData reads the name string, then an object or ECMA array through
 * ReadProperties. It keeps top-level numbers, booleans and strings in maps and passes every other
 * value to SkipTyped, which recurses with a depth count. Amf0Writer appends the same encodings to
 * one string; a caller writes a start marker, then Key and value pairs, then ObjectEnd.
 */
#include "flv/Amf0.h"

#include <bit>
#include <cstring>

namespace flvgrab::flv {

namespace {

// Markers as they appear in the first byte of each AMF0 value; 14 and anything above 16 have no
// entry and reach SkipTyped's default, which fails.
enum AmfType : std::uint8_t {
    kNumber = 0,
    kBoolean = 1,
    kString = 2,
    kObject = 3,
    kMovieClip = 4,
    kNull = 5,
    kUndefined = 6,
    kReference = 7,
    kEcmaArray = 8,
    kObjectEnd = 9,
    kStrictArray = 10,
    kDate = 11,
    kLongString = 12,
    kUnsupported = 13,
    kXmlDocument = 15,
    kTypedObject = 16,
};

// Nesting deeper than this is refused rather than followed (hostile files).
constexpr int kMaxDepth = 32;

// pos_ only moves after a size check succeeds, so it never passes data_.size() and the
// data_.size() - pos_ subtractions below cannot wrap.
class Cursor {
  public:
    explicit Cursor(std::string_view data) : data_(data) {}

    bool Byte(std::uint8_t& out) {
        if (pos_ >= data_.size()) return false;
        out = static_cast<std::uint8_t>(data_[pos_++]);
        return true;
    }
    bool U16(std::uint32_t& out) {
        if (data_.size() - pos_ < 2) return false;
        // Big-endian: the bytes 01 02 give 0x0102 = 258.
        out = (Raw(0) << 8) | Raw(1);
        pos_ += 2;
        return true;
    }
    bool U32(std::uint32_t& out) {
        if (data_.size() - pos_ < 4) return false;
        out = (Raw(0) << 24) | (Raw(1) << 16) | (Raw(2) << 8) | Raw(3);
        pos_ += 4;
        return true;
    }
    bool Double(double& out) {
        if (data_.size() - pos_ < 8) return false;
        std::uint64_t bits = 0;
        // Eight big-endian bytes of IEEE 754 bits, most significant first, reinterpreted with
        // bit_cast; 3F F0 followed by six zero bytes gives 1.0.
        for (int i = 0; i < 8; ++i) bits = (bits << 8) | Raw(i);
        pos_ += 8;
        out = std::bit_cast<double>(bits);
        return true;
    }
    // With a null out the bytes are passed over unseen; a returned view points into the caller's
    // data and lives only as long as it does.
    bool Bytes(std::size_t count, std::string_view* out) {
        if (data_.size() - pos_ < count) return false;
        if (out) *out = data_.substr(pos_, count);
        pos_ += count;
        return true;
    }
    // A 16-bit length prefix, then the bytes; fails when the length is larger than what remains.
    bool ShortString(std::string_view* out) {
        std::uint32_t length = 0;
        return U16(length) && Bytes(length, out);
    }
    bool LongString(std::string_view* out) {
        std::uint32_t length = 0;
        return U32(length) && Bytes(length, out);
    }
    bool AtEnd() const { return pos_ >= data_.size(); }

  private:
    // Unchecked; every caller has already checked that enough bytes remain.
    std::uint32_t Raw(std::size_t i) const { return static_cast<std::uint8_t>(data_[pos_ + i]); }

    std::string_view data_;
    std::size_t pos_ = 0;
};

// Declared ahead because SkipTyped and SkipValue call each other for strict arrays.
bool SkipValue(Cursor& in, int depth);

// Properties up to the object-end marker (an empty name followed by type 9).
template <class OnValue>
bool ReadProperties(Cursor& in, int depth, OnValue&& onValue) {
    // Each pass reads one name and one type marker; onValue must consume exactly that value, or
    // the next name would be read from the middle of it.
    for (;;) {
        std::string_view key;
        if (!in.ShortString(&key)) return false;
        std::uint8_t type = 0;
        if (!in.Byte(type)) return false;
        // Type 9 ends the list only after an empty name; a named type 9 makes the whole read fail.
        if (type == kObjectEnd) return key.empty();
        if (!onValue(key, type, in, depth)) return false;
    }
}

bool SkipTyped(Cursor& in, std::uint8_t type, int depth) {
    // Each nested object or array adds one to depth, so data nested more than kMaxDepth levels
    // fails here instead of deepening the recursion further.
    if (depth > kMaxDepth) return false;
    switch (type) {
        case kNumber: {
            double ignored = 0;
            return in.Double(ignored);
        }
        case kBoolean: {
            std::uint8_t ignored = 0;
            return in.Byte(ignored);
        }
        case kString:
            return in.ShortString(nullptr);
        case kLongString:
        case kXmlDocument:
            return in.LongString(nullptr);
        case kNull:
        case kUndefined:
        case kUnsupported:
            return true;
        case kReference: {
            std::uint32_t ignored = 0;
            return in.U16(ignored);
        }
        // A date is an 8-byte double followed by a 2-byte time-zone field.
        case kDate:
            return in.Bytes(10, nullptr);
        // A typed object carries a class name string first, then the same property list as a plain
        // object.
        case kTypedObject:
            if (!in.ShortString(nullptr)) return false;
            [[fallthrough]];
        case kObject:
        case kEcmaArray: {
            // The ECMA array's 32-bit count is read and ignored; its list still ends with the
            // object-end marker.
            if (type == kEcmaArray) {
                std::uint32_t ignored = 0;
                if (!in.U32(ignored)) return false;
            }
            return ReadProperties(in, depth + 1,
                                  [](std::string_view, std::uint8_t t, Cursor& c, int d) {
                                      return SkipTyped(c, t, d);
                                  });
        }
        case kStrictArray: {
            std::uint32_t count = 0;
            if (!in.U32(count)) return false;
            // Every value takes at least one byte, so a hostile count ends at the end of the data.
            for (std::uint32_t i = 0; i < count; ++i) {
                if (!SkipValue(in, depth + 1)) return false;
            }
            return true;
        }
        default:  // movie clip, record set, AVM+ and unknown types cannot be walked over
            return false;
    }
}

bool SkipValue(Cursor& in, int depth) {
    std::uint8_t type = 0;
    return in.Byte(type) && SkipTyped(in, type, depth);
}

}  // namespace

// Looks only in numbers: a key stored as a boolean or a string still gives nullopt.
std::optional<double> ScriptData::Number(const std::string& key) const {
    auto it = numbers.find(key);
    if (it == numbers.end()) return std::nullopt;
    return it->second;
}

// Only the first value is read; whatever follows is never checked.
std::optional<std::string> ScriptName(std::string_view data) {
    Cursor in(data);
    std::uint8_t type = 0;
    std::string_view name;
    if (!in.Byte(type) || type != kString || !in.ShortString(&name)) return std::nullopt;
    return std::string(name);
}

std::optional<ScriptData> ReadScriptData(std::string_view data) {
    Cursor in(data);
    ScriptData result;
    std::uint8_t type = 0;
    std::string_view name;
    if (!in.Byte(type) || type != kString || !in.ShortString(&name)) return std::nullopt;
    result.name = std::string(name);
    if (!in.Byte(type)) return std::nullopt;
    // The entry count of an ECMA array is not trusted; the properties are read until the end
    // marker.
    if (type == kEcmaArray) {
        std::uint32_t ignored = 0;
        if (!in.U32(ignored)) return std::nullopt;
    } else if (type != kObject) {
        return std::nullopt;
    }
    // The top-level value counts as depth 1. A later entry with the same key overwrites an earlier
    // one in its map, and nested values are passed over at depth d.
    bool ok = ReadProperties(in, 1, [&](std::string_view key, std::uint8_t t, Cursor& c, int d) {
        switch (t) {
            case kNumber: {
                double value = 0;
                if (!c.Double(value)) return false;
                result.numbers[std::string(key)] = value;
                return true;
            }
            case kBoolean: {
                std::uint8_t value = 0;
                if (!c.Byte(value)) return false;
                result.booleans[std::string(key)] = value != 0;
                return true;
            }
            case kString: {
                std::string_view value;
                if (!c.ShortString(&value)) return false;
                result.strings[std::string(key)] = std::string(value);
                return true;
            }
            default:
                return SkipTyped(c, t, d);
        }
    });
    // One failure anywhere drops every entry already collected.
    if (!ok) return std::nullopt;
    return result;
}

// The marker, then Key's length-prefixed bytes, which is why AmfStringSize is 3 + length.
void Amf0Writer::String(std::string_view value) {
    bytes_.push_back(static_cast<char>(kString));
    Key(value);
}

void Amf0Writer::Number(double value) {
    bytes_.push_back(static_cast<char>(kNumber));
    std::uint64_t bits = std::bit_cast<std::uint64_t>(value);
    // High byte first, so a number takes 1 + 8 = 9 bytes, matching kAmfNumberSize.
    for (int shift = 56; shift >= 0; shift -= 8) bytes_.push_back(static_cast<char>(bits >> shift));
}

void Amf0Writer::Boolean(bool value) {
    bytes_.push_back(static_cast<char>(kBoolean));
    bytes_.push_back(value ? 1 : 0);
}

// The count is written big-endian as given; the writer does not track how many entries follow.
void Amf0Writer::EcmaArrayStart(std::uint32_t count) {
    bytes_.push_back(static_cast<char>(kEcmaArray));
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes_.push_back(static_cast<char>(count >> shift));
}

void Amf0Writer::ObjectStart() {
    bytes_.push_back(static_cast<char>(kObject));
}

// A strict array's values follow with no keys and no end marker.
void Amf0Writer::StrictArrayStart(std::uint32_t count) {
    bytes_.push_back(static_cast<char>(kStrictArray));
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes_.push_back(static_cast<char>(count >> shift));
}

void Amf0Writer::Key(std::string_view key) {
    // Keys and short strings are at most 65535 bytes; ours are fixed and short.
    std::size_t length = key.size() > 0xFFFF ? 0xFFFF : key.size();
    bytes_.push_back(static_cast<char>(length >> 8));
    bytes_.push_back(static_cast<char>(length));
    bytes_.append(key.substr(0, length));
}

void Amf0Writer::ObjectEnd() {
    // An empty key (two zero bytes) followed by type 9, which is the ending ReadProperties
    // accepts.
    bytes_.append("\0\0", 2);
    bytes_.push_back(static_cast<char>(kObjectEnd));
}

}  // namespace flvgrab::flv
