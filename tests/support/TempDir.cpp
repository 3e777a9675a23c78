/*
 * Makes a folder with a unique name under the system temporary directory and removes it, with
 * everything in it, when the object goes away, ignoring any error. The helpers read and write
 * whole files in binary mode, list a folder's names in sorted order, and drop names that contain
 * ".part" or ".flvgrab-video" to leave the finished ones.
 */
#include "support/TempDir.h"

#include <algorithm>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

namespace flvgrab::test {

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "flvgrab-test-XXXXXX").string();
    // mkdtemp replaces the six X characters inside the buffer itself, so afterwards pattern holds
    // the path of the folder it created.
    if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::string ReadFileBytes(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteFileBytes(const std::filesystem::path& file, const std::string& bytes) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::string> NamesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    std::error_code error;
    // The error_code overload does not throw: an unreadable folder sets error and gives an empty
    // list.
    for (const auto& entry : std::filesystem::directory_iterator(folder, error))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> FinishedNamesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (std::string& name : NamesIn(folder)) {
        // These are substring tests, so "a.flv.part" and "a.flv.part.ctrl" are both left out.
        if (name.find(".part") == std::string::npos &&
            name.find(".flvgrab-video") == std::string::npos)
            names.push_back(std::move(name));
    }
    return names;
}

}  // namespace flvgrab::test
