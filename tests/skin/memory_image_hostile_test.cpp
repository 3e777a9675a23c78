// Truncated, inconsistent and hostile images: no result (or no export), never a crash, and
// nothing left behind.
#include "PeFixture.h"

#include "skin/MemoryImage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace flvgrab {
namespace {

using test::Arch;
using test::PeEdit;
using test::TestImage;

// Resolves every import to an address below 4 GiB that is never called.
ImportResolver ResolveEverything() {
    // Only its address is used, as the library handle; the value is never read.
    static int library;
    ImportResolver r;
    r.loadLibrary = [](std::string_view) -> void* { return &library; };
    // Every symbol resolves to one address below 4 GiB, so it also fits the 4-byte import slots of
    // a PE32 image.
    r.byName = [](void*, std::string_view) { return reinterpret_cast<void*>(0x51000000); };
    r.byOrdinal = [](void*, std::uint16_t) { return reinterpret_cast<void*>(0x51000000); };
    return r;
}

// Keeps the loader from calling the image's entry point, so patched images are only mapped.
LoadOptions NoEntry() {
    LoadOptions options;
    options.callEntryPoint = false;
    return options;
}

const char* ArchName(Arch arch) {
    return arch == Arch::X64 ? "x86-64" : "i386";
}

TEST(MemoryImageHostile, EveryTruncationOfARealImageIsRefused) {
    for (Arch arch : {Arch::X64, Arch::I386}) {
        if (!test::HaveImages(arch)) continue;
        for (const char* name : {"plain", "imports", "kit"}) {
            SCOPED_TRACE(std::string(ArchName(arch)) + " " + name);
            const std::string image = TestImage(arch, name);
            // Loading the whole image first shows that each refusal below comes from the cut and
            // not from the image itself.
            MemoryImage* whole = LoadMemoryImage(image, ResolveEverything(), NoEntry());
            ASSERT_NE(whole, nullptr);
            FreeMemoryImage(whole);
            // Every prefix, from 0 bytes up to one byte short of the file, must be refused.
            for (std::size_t length = 0; length < image.size(); ++length) {
                MemoryImage* cut = LoadMemoryImage(std::string_view(image).substr(0, length),
                                                   ResolveEverything(), NoEntry());
                EXPECT_EQ(cut, nullptr) << "loaded from the first " << length << " bytes";
                FreeMemoryImage(cut);
            }
        }
    }
}

// Refused expects no image. The other two expect the image to load and differ only in whether
// exportName is found.
enum class Outcome { Refused, LoadsWithoutThatExport, LoadsWithThatExport };

struct Mutation {
    const char* what;
    const char* image;
    std::function<void(PeEdit&)> mutate;
    Outcome outcome;
    // Add is found in the unpatched plain image, as the "export function count kept" case shows.
    const char* exportName = "Add";
};

// Directory 0 is the export directory, and field is an offset inside it: 20 NumberOfFunctions, 24
// NumberOfNames, 28 AddressOfFunctions.
std::uint64_t ExportField(const PeEdit& pe, std::uint64_t field) {
    return pe.fileOffset(pe.get<std::uint32_t>(pe.directory(0))) + field;
}
// Directory 1 holds the import descriptors; the result is 0 when no section holds its RVA.
std::uint64_t FirstImportDescriptor(const PeEdit& pe) {
    return pe.fileOffset(pe.get<std::uint32_t>(pe.directory(1)));
}
// Directory 5 holds the base relocations; the result is 0 when no section holds its RVA.
std::uint64_t FirstRelocationBlock(const PeEdit& pe) {
    return pe.fileOffset(pe.get<std::uint32_t>(pe.directory(5)));
}
// Moves the preferred base to 0, which is never granted, so relocations are applied.
void ForceRelocation(PeEdit& pe) {
    // ImageBase is 8 bytes wide in PE32+ and 4 in PE32, at the offset imageBaseField picks for the
    // format.
    if (pe.plus())
        pe.put<std::uint64_t>(pe.imageBaseField(), 0);
    else
        pe.put<std::uint32_t>(pe.imageBaseField(), 0);
}
std::uint32_t SizeOfImage(const PeEdit& pe) {
    return pe.get<std::uint32_t>(pe.sizeOfImageField());
}

// Built once and shared. Each case's lambda patches a fresh copy of its image, so mutations never
// combine.
const std::vector<Mutation>& Mutations() {
    static const std::vector<Mutation> mutations = {
        {"no MZ", "plain", [](PeEdit& pe) { pe.put<std::uint16_t>(0, 0x5a4e); }, Outcome::Refused},
        {"e_lfanew at the end of the file", "plain",
         [](PeEdit& pe) { pe.put<std::uint32_t>(0x3c, std::uint32_t(pe.bytes().size() - 2)); },
         Outcome::Refused},
        {"e_lfanew far beyond the file", "plain",
         [](PeEdit& pe) { pe.put<std::uint32_t>(0x3c, 0xfffffff0); }, Outcome::Refused},
        {"no PE signature", "plain", [](PeEdit& pe) { pe.put<std::uint32_t>(pe.nt(), 0x00014550); },
         Outcome::Refused},
        {"unknown optional header magic", "plain",
         [](PeEdit& pe) { pe.put<std::uint16_t>(pe.optional(), 0x107); }, Outcome::Refused},
        {"optional header too small for its fields", "plain",
         [](PeEdit& pe) { pe.put<std::uint16_t>(pe.fileHeader() + 16, pe.plus() ? 111 : 95); },
         Outcome::Refused},
        {"optional header beyond the file", "plain",
         [](PeEdit& pe) { pe.put<std::uint16_t>(pe.fileHeader() + 16, 0xffff); }, Outcome::Refused},
        {"section table beyond the headers", "plain",
         [](PeEdit& pe) { pe.put<std::uint16_t>(pe.fileHeader() + 2, 0xffff); }, Outcome::Refused},
        {"SizeOfImage 0", "plain",
         [](PeEdit& pe) { pe.put<std::uint32_t>(pe.sizeOfImageField(), 0); }, Outcome::Refused},
        {"SizeOfImage smaller than the headers", "plain",
         [](PeEdit& pe) {
             // One byte less than SizeOfHeaders, so the headers alone could not fit in the image.
             pe.put<std::uint32_t>(pe.sizeOfImageField(),
                                   pe.get<std::uint32_t>(pe.sizeOfHeadersField()) - 1);
         },
         Outcome::Refused},
        {"SizeOfHeaders beyond the file", "plain",
         [](PeEdit& pe) {
             // One byte past the end of the file.
             pe.put<std::uint32_t>(pe.sizeOfHeadersField(), std::uint32_t(pe.bytes().size() + 1));
         },
         Outcome::Refused},
        {"SizeOfHeaders short of the section table", "plain",
         [](PeEdit& pe) { pe.put<std::uint32_t>(pe.sizeOfHeadersField(), 0x100); },
         Outcome::Refused},
        {"raw data beyond the file", "plain",
         [](PeEdit& pe) {
             // The raw data offset lies near 4 GiB, far past any test image.
             pe.put<std::uint32_t>(pe.section(".text") + PeEdit::kPointerToRawData, 0xffffff00);
         },
         Outcome::Refused},
        {"raw data size wrapping around", "plain",
         [](PeEdit& pe) {
             // The raw size is the largest 32-bit value, so PointerToRawData plus it overflows 32
             // bits.
             pe.put<std::uint32_t>(pe.section(".text") + PeEdit::kSizeOfRawData, 0xffffffff);
         },
         Outcome::Refused},
        {"section past the end of the image", "plain",
         [](PeEdit& pe) {
             // Starts 0x100 below SizeOfImage, so the section fits only if it is at most 0x100
             // bytes long.
             pe.put<std::uint32_t>(pe.section(".text") + PeEdit::kVirtualAddress,
                                   SizeOfImage(pe) - 0x100);
         },
         Outcome::Refused},
        {"section without raw data past the end of the image", "plain",
         [](PeEdit& pe) {
             // The section has no raw data, so only its virtual extent, starting exactly at
             // SizeOfImage, puts it outside the image.
             pe.put<std::uint32_t>(pe.section(".bss") + PeEdit::kVirtualAddress, SizeOfImage(pe));
         },
         Outcome::Refused},
        {"relocation block shorter than its own header", "plain",
         [](PeEdit& pe) {
             // Relocations are applied only when the image is moved, so each relocation case
             // forces a move first.
             ForceRelocation(pe);
             // SizeOfBlock at +4 set to 4, which is smaller than the block's own 8-byte header.
             pe.put<std::uint32_t>(FirstRelocationBlock(pe) + 4, 4);
         },
         Outcome::Refused},
        {"relocation block longer than the directory", "plain",
         [](PeEdit& pe) {
             ForceRelocation(pe);
             pe.put<std::uint32_t>(FirstRelocationBlock(pe) + 4, 0x10000);
         },
         Outcome::Refused},
        {"relocation target outside the image", "plain",
         [](PeEdit& pe) {
             ForceRelocation(pe);
             // Page RVA set one page below SizeOfImage. The entry at +8 targets offset 0xffe of
             // that page, with its type picked per format, so the target is SizeOfImage - 2 and a
             // 4- or 8-byte fix-up ends past the image.
             pe.put<std::uint32_t>(FirstRelocationBlock(pe), SizeOfImage(pe) - 0x1000);
             pe.put<std::uint16_t>(FirstRelocationBlock(pe) + 8, pe.plus() ? 0xaffe : 0x3ffe);
         },
         Outcome::Refused},
        {"relocation directory outside the image", "plain",
         [](PeEdit& pe) {
             ForceRelocation(pe);
             // Relocation directory RVA near 4 GiB.
             pe.put<std::uint32_t>(pe.directory(5), 0xfffffff0);
         },
         Outcome::Refused},
        {"import library name outside the image", "imports",
         [](PeEdit& pe) { pe.put<std::uint32_t>(FirstImportDescriptor(pe) + 12, 0xfffffff0); },
         Outcome::Refused},
        {"import lookup table outside the image", "imports",
         [](PeEdit& pe) { pe.put<std::uint32_t>(FirstImportDescriptor(pe), 0xfffffff0); },
         Outcome::Refused},
        {"import address table outside the image", "imports",
         [](PeEdit& pe) { pe.put<std::uint32_t>(FirstImportDescriptor(pe) + 16, 0xfffffff0); },
         Outcome::Refused},
        {"imported name outside the image", "imports",
         [](PeEdit& pe) {
             // The first lookup entry becomes a name RVA outside the image. Its top bit stays
             // clear, so it is still read as an import by name rather than by ordinal.
             const std::uint64_t entry = pe.importLookupEntries().front();
             if (pe.plus())
                 pe.put<std::uint64_t>(entry, 0x7ffffff0);
             else
                 pe.put<std::uint32_t>(entry, 0x7ffffff0);
         },
         Outcome::Refused},
        {"export directory outside the image", "plain",
         [](PeEdit& pe) { pe.put<std::uint32_t>(pe.directory(0), 0xfffff000); },
         Outcome::LoadsWithoutThatExport},
        {"export name count running off the image", "plain",
         [](PeEdit& pe) { pe.put<std::uint32_t>(ExportField(pe, 24), 0xffffffff); },
         Outcome::LoadsWithoutThatExport, "NoSuchName"},
        {"export ordinal beyond the function count", "plain",
         [](PeEdit& pe) { pe.put<std::uint32_t>(ExportField(pe, 20), 1); },
         Outcome::LoadsWithoutThatExport, "Mix"},
        {"export function count kept", "plain",
         [](PeEdit& pe) { pe.put<std::uint32_t>(ExportField(pe, 20), 1); },
         Outcome::LoadsWithThatExport, "Add"},
        {"export address outside the image", "plain",
         [](PeEdit& pe) {
             // AddressOfFunctions at +28 locates the function table, and every one of its
             // NumberOfFunctions entries is moved outside the image.
             const std::uint64_t functions =
                 pe.fileOffset(pe.get<std::uint32_t>(ExportField(pe, 28)));
             for (std::uint32_t i = 0; i < pe.get<std::uint32_t>(ExportField(pe, 20)); ++i)
                 pe.put<std::uint32_t>(functions + 4 * i, 0xfffff000);
         },
         Outcome::LoadsWithoutThatExport},
        {"exports in a discardable section", "plain",
         [](PeEdit& pe) {
             // With these characteristics the section that holds the exports is one the loader
             // discards, so no export may be served from it.
             pe.put<std::uint32_t>(pe.section(".edata") + PeEdit::kCharacteristics, 0x42000040);
         },
         Outcome::LoadsWithoutThatExport},
        {"exports in a section that cannot be read", "plain",
         [](PeEdit& pe) {
             pe.put<std::uint32_t>(pe.section(".edata") + PeEdit::kCharacteristics, 0x00000040);
         },
         Outcome::LoadsWithoutThatExport},
    };
    return mutations;
}

TEST(MemoryImageHostile, BrokenHeaderFieldsAreRefusedOrIgnoredSafely) {
    for (Arch arch : {Arch::X64, Arch::I386}) {
        if (!test::HaveImages(arch)) continue;
        for (const Mutation& m : Mutations()) {
            SCOPED_TRACE(std::string(ArchName(arch)) + ": " + m.what);
            // A fresh copy for each case, so no mutation carries into the next.
            PeEdit pe(TestImage(arch, m.image));
            m.mutate(pe);
            // Every import resolves, so a refusal comes from the patched field and not from a
            // missing import.
            MemoryImageHandle image(LoadMemoryImage(pe.bytes(), ResolveEverything(), NoEntry()));
            if (m.outcome == Outcome::Refused) {
                EXPECT_EQ(image, nullptr);
                continue;
            }
            ASSERT_NE(image, nullptr);
            void* address = FindMemoryExport(image.get(), m.exportName);
            // Checks both directions: an export found where none is expected fails, and so does a
            // missing one.
            EXPECT_EQ(address != nullptr, m.outcome == Outcome::LoadsWithThatExport);
        }
    }
}

TEST(MemoryImageHostile, EntryPointOutsideExecutableCodeIsNeverCalled) {
    SKIP_WITHOUT_IMAGES(Arch::X64);
    struct Case {
        const char* what;
        std::function<std::uint32_t(const PeEdit&)> entry;
    } cases[] = {
        {"outside the image", [](const PeEdit&) { return 0xfffff000u; }},
        {"in read-only data",
         [](const PeEdit& pe) { return pe.sectionField(".rdata", PeEdit::kVirtualAddress); }},
        {"in a discarded section",
         [](const PeEdit& pe) { return pe.sectionField(".reloc", PeEdit::kVirtualAddress); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PeEdit pe(TestImage(Arch::X64, "plain"));
        // Only the entry point is changed, and the load uses default options rather than NoEntry,
        // so where it points decides the outcome.
        pe.put<std::uint32_t>(pe.entryPointField(), c.entry(pe));
        EXPECT_EQ(LoadMemoryImage(pe.bytes()), nullptr);
    }
    // An i386 image's entry point is never called, wherever it points.
    if (test::HaveImages(Arch::I386)) {
        PeEdit pe(TestImage(Arch::I386, "plain"));
        pe.put<std::uint32_t>(pe.entryPointField(), 0xfffff000u);
        // Loaded with the same default options as above, yet an entry point outside the image
        // still loads.
        MemoryImageHandle image(LoadMemoryImage(pe.bytes()));
        EXPECT_NE(image, nullptr);
    }
}

// A PE image made by hand: headers of 0x200 bytes, then whatever the sections say.
struct CraftedSection {
    // The only section header fields CraftImage writes; the rest stay zero.
    std::uint32_t virtualAddress, sizeOfRawData, pointerToRawData, characteristics;
};

std::string CraftImage(bool plus, std::uint32_t sectionAlignment, std::uint32_t sizeOfImage,
                       const std::vector<CraftedSection>& sections, std::size_t fileSize = 0x200) {
    // Never shorter than the 0x200 bytes of headers; a larger fileSize leaves room for raw data
    // after them.
    std::string bytes(std::max<std::size_t>(fileSize, 0x200), '\0');
    PeEdit pe(std::move(bytes));
    pe.put<std::uint16_t>(0, 0x5a4d);
    pe.put<std::uint32_t>(0x3c, 0x40);
    // Rebuilt so the editor reads e_lfanew as 0x40; the first one read 0 from the zeroed bytes.
    pe = PeEdit(std::move(pe.bytes()));
    // NT header at 0x40. The file header follows at 0x44: machine at 0x44, section count at 0x46,
    // SizeOfOptionalHeader at 0x54. The optional header starts at 0x58.
    pe.put<std::uint32_t>(0x40, 0x00004550);
    pe.put<std::uint16_t>(0x44, plus ? 0x8664 : 0x14c);
    pe.put<std::uint16_t>(0x46, static_cast<std::uint16_t>(sections.size()));
    // With 16 directories the optional header is 240 or 224 bytes, which places the section table
    // at 0x148 or 0x138.
    pe.put<std::uint16_t>(0x54, plus ? 240 : 224);
    pe.put<std::uint16_t>(0x58, plus ? 0x20b : 0x10b);
    // Rebuilt again so plus_ follows the magic just written.
    pe = PeEdit(std::move(pe.bytes()));
    // SectionAlignment sits at optional header + 32.
    pe.put<std::uint32_t>(pe.optional() + 32, sectionAlignment);
    pe.put<std::uint32_t>(pe.sizeOfImageField(), sizeOfImage);
    pe.put<std::uint32_t>(pe.sizeOfHeadersField(), 0x200);
    // NumberOfRvaAndSizes sits directly before the first directory.
    pe.put<std::uint32_t>(pe.directory(0) - 4, 16);  // NumberOfRvaAndSizes
    for (std::size_t i = 0; i < sections.size(); ++i) {
        const std::uint64_t header = pe.sectionTable() + 40 * i;
        pe.put<std::uint32_t>(header + PeEdit::kVirtualAddress, sections[i].virtualAddress);
        pe.put<std::uint32_t>(header + PeEdit::kSizeOfRawData, sections[i].sizeOfRawData);
        pe.put<std::uint32_t>(header + PeEdit::kPointerToRawData, sections[i].pointerToRawData);
        pe.put<std::uint32_t>(header + PeEdit::kCharacteristics, sections[i].characteristics);
    }
    // Every field not written stays zero, ImageBase and the entry point included.
    return pe.bytes();
}

TEST(MemoryImageHostile, HandMadeImagesOfBothFormatsLoad) {
    for (bool plus : {true, false}) {
        SCOPED_TRACE(plus ? "PE32+" : "PE32");
        // Headers only.
        MemoryImageHandle bare(LoadMemoryImage(CraftImage(plus, 0x1000, 0x1000, {})));
        ASSERT_NE(bare, nullptr);
        EXPECT_EQ(bare->isPe32Plus(), plus);
        EXPECT_EQ(FindMemoryExport(bare.get(), "Add"), nullptr);
        // One section of data, at a base chosen by the system (the preferred base is 0).
        std::string image =
            CraftImage(plus, 0x1000, 0x2000, {{0x1000, 0x200, 0x200, 0xc0000040}}, 0x400);
        // The section's raw data starts at file offset 0x200, so these bytes must appear at RVA
        // 0x1000.
        image.replace(0x200, 5, "hello");
        MemoryImageHandle data(LoadMemoryImage(image));
        ASSERT_NE(data, nullptr);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(data->base()) + 0x1000, 5), "hello");
    }
}

// Three data sections with a page between each that the loader never writes. Tables that start
// in one section and run across a gap must still see their first entry past it.
TEST(MemoryImageHostile, TablesRunningOverUnwrittenPagesKeepTheirEntriesPastTheGap) {
    for (std::uint32_t shift : {0u, 1u}) {  // even and odd placement of the tables
        SCOPED_TRACE(shift);
        constexpr std::uint32_t kRw = 0xc0000040;
        // Sections at RVAs 0x1000, 0x3000 and 0x5000, each with 0x200 bytes at file offsets 0x200,
        // 0x400 and 0x600, leaving the pages at 0x2000 and 0x4000 unwritten.
        PeEdit pe(CraftImage(
            true, 0x1000, 0x7000,
            {{0x1000, 0x200, 0x200, kRw}, {0x3000, 0x200, 0x400, kRw}, {0x5000, 0x200, 0x600, kRw}},
            0x800));
        auto at = [](std::uint32_t rva) {  // file offset of an RVA inside section k
            // Example: rva 0x3100 gives k = 1 and offset 0x400 + 0x100 = 0x500.
            const std::uint32_t k = (rva - 0x1000) / 0x2000;
            return 0x200 + 0x200 * k + (rva - 0x1000 - 0x2000 * k);
        };
        // Relocations (the preferred base 0 is never granted): a block from section 1 to the
        // start of section 2, whose one real entry is the first past the gap. Placed oddly, that
        // entry straddles the gap's end: its low byte is a zero of the gap.
        const std::uint32_t block = 0x11f0 + shift;
        // With shift 0 this is 0x1e14 bytes: an 8-byte header in section 1, then 2-byte entries
        // through the gap up to 0x3003.
        const std::uint32_t blockSize = 0x3004 - block;
        pe.put<std::uint32_t>(pe.directory(5), block);
        pe.put<std::uint32_t>(pe.directory(5) + 4, blockSize);
        pe.put<std::uint32_t>(at(block), 0x3000);
        pe.put<std::uint32_t>(at(block) + 4, blockSize);
        // With shift 0, the entry at 0x3000 reads bytes 00 a1. With shift 1, the entry at 0x2fff
        // takes its 00 from the gap and its a1 from 0x3000.
        pe.put<std::uint8_t>(at(0x3001 - shift), 0xa1);  // 64-bit address at page + 0x100
        pe.put<std::uint64_t>(at(0x3100), 0x1234);
        // Exports: a name table from section 2 to section 3 whose first entry past the gap
        // names "Found" (placed oddly, the entry straddling the gap's end is 0).
        const std::uint32_t names = 0x3200 + shift;
        const std::uint32_t found = 0x5000 + shift;
        pe.put<std::uint32_t>(pe.directory(0), 0x3180);
        pe.put<std::uint32_t>(pe.directory(0) + 4, 40);
        pe.put<std::uint32_t>(at(0x3180) + 20, 1);                        // NumberOfFunctions
        // (0x5000 - 0x3200) / 4 + 1 = 0x781 names, so the last name entry is the one at found.
        // Every entry before it lies in zeros.
        pe.put<std::uint32_t>(at(0x3180) + 24, (found - names) / 4 + 1);  // NumberOfNames
        pe.put<std::uint32_t>(at(0x3180) + 28, 0x31c0);                   // AddressOfFunctions
        pe.put<std::uint32_t>(at(0x3180) + 32, names);                    // AddressOfNames
        // RVA 0x6000 is in the image's unwritten tail, so every name maps to ordinal 0, the one
        // function.
        pe.put<std::uint32_t>(at(0x3180) + 36, 0x6000);  // AddressOfNameOrdinals: zeros
        pe.put<std::uint32_t>(at(0x31c0), 0x5180);       // the one function
        pe.put<std::uint32_t>(at(found), 0x5140);
        // Six bytes, so the name keeps its NUL terminator.
        pe.bytes().replace(at(0x5140), 6, std::string("Found", 6));

        // An empty resolver is enough, since the crafted image's import directory is zero.
        MemoryImageHandle image(LoadMemoryImage(pe.bytes(), {}, NoEntry()));
        ASSERT_NE(image, nullptr);
        std::uint64_t value = 0;
        std::memcpy(&value, image->base() + 0x3100, sizeof value);
        // With the preferred base 0, the fix-up adds the whole load base to 0x1234.
        EXPECT_EQ(value, 0x1234 + reinterpret_cast<std::uint64_t>(image->base()));
        EXPECT_EQ(FindMemoryExport(image.get(), "Found"), image->base() + 0x5180);
        EXPECT_EQ(FindMemoryExport(image.get(), "Lost"), nullptr);
        // The table's zero entries name what lies at RVA 0: the headers' "MZ".
        EXPECT_EQ(FindMemoryExport(image.get(), "MZ"), image->base() + 0x5180);
    }
}

TEST(MemoryImageHostile, HugeSectionWithoutDataCostsNoMemory) {
    // A 4 GiB image from a 512-byte file, whose one section without raw data is 2 GiB long.
    const std::uint32_t alignment = 0x80000000;
    // Measured before loading. The bound below allows 64 MiB of growth for a mapping of nearly 4
    // GiB, so its untouched pages must not become resident.
    const std::size_t before = test::ResidentBytes();
    MemoryImageHandle plus(LoadMemoryImage(
        CraftImage(true, alignment, 0xfffff000, {{0x1000, 0, 0, 0xc0000080}}), {}, NoEntry()));
    ASSERT_NE(plus, nullptr);
    EXPECT_EQ(plus->size(), 0xfffff000u);
    EXPECT_LT(test::ResidentBytes(), before + (64u << 20));
    // A PE32 image this large cannot lie below 4 GiB.
    EXPECT_EQ(
        LoadMemoryImage(CraftImage(false, alignment, 0xfffff000, {{0x1000, 0, 0, 0xc0000080}}), {},
                        NoEntry()),
        nullptr);
}

}  // namespace
}  // namespace flvgrab
