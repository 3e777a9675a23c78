/*
 * Reads the built test DLLs, reads and patches PE header fields in place through PeEdit, and
 * probes the process's address space through mmap and /proc. PeEdit derives every field offset
 * from two values read once at construction: the NT header offset stored at 0x3c, and whether the
 * optional header's magic is 0x20b. An edit that changes either of them therefore needs a new
 * PeEdit built over the same bytes. RangeFree and Occupy both rely on MAP_FIXED_NOREPLACE refusing
 * an address that is already in use.
 */
#include "PeFixture.h"

#include "support/TempDir.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

namespace flvgrab::test {

bool HaveImages(Arch arch) {
    return arch == Arch::X64 ? FLVGRAB_SKIN_PE_x64 : FLVGRAB_SKIN_PE_i386;
}

std::string TestImage(Arch arch, const std::string& name) {
    const std::string path =
        std::string(FLVGRAB_SKIN_PE_DIR) + (arch == Arch::X64 ? "/x64/" : "/i386/") + name + ".dll";
    // The bytes are returned even when empty, so the caller goes on with an empty image after the
    // expectation has recorded the failure.
    std::string bytes = ReadFileBytes(path);
    EXPECT_FALSE(bytes.empty()) << "test image missing: " << path;
    return bytes;
}

PeEdit::PeEdit(std::string bytes) : bytes_(std::move(bytes)) {
    // e_lfanew sits at 0x3c. get yields 0 when the file is too short, so a tiny input gives
    // offsets near the start instead of a read past the end.
    nt_ = get<std::uint32_t>(0x3c);
    // Decided once here, so imageBaseField, directory and the lookup-entry width all follow the
    // magic as it was when the editor was built.
    plus_ = get<std::uint16_t>(optional()) == 0x20b;
}

std::uint64_t PeEdit::imageBase() const {
    return plus_ ? get<std::uint64_t>(imageBaseField()) : get<std::uint32_t>(imageBaseField());
}

std::uint64_t PeEdit::sectionTable() const {
    // SizeOfOptionalHeader at file header + 16 places the section table, so patching that size
    // moves where every section lookup reads.
    return optional() + get<std::uint16_t>(fileHeader() + 16);
}

std::uint64_t PeEdit::section(std::string_view name) const {
    for (std::uint16_t i = 0; i < sectionCount(); ++i) {
        // Each section header is 40 bytes.
        const std::uint64_t header = sectionTable() + 40 * i;
        std::string_view stored(bytes_.data() + header, 8);
        // A name is 8 bytes, NUL-padded only when shorter; for a full 8-character name find
        // returns npos, which substr takes as the whole view.
        stored = stored.substr(0, stored.find('\0'));
        if (stored == name) return header;
    }
    // Returns 0 after recording the failure, so the test keeps running instead of stopping here.
    ADD_FAILURE() << "no section " << name;
    return 0;
}

std::uint64_t PeEdit::fileOffset(std::uint64_t rva) const {
    for (std::uint16_t i = 0; i < sectionCount(); ++i) {
        const std::uint64_t header = sectionTable() + 40 * i;
        const std::uint64_t va = get<std::uint32_t>(header + kVirtualAddress);
        const std::uint64_t raw = get<std::uint32_t>(header + kSizeOfRawData);
        // Only the raw extent counts, so an RVA in a section's zero-filled tail past SizeOfRawData
        // maps to 0. Example: va 0x1000, raw 0x200, pointer 0x400, rva 0x1010 gives 0x410.
        if (rva >= va && rva < va + raw)
            return get<std::uint32_t>(header + kPointerToRawData) + (rva - va);
    }
    return 0;
}

std::vector<std::uint64_t> PeEdit::importLookupEntries() const {
    std::vector<std::uint64_t> entries;
    const std::uint64_t width = plus_ ? 8 : 4;
    // Directory 1 holds the import descriptors, 20 bytes each; the walk stops at one whose name
    // RVA at +12 is zero, or when the table maps to no section.
    for (std::uint64_t d = fileOffset(get<std::uint32_t>(directory(1)));
         d != 0 && get<std::uint32_t>(d + 12) != 0; d += 20) {
        // A descriptor's first field is its lookup table RVA; entries are 8 bytes wide in PE32+
        // and 4 in PE32, and a zero entry ends the table.
        for (std::uint64_t e = fileOffset(get<std::uint32_t>(d)); e != 0; e += width) {
            if (plus_ ? get<std::uint64_t>(e) == 0 : get<std::uint32_t>(e) == 0) break;
            entries.push_back(e);
        }
    }
    return entries;
}

bool RangeFree(std::uint64_t address, std::size_t length) {
    void* want = reinterpret_cast<void*>(address);
    // MAP_FIXED_NOREPLACE fails rather than replace an existing mapping; a kernel that ignores the
    // flag treats the address as a hint, hence the comparison below.
    void* got =
        mmap(want, length, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (got == MAP_FAILED) return false;
    // The probe is always released, so a free range stays free for the caller.
    munmap(got, length);
    return got == want;
}

Occupy::Occupy(std::uint64_t address) : address_(reinterpret_cast<void*>(address)) {
    void* got =
        mmap(address_, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (got == address_) {
        held_ = true;
    } else if (got != MAP_FAILED) {
        munmap(got, 4096);
    }
}

Occupy::~Occupy() {
    // Unmaps only the page this object actually obtained.
    if (held_) munmap(address_, 4096);
}

std::string MappingPermissions(const void* address) {
    const auto a = reinterpret_cast<std::uintptr_t>(address);
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        unsigned long start = 0, end = 0;
        // %4s plus its terminator fills the five bytes. The first line whose range holds the
        // address wins, and the result is empty when no line does.
        char perms[5] = {};
        if (std::sscanf(line.c_str(), "%lx-%lx %4s", &start, &end, perms) == 3 && a >= start &&
            a < end)
            return perms;
    }
    return "";
}

std::size_t ResidentBytes() {
    std::ifstream statm("/proc/self/statm");
    std::size_t size = 0, resident = 0;
    // statm's second field is the resident page count; a failed read leaves it at 0.
    statm >> size >> resident;
    return resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace flvgrab::test
