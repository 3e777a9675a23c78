// The test images built from pe/*.c, a small editor of PE headers for hostile variants of them,
// and probes of the process's address space.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

namespace flvgrab::test {

enum class Arch { X64, I386 };

// True when the cross-compiler for this machine was found when the build was configured.
bool HaveImages(Arch arch);

// The bytes of pe/<name>.dll built for `arch`; empty (and the test failed) when it is missing.
std::string TestImage(Arch arch, const std::string& name);

#define SKIP_WITHOUT_IMAGES(arch)           \
    if (!::flvgrab::test::HaveImages(arch)) \
    GTEST_SKIP() << "the MinGW cross-compiler for this machine is not installed"

// Offsets of a PE file's header fields, to read and patch them.
class PeEdit {
  public:
    explicit PeEdit(std::string bytes);

    std::string& bytes() { return bytes_; }
    bool plus() const { return plus_; }

    template <class T>
    T get(std::uint64_t offset) const {
        T value{};
        if (offset + sizeof(T) <= bytes_.size())
            std::memcpy(&value, bytes_.data() + offset, sizeof(T));
        return value;
    }
    template <class T>
    void put(std::uint64_t offset, T value) {
        ASSERT_LE(offset + sizeof(T), bytes_.size());
        std::memcpy(bytes_.data() + offset, &value, sizeof(T));
    }

    std::uint64_t nt() const { return nt_; }
    std::uint64_t fileHeader() const { return nt_ + 4; }
    std::uint64_t optional() const { return nt_ + 24; }
    std::uint64_t entryPointField() const { return optional() + 16; }
    std::uint64_t imageBaseField() const { return optional() + (plus_ ? 24 : 28); }
    std::uint64_t sizeOfUninitializedDataField() const { return optional() + 12; }
    std::uint64_t sizeOfImageField() const { return optional() + 56; }
    std::uint64_t sizeOfHeadersField() const { return optional() + 60; }
    // Offset of data directory `index` (its RVA; the size follows).
    std::uint64_t directory(int index) const { return optional() + (plus_ ? 112 : 96) + 8 * index; }

    std::uint64_t imageBase() const;
    std::uint16_t sectionCount() const { return get<std::uint16_t>(fileHeader() + 2); }
    std::uint64_t sectionTable() const;

    // Offset of the header of the section of this name; fails the test when there is none.
    std::uint64_t section(std::string_view name) const;
    static constexpr std::uint64_t kVirtualSize = 8;
    static constexpr std::uint64_t kVirtualAddress = 12;
    static constexpr std::uint64_t kSizeOfRawData = 16;
    static constexpr std::uint64_t kPointerToRawData = 20;
    static constexpr std::uint64_t kCharacteristics = 36;
    std::uint32_t sectionField(std::string_view name, std::uint64_t field) const {
        return get<std::uint32_t>(section(name) + field);
    }

    // The file offset at which an RVA's byte lies in the file; 0 when no section holds it.
    std::uint64_t fileOffset(std::uint64_t rva) const;

    // File offsets of every entry of every import lookup table.
    std::vector<std::uint64_t> importLookupEntries() const;

  private:
    std::string bytes_;
    std::uint64_t nt_ = 0;
    bool plus_ = false;
};

// True when nothing is mapped at [address, address + length).
bool RangeFree(std::uint64_t address, std::size_t length);

// Holds one page at an address for as long as it lives, so that nothing else can map there.
class Occupy {
  public:
    explicit Occupy(std::uint64_t address);
    ~Occupy();
    Occupy(const Occupy&) = delete;
    Occupy& operator=(const Occupy&) = delete;
    bool held() const { return held_; }

  private:
    void* address_;
    bool held_ = false;
};

// The permissions of the mapping that holds `address`, as /proc/self/maps shows them ("r-xp").
std::string MappingPermissions(const void* address);

// Resident memory of the process in bytes.
std::size_t ResidentBytes();

}  // namespace flvgrab::test
