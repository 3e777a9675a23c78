// The parts of AMF0 that FLV script tags use: reading the scalar entries of an onMetaData
// object, and writing the onMetaData that the joiner builds.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace flvgrab::flv {

// The scalar top-level entries of a script tag's value: numbers, booleans and strings.
struct ScriptData {
    std::string name;  // e.g. "onMetaData"
    std::map<std::string, double> numbers;
    std::map<std::string, bool> booleans;
    std::map<std::string, std::string> strings;

    std::optional<double> Number(const std::string& key) const;
};

// The name of a script tag (its first AMF0 string), or nullopt when the data does not start
// with one.
std::optional<std::string> ScriptName(std::string_view data);

// Reads a whole script tag: the name, then an ECMA array or object whose scalar entries are
// kept (nested values are walked over). Nullopt when the data is not well-formed AMF0.
std::optional<ScriptData> ReadScriptData(std::string_view data);

// Appends AMF0 values to a byte string.
class Amf0Writer {
  public:
    void String(std::string_view value);  // type 2 (short string)
    void Number(double value);
    void Boolean(bool value);
    void EcmaArrayStart(std::uint32_t count);
    void ObjectStart();
    void StrictArrayStart(std::uint32_t count);
    void Key(std::string_view key);  // a property name inside an object or ECMA array
    void ObjectEnd();                // closes an object or ECMA array

    const std::string& Bytes() const { return bytes_; }
    std::string& Bytes() { return bytes_; }

  private:
    std::string bytes_;
};

// Bytes taken by Number(), String(s) and Key(s).
constexpr std::size_t kAmfNumberSize = 9;
constexpr std::size_t AmfStringSize(std::size_t length) {
    return 3 + length;
}
constexpr std::size_t AmfKeySize(std::size_t length) {
    return 2 + length;
}

}  // namespace flvgrab::flv
