// A fresh folder for one test, removed with everything in it when the test ends.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace flvgrab::test {

class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  private:
    std::filesystem::path path_;
};

// Whole file as bytes; empty when it cannot be read.
std::string ReadFileBytes(const std::filesystem::path& file);
void WriteFileBytes(const std::filesystem::path& file, const std::string& bytes);

// The names in a folder, sorted; empty when it cannot be read.
std::vector<std::string> NamesIn(const std::filesystem::path& folder);
// The same without partial work ("NAME.part", "NAME.part.ctrl") and videos' records: the names
// that look finished.
std::vector<std::string> FinishedNamesIn(const std::filesystem::path& folder);

}  // namespace flvgrab::test
