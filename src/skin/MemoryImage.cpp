/*
 * Loads a Windows PE image from a byte buffer into this process's address space and looks up its
 * exports by name. ReadLayout checks the headers against the file; Load then reserves address
 * space, makes it all read-write, copies headers and sections, applies base relocations, fills the
 * import address table through an ImportResolver, sets each section's page protection and, for an
 * AMD64 PE32+ image on an x86-64 host, calls the entry point. One access byte per page in
 * pageAccess_ records readability, execution and whether the loader wrote the page, and readable()
 * and FindMemoryExport consult it so later reads avoid protected pages. FreeMemoryImage undoes a
 * load: detach call, libraries handed back, mapping removed.
 */
#include "skin/MemoryImage.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <optional>

namespace flvgrab {
namespace {

// Values fixed by the PE format; runsOnHost() accepts only the AMD64 machine with the PE32+ magic.
constexpr std::uint16_t kMachineAmd64 = 0x8664;
constexpr std::uint16_t kMagicPe32 = 0x10b;
constexpr std::uint16_t kMagicPe32Plus = 0x20b;

// Record sizes fixed by the PE format: a section header, an import descriptor and the export
// directory.
constexpr std::uint64_t kSectionHeaderSize = 40;
constexpr std::uint64_t kImportDescriptorSize = 20;
constexpr std::uint64_t kExportDirectorySize = 40;

// Section characteristics bits; Protection turns the last three into mmap protections and
// protectSections decommits discardable sections.
constexpr std::uint32_t kSectionInitializedData = 0x00000040;
constexpr std::uint32_t kSectionUninitializedData = 0x00000080;
constexpr std::uint32_t kSectionDiscardable = 0x02000000;
constexpr std::uint32_t kSectionExecute = 0x20000000;
constexpr std::uint32_t kSectionRead = 0x40000000;
constexpr std::uint32_t kSectionWrite = 0x80000000;

// Base relocation types, held in the top 4 bits of each 16-bit entry; relocate applies only these
// two and passes over the rest.
constexpr unsigned kRelocHighLow = 3;
constexpr unsigned kRelocDir64 = 10;

// Reason codes passed as the entry point's second argument.
constexpr std::uint32_t kProcessDetach = 0;
constexpr std::uint32_t kProcessAttach = 1;

// Upper bound for a PE32 image and for any address written into its 32-bit import slots.
constexpr std::uint64_t k4GiB = std::uint64_t{1} << 32;

// Queried once and cached; every page computation in the loader and in readable() uses this size.
std::size_t PageSize() {
    static const std::size_t size = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
    return size;
}

// Page access kept per page, so that reading an image after load never touches a page that was
// protected against reading or decommitted. A page the loader never wrote holds only zeros, so
// walks over tables skip such pages whole: their work follows the bytes the image really has,
// not the sizes its headers claim.
constexpr std::uint8_t kPageRead = 1;
// Lets callEntryPoint refuse an entry point that lies on a page without execute access.
constexpr std::uint8_t kPageExecute = 2;
// Set only by the loader's own writes, never by code of the image.
constexpr std::uint8_t kPageWritten = 4;

// A page counts as zero when it is readable but was never written by the loader; a decommitted
// page has no read bit and so never counts. Outside the image the answer is false.
bool ZeroPage(const std::vector<std::uint8_t>& access, std::size_t sizeOfImage, std::uint64_t rva) {
    return rva < sizeOfImage &&
           (access[rva / PageSize()] & (kPageRead | kPageWritten)) == kPageRead;
}

template <class T>
bool ReadFile(std::string_view file, std::uint64_t offset, T& value) {
    // Testing offset first keeps the subtraction from wrapping: offset 10 in an 8-byte file fails
    // at once.
    if (offset > file.size() || file.size() - offset < sizeof(T)) return false;
    std::memcpy(&value, file.data() + offset, sizeof(T));
    return true;
}

struct DataDirectory {
    std::uint32_t rva = 0;
    std::uint32_t size = 0;
    // A directory with either field zero is treated as absent, so its tables are never read.
    bool empty() const { return rva == 0 || size == 0; }
};

// Fields read from the 40-byte section header at offsets 12, 16, 20 and 36.
struct Section {
    std::uint64_t headerOffset = 0;  // of the section header, inside the headers
    std::uint32_t virtualAddress = 0;
    std::uint32_t sizeOfRawData = 0;
    std::uint32_t pointerToRawData = 0;
    std::uint32_t characteristics = 0;
};

// What the loader takes from the headers, every field already checked against the file.
struct Layout {
    // File offsets of the NT header and of the optional header; both are reused to find fields in
    // the copied headers.
    std::uint64_t ntOffset = 0;
    std::uint64_t optionalOffset = 0;
    std::uint16_t machine = 0;
    bool pe32Plus = false;
    std::uint32_t entryPoint = 0;
    std::uint64_t imageBase = 0;
    std::uint32_t sectionAlignment = 0;
    std::uint32_t sizeOfImage = 0;
    std::uint32_t sizeOfHeaders = 0;
    std::uint32_t sizeOfInitializedData = 0;
    std::uint32_t sizeOfUninitializedData = 0;
    DataDirectory exports, imports, relocations;
    std::vector<Section> sections;
};

// Returns nullopt unless the signatures, file header, optional header, section table and every
// section's raw data lie inside the file and every section fits inside SizeOfImage.
std::optional<Layout> ReadLayout(std::string_view file) {
    Layout layout;
    std::uint16_t dosMagic = 0;
    std::uint32_t lfanew = 0;
    if (!ReadFile(file, 0, dosMagic) || dosMagic != 0x5a4d) return std::nullopt;  // "MZ"
    if (!ReadFile(file, 0x3c, lfanew)) return std::nullopt;
    std::uint32_t signature = 0;
    // lfanew is used as written; ReadFile rejects it when it points past the file.
    if (!ReadFile(file, lfanew, signature) || signature != 0x00004550) return std::nullopt;
    layout.ntOffset = lfanew;

    // The file header follows the 4-byte signature: machine at +0, section count at +2, optional
    // header size at +16.
    const std::uint64_t fileHeader = std::uint64_t{lfanew} + 4;
    std::uint16_t sectionCount = 0, optionalSize = 0;
    if (!ReadFile(file, fileHeader, layout.machine) ||
        !ReadFile(file, fileHeader + 2, sectionCount) ||
        !ReadFile(file, fileHeader + 16, optionalSize))
        return std::nullopt;

    const std::uint64_t optional = fileHeader + 20;
    layout.optionalOffset = optional;
    // From here the whole optional header lies inside the file.
    if (optional + optionalSize > file.size()) return std::nullopt;
    std::uint16_t magic = 0;
    if (optionalSize < 2 || !ReadFile(file, optional, magic)) return std::nullopt;
    if (magic != kMagicPe32 && magic != kMagicPe32Plus) return std::nullopt;
    layout.pe32Plus = magic == kMagicPe32Plus;

    // Every field up to the data directories must lie inside the optional header.
    const std::uint64_t directoriesOffset = layout.pe32Plus ? 112 : 96;
    // Data directories start at 96 in PE32 and 112 in PE32+, with NumberOfRvaAndSizes in the 4
    // bytes before them.
    if (optionalSize < directoriesOffset) return std::nullopt;
    std::uint32_t directoryCount = 0;
    if (layout.pe32Plus) {
        // ImageBase is 8 bytes at +24 in PE32+ but 4 bytes at +28 in PE32.
        ReadFile(file, optional + 24, layout.imageBase);
    } else {
        std::uint32_t base32 = 0;
        ReadFile(file, optional + 28, base32);
        layout.imageBase = base32;
    }
    // Each offset here lies below directoriesOffset, inside the optional header that was checked
    // against the file, so none of these reads can fail.
    ReadFile(file, optional + 8, layout.sizeOfInitializedData);
    ReadFile(file, optional + 12, layout.sizeOfUninitializedData);
    ReadFile(file, optional + 16, layout.entryPoint);
    ReadFile(file, optional + 32, layout.sectionAlignment);
    ReadFile(file, optional + 56, layout.sizeOfImage);
    ReadFile(file, optional + 60, layout.sizeOfHeaders);
    ReadFile(file, optional + directoriesOffset - 4, directoryCount);

    // A directory counts only when both NumberOfRvaAndSizes and the optional header hold it.
    const std::uint64_t present =
        std::min<std::uint64_t>(directoryCount, (optionalSize - directoriesOffset) / 8);
    // A directory past the present count stays zero and therefore empty.
    auto directory = [&](unsigned index) {
        DataDirectory dir;
        if (index < present) {
            ReadFile(file, optional + directoriesOffset + 8 * index, dir.rva);
            ReadFile(file, optional + directoriesOffset + 8 * index + 4, dir.size);
        }
        return dir;
    };
    // Indexes 0, 1 and 5 are the export, import and base relocation directories.
    layout.exports = directory(0);
    layout.imports = directory(1);
    layout.relocations = directory(5);

    // The headers copied into the image must hold the section table (the loader writes into it)
    // and must themselves lie in the file and in the image.
    const std::uint64_t sectionTable = optional + optionalSize;
    // At most 65535 sections of 40 bytes, so this sum cannot overflow 64 bits.
    const std::uint64_t sectionTableEnd = sectionTable + kSectionHeaderSize * sectionCount;
    if (layout.sizeOfImage == 0) return std::nullopt;
    // Checking sizeOfHeaders against the file here is what lets copyHeaders copy that many bytes
    // without further tests.
    if (layout.sizeOfHeaders > file.size() || layout.sizeOfHeaders > layout.sizeOfImage ||
        sectionTableEnd > layout.sizeOfHeaders)
        return std::nullopt;

    // Every section header lies below sectionTableEnd, already inside the file, so its reads
    // succeed.
    layout.sections.resize(sectionCount);
    for (std::uint16_t i = 0; i < sectionCount; ++i) {
        Section& s = layout.sections[i];
        s.headerOffset = sectionTable + kSectionHeaderSize * i;
        ReadFile(file, s.headerOffset + 12, s.virtualAddress);
        ReadFile(file, s.headerOffset + 16, s.sizeOfRawData);
        ReadFile(file, s.headerOffset + 20, s.pointerToRawData);
        ReadFile(file, s.headerOffset + 36, s.characteristics);
        const std::uint64_t va = s.virtualAddress;
        if (s.sizeOfRawData != 0) {
            // Raw data must lie in the file and, placed at its virtual address, inside the image;
            // both sums are taken in 64 bits.
            if (std::uint64_t{s.pointerToRawData} + s.sizeOfRawData > file.size())
                return std::nullopt;
            if (va + s.sizeOfRawData > layout.sizeOfImage) return std::nullopt;
        } else if (layout.sectionAlignment != 0) {
            // A section without raw data gets one sectionAlignment of zeros at its address, so
            // that span must fit; with alignment zero nothing is written for it.
            if (va + layout.sectionAlignment > layout.sizeOfImage) return std::nullopt;
        }
    }
    return layout;
}

// A section marked only writable becomes PROT_READ | PROT_WRITE; one with none of the three bits
// becomes PROT_NONE.
int Protection(std::uint32_t characteristics) {
    const bool execute = characteristics & kSectionExecute;
    const bool read = characteristics & kSectionRead;
    const bool write = characteristics & kSectionWrite;
    // Write-copy has no counterpart: a private mapping is copy-on-write anyway, and readable.
    int prot = PROT_NONE;
    if (execute) prot |= PROT_EXEC;
    if (read || write) prot |= PROT_READ;
    if (write) prot |= PROT_WRITE;
    return prot;
}

// Offset of the first non-zero byte in [from, to) of `base`, or `to`.
std::uint64_t FirstNonZero(const std::uint8_t* base, std::uint64_t from, std::uint64_t to) {
    // Bytes are tested singly up to an 8-aligned offset, then 8 at a time, then singly to find the
    // exact byte; e.g. from 3 to 40 with byte 21 set: bytes 3–7 singly, words at 8 and 16, and the
    // word at 16 stops the scan, which ends at 21.
    while (from < to && from % 8 != 0) {
        if (base[from] != 0) return from;
        ++from;
    }
    for (; from + 8 <= to; from += 8) {
        std::uint64_t word;
        std::memcpy(&word, base + from, sizeof word);
        if (word != 0) break;
    }
    while (from < to && base[from] == 0) ++from;
    return from;
}

// Reserves `length` bytes of address space: at `preferred` when it is free, otherwise where
// the system chooses. A PE32 image must end below 4 GiB, or its 32-bit addresses cannot reach it.
void* Reserve(std::uint64_t preferred, std::size_t length, bool below4GiB) {
    // PROT_NONE with MAP_NORESERVE commits no memory until commit() changes the protection.
    const int flags = MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE;
    const std::uint64_t limit = below4GiB ? k4GiB : ~std::uint64_t{0};
    // The preferred address is tried only when it is page-aligned and the whole range ends at or
    // below the limit.
    if (preferred != 0 && preferred % PageSize() == 0 && preferred <= limit - length) {
        void* want = reinterpret_cast<void*>(static_cast<std::uintptr_t>(preferred));
        // MAP_FIXED_NOREPLACE fails rather than replace a mapping already in the range.
        void* got = mmap(want, length, PROT_NONE, flags | MAP_FIXED_NOREPLACE, -1, 0);
        if (got == want) return got;
        if (got != MAP_FAILED) munmap(got, length);  // a kernel that took the address as a hint
    }
    // MAP_32BIT asks for low memory on x86-64; the result is still checked against the limit
    // below.
    void* got = mmap(nullptr, length, PROT_NONE, flags | (below4GiB ? MAP_32BIT : 0), -1, 0);
    if (got == MAP_FAILED) return nullptr;
    // Any placement whose end would pass the limit is given back, so a PE32 image lies below 4 GiB
    // or is not loaded.
    if (reinterpret_cast<std::uintptr_t>(got) > limit - length) {
        munmap(got, length);
        return nullptr;
    }
    return got;
}

// Zeroes a range of the image; whole pages are given back instead of being touched, so a huge
// section without data costs nothing.
void ZeroRange(std::uint8_t* p, std::size_t length) {
    // With 4096-byte pages, p at 0x10100 and length 0x5000 give alignedStart 0x11000 and
    // alignedEnd 0x15000: 0xF00 bytes before and 0x100 after are cleared, and the four pages
    // between are dropped.
    const std::size_t page = PageSize();
    const std::uintptr_t start = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t alignedStart = (start + page - 1) / page * page;
    const std::uintptr_t alignedEnd = (start + length) / page * page;
    if (length < 4 * page || alignedEnd <= alignedStart) {
        std::memset(p, 0, length);
        return;
    }
    std::memset(p, 0, alignedStart - start);
    std::memset(reinterpret_cast<void*>(alignedEnd), 0, start + length - alignedEnd);
    // MADV_DONTNEED on a private anonymous mapping makes the pages read back as zeros; if it
    // fails, they are cleared by hand.
    if (madvise(reinterpret_cast<void*>(alignedStart), alignedEnd - alignedStart, MADV_DONTNEED) !=
        0)
        std::memset(reinterpret_cast<void*>(alignedStart), 0, alignedEnd - alignedStart);
}

}  // namespace

struct MemoryImageLoader {
    MemoryImage& image;
    const Layout& layout;

    // Written as a subtraction so that a large rva cannot wrap; page access is not checked,
    // because every page is read-write while loading.
    bool inside(std::uint64_t rva, std::uint64_t length) const {
        return rva <= image.sizeOfImage_ && image.sizeOfImage_ - rva >= length;
    }

    template <class T>
    bool read(std::uint64_t rva, T& value) const {
        if (!inside(rva, sizeof(T))) return false;
        std::memcpy(&value, image.base_ + rva, sizeof(T));
        return true;
    }

    // Every write through here marks its pages as written, which the zero-page shortcuts rely on.
    template <class T>
    bool write(std::uint64_t rva, T value) const {
        if (!inside(rva, sizeof(T))) return false;
        std::memcpy(image.base_ + rva, &value, sizeof(T));
        written(rva, sizeof(T));
        return true;
    }

    void written(std::uint64_t rva, std::uint64_t length) const {
        if (length == 0) return;
        // With 4096-byte pages, rva 4000 and length 200 mark pages 0 and 1.
        for (std::uint64_t p = rva / PageSize(); p <= (rva + length - 1) / PageSize(); ++p)
            image.pageAccess_[p] |= kPageWritten;
    }

    // True when the bytes [rva, rva + length) lie on pages never written: they are zeros.
    bool zeros(std::uint64_t rva, std::uint64_t length) const {
        // Only the pages of the first and last byte are tested, which covers every page for a
        // 2-byte range.
        return ZeroPage(image.pageAccess_, image.sizeOfImage_, rva) &&
               ZeroPage(image.pageAccess_, image.sizeOfImage_, rva + length - 1);
    }

    // A zero-terminated name inside the image (every page is readable while loading).
    std::optional<std::string_view> name(std::uint64_t rva) const {
        // The terminator search is bounded by the image's end, so an unterminated name fails
        // instead of reading past the mapping.
        if (rva >= image.sizeOfImage_) return std::nullopt;
        const char* start = reinterpret_cast<const char*>(image.base_ + rva);
        const void* end = std::memchr(start, 0, image.sizeOfImage_ - rva);
        if (!end) return std::nullopt;
        return std::string_view(start, static_cast<const char*>(end) - start);
    }

    // After this every page reads as zeros, which marking it kPageRead without kPageWritten
    // records.
    bool commit() const {
        if (mprotect(image.base_, image.mappedSize_, PROT_READ | PROT_WRITE) != 0) return false;
        std::fill(image.pageAccess_.begin(), image.pageAccess_.end(),
                  kPageRead);  // nothing written
        return true;
    }

    void copyHeaders(std::string_view file) const {
        std::memcpy(image.base_, file.data(), layout.sizeOfHeaders);
        written(0, layout.sizeOfHeaders);
        // headers_ points at the NT header inside the copy.
        image.headers_ = image.base_ + layout.ntOffset;
        // The copied ImageBase field is set to where the image really lies; a PE32 image is below
        // 4 GiB, so 32 bits hold its address.
        const auto actual = reinterpret_cast<std::uintptr_t>(image.base_);
        if (layout.pe32Plus)
            write(layout.optionalOffset + 24, std::uint64_t{actual});
        else
            write(layout.optionalOffset + 28, static_cast<std::uint32_t>(actual));
    }

    // Must follow copyHeaders, since it patches the copied section table.
    void mapSections(std::string_view file) const {
        for (const Section& s : layout.sections) {
            std::uint8_t* dest = image.base_ + s.virtualAddress;
            if (s.sizeOfRawData != 0) {
                std::memcpy(dest, file.data() + s.pointerToRawData, s.sizeOfRawData);
                written(s.virtualAddress, s.sizeOfRawData);
            } else if (layout.sectionAlignment != 0) {
                // The range is already zero after commit(); ZeroRange clears it without marking it
                // written, so its pages keep counting as zero.
                ZeroRange(dest, layout.sectionAlignment);
            } else {
                continue;
            }
            // The field holds 32 bits: a PE32+ image keeps the low half of the address.
            write(s.headerOffset + 8,
                  static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(dest)));
        }
    }

    bool relocate() const {
        // The difference wraps modulo 2^64, so adding it moves a stored address correctly whether
        // the image went up or down.
        const std::uint64_t delta =
            reinterpret_cast<std::uintptr_t>(image.base_) - layout.imageBase;
        const DataDirectory& dir = layout.relocations;
        // At the preferred base, or without a relocation directory, nothing needs patching.
        if (delta == 0 || dir.empty()) return true;
        // Blocks are read within the directory's own size: past it lies other data.
        for (std::uint64_t pos = 0; pos + 8 <= dir.size;) {
            // Each block holds a 4-byte page RVA, a 4-byte size that counts this 8-byte head, then
            // 2-byte entries.
            const std::uint64_t block = std::uint64_t{dir.rva} + pos;
            std::uint32_t page = 0, blockSize = 0;
            if (!read(block, page) || !read(block + 4, blockSize)) return false;
            // A zero page RVA ends the walk.
            if (page == 0) break;
            // A block must hold its head and stay within the directory, so pos always grows and
            // stays bounded.
            if (blockSize < 8 || blockSize > dir.size - pos) return false;
            // blockSize 12 gives two entries; an odd trailing byte is ignored.
            const std::uint64_t count = (blockSize - 8) / 2;
            for (std::uint64_t i = 0; i < count; ++i) {
                const std::uint64_t at = block + 8 + 2 * i;
                if (zeros(at, 2)) {
                    // Padding entries up to the next written page: go to the first entry that
                    // reaches past this page.
                    const std::uint64_t next = ((at + 1) / PageSize() + 1) * PageSize();
                    // With 4096-byte pages and block + 8 at 0x2008, an entry at 0x2FF0 on an
                    // unwritten page gives next 0x3000 and i 0x7FB, so the loop's ++i lands on the
                    // entry at 0x3000.
                    i = (next - 1 - (block + 8) + 1) / 2 - 1;
                    continue;
                }
                std::uint16_t entry = 0;
                if (!read(at, entry)) return false;
                // 0x3010, for example, is a HIGHLOW entry patching page + 0x10.
                const unsigned type = entry >> 12;
                const std::uint64_t target = std::uint64_t{page} + (entry & 0xfff);
                if (type == kRelocHighLow) {
                    std::uint32_t value = 0;
                    // A target outside the image fails the load; HIGHLOW adds only the low 32 bits
                    // of delta.
                    if (!read(target, value)) return false;
                    write(target, static_cast<std::uint32_t>(value + delta));
                } else if (type == kRelocDir64 && layout.pe32Plus) {
                    std::uint64_t value = 0;
                    if (!read(target, value)) return false;
                    write(target, value + delta);
                }
            }
            pos += blockSize;
        }
        return true;
    }

    // One lookup or address table entry: 4 bytes in PE32, 8 in PE32+.
    bool readThunk(std::uint64_t rva, std::uint64_t& value) const {
        // A PE32 entry is widened so callers handle both formats with one 64-bit value.
        if (layout.pe32Plus) return read(rva, value);
        std::uint32_t value32 = 0;
        if (!read(rva, value32)) return false;
        value = value32;
        return true;
    }

    bool resolveImports(const ImportResolver& resolver) const {
        const DataDirectory& dir = layout.imports;
        if (dir.empty()) return true;
        // The ordinal flag is the top bit of an entry: bit 31 in PE32, bit 63 in PE32+.
        const std::uint64_t width = layout.pe32Plus ? 8 : 4;
        const std::uint64_t ordinalFlag = std::uint64_t{1} << (8 * width - 1);
        for (std::uint64_t descriptor = dir.rva;; descriptor += kImportDescriptorSize) {
            std::uint32_t lookupTable = 0, nameRva = 0, addressTable = 0;
            // The descriptor list ends at a zero name RVA or at the image's end.
            if (!inside(descriptor, kImportDescriptorSize)) break;
            // Once the descriptor lies inside the image, these reads at offsets 0, 12 and 16
            // cannot fail.
            read(descriptor, lookupTable);
            read(descriptor + 12, nameRva);
            read(descriptor + 16, addressTable);
            if (nameRva == 0) break;

            const auto library = name(nameRva);
            if (!library) return false;
            // Reserving first keeps the push_back after a successful loadLibrary from throwing, so
            // every handle obtained is recorded and later given back by FreeMemoryImage.
            image.libraries_.reserve(image.libraries_.size() + 1);
            // A resolver without loadLibrary, or one returning null, fails the load.
            void* handle = resolver.loadLibrary ? resolver.loadLibrary(*library) : nullptr;
            if (!handle) return false;
            image.libraries_.push_back(handle);

            // Without a lookup table the address table is read instead; each of its entries is
            // overwritten only after being read.
            const std::uint64_t lookup = lookupTable != 0 ? lookupTable : addressTable;
            for (std::uint64_t i = 0;; ++i) {
                std::uint64_t entry = 0;
                if (!readThunk(lookup + i * width, entry)) return false;
                // A zero entry ends this library's list.
                if (entry == 0) break;
                void* address = nullptr;
                if (entry & ordinalFlag) {
                    const auto ordinal = static_cast<std::uint16_t>(entry & 0xffff);
                    if (resolver.byOrdinal) address = resolver.byOrdinal(handle, ordinal);
                } else {
                    // A name entry is the RVA of a hint/name record.
                    const auto function = name(entry + 2);  // after the 2-byte hint
                    if (!function) return false;
                    if (resolver.byName) address = resolver.byName(handle, *function);
                }
                const auto value = reinterpret_cast<std::uintptr_t>(address);
                // An unresolved import fails the load, as does an address a PE32 slot cannot hold.
                if (value == 0 || (!layout.pe32Plus && value >= k4GiB)) return false;
                const std::uint64_t slot = std::uint64_t{addressTable} + i * width;
                const bool written = layout.pe32Plus
                                         ? write(slot, std::uint64_t{value})
                                         : write(slot, static_cast<std::uint32_t>(value));
                if (!written) return false;
            }
        }
        return true;
    }

    // Page-rounded [rva, rva + length), cut at the end of the mapping.
    bool pageRange(std::uint64_t rva, std::uint64_t length, std::uint64_t& first,
                   std::uint64_t& end) const {
        const std::size_t page = PageSize();
        // With 4096-byte pages, rva 0x1234 and length 0x100 give first 0x1000 and end 0x2000; an
        // empty range, or one starting past the mapping, gives false and is skipped.
        if (length == 0 || rva >= image.mappedSize_) return false;
        first = rva / page * page;
        const std::uint64_t last = std::min<std::uint64_t>(rva + length, image.mappedSize_);
        end = (last + page - 1) / page * page;
        return true;
    }

    // Sets the access of whole pages; `written` keeps what the pages hold.
    void markPages(std::uint64_t first, std::uint64_t end, std::uint8_t access,
                   bool keepWritten) const {
        const std::size_t page = PageSize();
        // With keepWritten the written bit survives, so zero-page tests still tell loader-written
        // pages apart.
        for (std::uint64_t p = first / page; p < end / page; ++p)
            image.pageAccess_[p] = static_cast<std::uint8_t>(
                access | (keepWritten ? image.pageAccess_[p] & kPageWritten : 0));
    }

    // Runs after the load's last write, since pages may lose PROT_WRITE here.
    bool protectSections() const {
        for (const Section& s : layout.sections) {
            std::uint64_t first = 0, end = 0;
            if (s.characteristics & kSectionDiscardable) {
                // Discardable sections without raw data are left as they are.
                if (!pageRange(s.virtualAddress, s.sizeOfRawData, first, end)) continue;
                // Decommit: fresh pages that cannot be touched, in place of the old ones.
                void* at = image.base_ + first;
                // MAP_FIXED swaps in fresh inaccessible pages, dropping their contents.
                if (mmap(at, end - first, PROT_NONE,
                         MAP_FIXED | MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0) != at)
                    return false;
                // Access 0: neither readable nor counted as zero, so readable() refuses these
                // pages.
                markPages(first, end, 0, false);
                continue;
            }
            std::uint64_t size = s.sizeOfRawData;
            // Without raw data, the optional header's total initialized or uninitialized data size
            // sizes the range instead; pageRange cuts it at the mapping's end.
            if (size == 0) {
                if (s.characteristics & kSectionInitializedData)
                    size = layout.sizeOfInitializedData;
                else if (s.characteristics & kSectionUninitializedData)
                    size = layout.sizeOfUninitializedData;
            }
            if (!pageRange(s.virtualAddress, size, first, end)) continue;
            const int prot = Protection(s.characteristics);
            if (mprotect(image.base_ + first, end - first, prot) != 0) return false;
            // The access byte follows the protection just set; write access is not recorded.
            markPages(first, end,
                      static_cast<std::uint8_t>(((prot & PROT_READ) ? kPageRead : 0) |
                                                ((prot & PROT_EXEC) ? kPageExecute : 0)),
                      true);
        }
        return true;
    }

    bool executable(std::uint64_t rva) const {
        return rva < image.sizeOfImage_ && (image.pageAccess_[rva / PageSize()] & kPageExecute);
    }

    bool callEntryPoint(const LoadOptions& options) const {
        // A skipped entry point leaves the load successful.
        if (layout.entryPoint == 0 || !options.callEntryPoint || !image.runsOnHost()) return true;
#if defined(__x86_64__)
        // The entry point must lie on a page that protectSections made executable.
        if (!executable(layout.entryPoint)) return false;
        const auto entry = reinterpret_cast<ImageEntryPoint>(image.base_ + layout.entryPoint);
        // Set before the call: the code may write pages the loader never touched, so unwritten
        // pages can no longer be taken as zero.
        image.codeMayHaveRun_ = true;
        // A zero result fails the load with initialized_ still false, so FreeMemoryImage sends no
        // detach.
        if (entry(image.base_, kProcessAttach, nullptr) == 0) return false;
        image.initialized_ = true;
        return true;
#else
        return false;
#endif
    }

    static MemoryImage* Load(std::string_view file, const ImportResolver& resolver,
                             const LoadOptions& options) {
        const auto layout = ReadLayout(file);
        if (!layout) return nullptr;
        const std::size_t page = PageSize();
        // sizeOfImage 0x3001 with 4096-byte pages rounds up to 0x4000.
        const std::size_t mappedSize = (std::size_t{layout->sizeOfImage} + page - 1) / page * page;
        void* base = Reserve(layout->imageBase, mappedSize, !layout->pe32Plus);
        if (!base) return nullptr;

        // Allocation failure unmaps the reservation, which nothing else owns yet.
        auto* image = new (std::nothrow) MemoryImage();
        if (!image) {
            munmap(base, mappedSize);
            return nullptr;
        }
        image->base_ = static_cast<std::uint8_t*>(base);
        image->mappedSize_ = mappedSize;
        image->sizeOfImage_ = layout->sizeOfImage;
        image->machine_ = layout->machine;
        image->pe32Plus_ = layout->pe32Plus;
        image->entryPoint_ = layout->entryPoint;
        image->exportRva_ = layout->exports.rva;
        image->exportSize_ = layout->exports.size;

        // From here every failure goes through FreeMemoryImage, which gives back the libraries
        // obtained so far and unmaps.
        MemoryImageLoader loader{*image, *layout};
        bool loaded = false;
        try {
            // Copying the resolver may throw, so it happens inside the try.
            image->resolver_ = resolver;  // kept to give the libraries back
            // One access byte per page.
            image->pageAccess_.assign(mappedSize / page, 0);
            if (loader.commit()) {
                loader.copyHeaders(file);
                loader.mapSections(file);
                // Relocations patch copied bytes, imports are written after relocation, protection
                // follows the last write and the entry point runs last; && stops at the first
                // failure.
                loaded = loader.relocate() && loader.resolveImports(resolver) &&
                         loader.protectSections() && loader.callEntryPoint(options);
            }
        } catch (...) {
            // Out of memory, or a resolver that threw: the load fails like any other.
            loaded = false;
        }
        if (!loaded) {
            FreeMemoryImage(image);
            return nullptr;
        }
        return image;
    }
};

MemoryImage* LoadMemoryImage(std::string_view image, const ImportResolver& resolver,
                             const LoadOptions& options) {
    return MemoryImageLoader::Load(image, resolver, options);
}

// Scans the name pointer table in order for an exact match, takes the parallel ordinal entry as an
// index into the function table and returns base plus that function RVA; any read of an unreadable
// page or outside the image gives null.
void* FindMemoryExport(const MemoryImage* image, std::string_view name) {
    if (!image || image->exportRva_ == 0 || image->exportSize_ == 0) return nullptr;
    const std::uint64_t dir = image->exportRva_;
    if (!image->readable(dir, kExportDirectorySize)) return nullptr;
    auto u32 = [&](std::uint64_t rva, std::uint32_t& value) {
        if (!image->readable(rva, sizeof value)) return false;
        std::memcpy(&value, image->base() + rva, sizeof value);
        return true;
    };
    std::uint32_t functionCount = 0, nameCount = 0, functions = 0, names = 0, ordinals = 0;
    // Fields at 20 to 36: function count, name count and the RVAs of the function, name and
    // ordinal tables; the 40 bytes were checked readable, so these reads succeed.
    u32(dir + 20, functionCount);
    u32(dir + 24, nameCount);
    u32(dir + 28, functions);
    u32(dir + 32, names);
    u32(dir + 36, ordinals);
    if (functionCount == 0 || nameCount == 0) return nullptr;

    // Equal means the same bytes followed by the terminating zero.
    auto equal = [&](std::uint32_t rva) {
        // name.size() + 1 bytes are needed so the terminator is compared too: "Foo" does not match
        // "FooBar".
        if (!image->readable(rva, name.size() + 1)) return false;
        const auto* candidate = reinterpret_cast<const char*>(image->base() + rva);
        return candidate[name.size()] == 0 && std::memcmp(candidate, name.data(), name.size()) == 0;
    };
    // Entries that are 0 all name whatever lies at RVA 0. When that is not the name, runs of them
    // are passed over at once: pages never written are skipped unread while no code of the image
    // can have run, other pages are scanned for their next non-zero byte.
    const bool skipZeros = !equal(0);
    const std::size_t page = PageSize();
    // The scan for non-zero bytes stops at the table's end or the image's end, whichever comes
    // first.
    const std::uint64_t tableEnd =
        std::min<std::uint64_t>(std::uint64_t{names} + 4 * std::uint64_t{nameCount}, image->size());
    for (std::uint64_t i = 0; i < nameCount; ++i) {
        const std::uint64_t at = std::uint64_t{names} + 4 * i;
        if (skipZeros) {
            std::uint64_t nonZero = at;
            // An unreadable page stops the scan; the entry read there then fails and the search
            // returns null.
            while (nonZero < tableEnd && image->readable(nonZero, 1)) {
                const std::uint64_t pageEnd = std::min((nonZero / page + 1) * page, tableEnd);
                // Unwritten pages are known to be zero only while no image code can have run;
                // afterwards every page is scanned.
                if (!image->codeMayHaveRun_ &&
                    ZeroPage(image->pageAccess_, image->sizeOfImage_, nonZero)) {
                    nonZero = pageEnd;
                    continue;
                }
                nonZero = FirstNonZero(image->base_, nonZero, pageEnd);
                // A non-zero byte on this page ends the scan; otherwise it moves on to the next
                // page.
                if (nonZero < pageEnd) break;
            }
            // Skipping happens only when the current entry's four bytes are all zero; with names
            // and at both 0x5000 and the first non-zero byte at 0x5013, i becomes 3 and ++i gives
            // entry 4 at 0x5010.
            if (nonZero >= at + 4) {
                // On to the first entry that reaches the first byte not known to be zero.
                i = (nonZero - 3 - names + 3) / 4 - 1;
                continue;
            }
        }
        std::uint32_t nameRva = 0;
        if (!u32(at, nameRva)) return nullptr;
        if (!equal(nameRva)) continue;

        std::uint16_t index = 0;
        // The ordinal table runs parallel to the name table; its entry indexes the function table
        // directly.
        const std::uint64_t ordinalRva = std::uint64_t{ordinals} + 2 * i;
        if (!image->readable(ordinalRva, sizeof index)) return nullptr;
        std::memcpy(&index, image->base() + ordinalRva, sizeof index);
        // An index past the function count fails the lookup.
        if (index >= functionCount) return nullptr;
        std::uint32_t functionRva = 0;
        if (!u32(std::uint64_t{functions} + 4 * index, functionRva)) return nullptr;
        // An address outside the image would send the caller into foreign memory.
        if (functionRva >= image->size()) return nullptr;
        // The returned address may be called, so zero-page shortcuts stop from now on.
        if (image->runsOnHost()) image->codeMayHaveRun_ = true;
        return image->base() + functionRva;
    }
    return nullptr;
}

// Accepts null; Load also uses it to undo a partial load.
void FreeMemoryImage(MemoryImage* image) {
    if (!image) return;
#if defined(__x86_64__)
    // Detach is sent only after a successful attach call.
    if (image->initialized_) {
        const auto entry = reinterpret_cast<ImageEntryPoint>(image->base_ + image->entryPoint_);
        entry(image->base_, kProcessDetach, nullptr);
        image->initialized_ = false;
    }
#endif
    // Libraries are handed back in the order obtained, through the resolver copy kept at load.
    if (image->resolver_.freeLibrary)
        for (void* library : image->libraries_) image->resolver_.freeLibrary(library);
    image->libraries_.clear();
    if (image->base_) munmap(image->base_, image->mappedSize_);
    delete image;
}

// On an x86-64 host only AMD64 PE32+ images run; on other hosts none do.
bool MemoryImage::runsOnHost() const {
#if defined(__x86_64__)
    return machine_ == kMachineAmd64 && pe32Plus_;
#else
    return false;
#endif
}

bool MemoryImage::readable(std::uint64_t rva, std::uint64_t length) const {
    // Written as a subtraction to avoid wrapping; a zero length at rva equal to the size counts as
    // readable.
    if (rva > sizeOfImage_ || sizeOfImage_ - rva < length) return false;
    if (length == 0) return true;
    const std::size_t page = PageSize();
    // Every page touched must carry kPageRead; decommitted and PROT_NONE pages fail.
    for (std::uint64_t p = rva / page; p <= (rva + length - 1) / page; ++p)
        if (!(pageAccess_[p] & kPageRead)) return false;
    return true;
}

}  // namespace flvgrab
