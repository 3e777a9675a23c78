// LoadMemoryImage, FindMemoryExport and FreeMemoryImage on real DLLs built by the MinGW
// cross-compilers from pe/*.c.
#include "PeFixture.h"

#include "skin/ImportTable.h"
#include "skin/MemoryImage.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace flvgrab {
namespace {

using test::Arch;
using test::PeEdit;
using test::TestImage;

// Gives the host functions the Windows x64 calling convention, so code in an x86-64 image can call
// them directly. The tests also cast exports to MS_ABI types so that they call into the image with
// the convention it was built for.
#define MS_ABI __attribute__((ms_abi))

// What the x86-64 images see of the host.
struct HostState {
    std::vector<unsigned> notes;  // every HostNote call: the entry point's reasons
    // The value HostNote returns. The image's DllEntry returns HostNote(reason), so this becomes
    // the entry point's answer; setting it to 0 makes the attach fail.
    int noteAnswer = 1;
} host;

MS_ABI int HostAdd(int a, int b) {
    return a + b;
}
// Reached by the image through ordinal 7 rather than by name. In CallHost it multiplies HostAdd's
// sum, for example (2 + 5) * 3 = 21 before MoreValue's 1000 is added.
MS_ABI int HostScale(int value) {
    return value * 3;
}
// Records each reason the image's entry point passes on, so tests can check the order of attach
// (1) and detach (0).
MS_ABI int HostNote(unsigned reason) {
    host.notes.push_back(reason);
    return host.noteAnswer;
}
// Stands for more.dll's only import; CallHost adds this constant to its result.
MS_ABI int MoreValue() {
    return 1000;
}

// An i386 image is never run: its imports resolve to recognisable addresses below 4 GiB.
constexpr std::uintptr_t kTokenHostAdd = 0x51000010;
// The tokens are 0x10 apart, so the contents of each import address table slot show exactly which
// import it was given.
constexpr std::uintptr_t kTokenHostScale = 0x51000020;
constexpr std::uintptr_t kTokenHostNote = 0x51000030;
constexpr std::uintptr_t kTokenMoreValue = 0x51000040;

// Turns a token into a pointer so it can go into the ImportTable just as a real function address
// would.
void* Token(std::uintptr_t value) {
    return reinterpret_cast<void*>(value);
}

// The host's table for an image of `arch`, less one library ("host.dll"), one function by name
// or the ordinal ("#7") when `leaveOut` names it.
void FillTable(ImportTable& table, Arch arch, std::string_view leaveOut = "") {
    // An x86-64 image is given the real MS_ABI host functions, which it will call; an i386 image
    // is given only the tokens.
    const bool x64 = arch == Arch::X64;
    auto add = [&](std::string_view library, std::string_view name, void* address) {
        // Leaves the entry out when `leaveOut` names either its library or its function. For
        // example, "HostAdd" drops only that function, while "host.dll" drops every host.dll
        // entry.
        if (leaveOut != library && leaveOut != name) table.Add(library, name, address);
    };
    add("host.dll", "HostAdd", x64 ? reinterpret_cast<void*>(&HostAdd) : Token(kTokenHostAdd));
    add("host.dll", "HostNote", x64 ? reinterpret_cast<void*>(&HostNote) : Token(kTokenHostNote));
    // The ordinal entry is added by number, so the name check in `add` cannot see it; it is
    // dropped here when its library or "#7" is left out.
    if (leaveOut != "host.dll" && leaveOut != "#7")
        table.Add("host.dll", std::uint16_t{7},
                  x64 ? reinterpret_cast<void*>(&HostScale) : Token(kTokenHostScale));
    add("more.dll", "MoreValue",
        x64 ? reinterpret_cast<void*>(&MoreValue) : Token(kTokenMoreValue));
}

// Copies through memcpy, so a read from an unaligned or differently typed place in the mapped
// image is still well defined.
template <class T>
T At(const void* address) {
    T value;
    std::memcpy(&value, address, sizeof value);
    return value;
}

class MemoryImageTest : public ::testing::Test {
  protected:
    // `host` is global and shared by every test, so it is reset here to stop notes from one test
    // reaching the next.
    void SetUp() override { host = HostState{}; }
};

// Label used in SCOPED_TRACE to show which architecture failed in loops that cover both.
const char* ArchName(Arch arch) {
    return arch == Arch::X64 ? "x86-64" : "i386";
}

TEST_F(MemoryImageTest, DllWithoutImportsRunsItsExportsWithTheWindowsCallingConvention) {
    SKIP_WITHOUT_IMAGES(Arch::X64);
    // With no resolver and default options the entry point runs during the load, which AttachCount
    // confirms below.
    MemoryImageHandle image(LoadMemoryImage(TestImage(Arch::X64, "plain")));
    ASSERT_NE(image, nullptr);
    EXPECT_TRUE(image->runsOnHost());
    EXPECT_TRUE(image->initialized());
    EXPECT_TRUE(image->libraries().empty());

    auto add = reinterpret_cast<int(MS_ABI*)(int, int)>(FindMemoryExport(image.get(), "Add"));
    auto mix = reinterpret_cast<long long(MS_ABI*)(int, int, int, int, int, int)>(
        FindMemoryExport(image.get(), "Mix"));
    auto scale =
        reinterpret_cast<double(MS_ABI*)(double, int)>(FindMemoryExport(image.get(), "Scale"));
    auto attachCount =
        reinterpret_cast<int(MS_ABI*)()>(FindMemoryExport(image.get(), "AttachCount"));
    auto scratchSum = reinterpret_cast<int(MS_ABI*)()>(FindMemoryExport(image.get(), "ScratchSum"));
    auto scratchFill =
        reinterpret_cast<void(MS_ABI*)(int)>(FindMemoryExport(image.get(), "ScratchFill"));
    // Each lookup must succeed before any call, because calling a null pointer would crash the
    // test instead of failing it.
    ASSERT_TRUE(add && mix && scale && attachCount && scratchSum && scratchFill);

    EXPECT_EQ(add(40, 2), 42);
    // 1 + 20 + 300 + 4000 + 50000 + 600000 = 654321. The fifth and sixth arguments go on the
    // stack, so a convention mismatch would scramble the higher digits.
    EXPECT_EQ(mix(1, 2, 3, 4, 5, 6), 654321);
    // Mixes a double register argument with an int argument: 1.25 * 4 = 5.0.
    EXPECT_DOUBLE_EQ(scale(1.25, 4), 5.0);
    EXPECT_EQ(attachCount(), 1);  // the entry point ran once, for process attach
    EXPECT_EQ(scratchSum(), 0);   // the section without raw data starts zeroed
    scratchFill(3);               // and is writable over all of its 8192 bytes
    EXPECT_EQ(scratchSum(), 3 * 8192);
}

TEST_F(MemoryImageTest, ExportNamesMatchByteForByte) {
    for (Arch arch : {Arch::X64, Arch::I386}) {
        SCOPED_TRACE(ArchName(arch));
        if (!test::HaveImages(arch)) continue;
        LoadOptions options;
        // The entry point is skipped so that the same check works for i386 images, which never run
        // on this host.
        options.callEntryPoint = false;
        MemoryImageHandle image(LoadMemoryImage(TestImage(arch, "plain"), {}, options));
        ASSERT_NE(image, nullptr);
        EXPECT_NE(FindMemoryExport(image.get(), "Add"), nullptr);
        EXPECT_NE(FindMemoryExport(image.get(), "ScratchFill"), nullptr);
        // Covers case changes, a prefix, a trailing space, an extra letter, the empty name, a
        // function that is not exported and "Add" followed by an embedded NUL in a length-4 view.
        // Any of these matching would show a comparison that is not exact over the whole length.
        for (std::string_view name : std::initializer_list<std::string_view>{
                 "add", "ADD", "aDD", "Ad", "Add ", "AddX", "", "scratchfill", "DllEntry",
                 std::string_view("Add\0", 4)})
            EXPECT_EQ(FindMemoryExport(image.get(), name), nullptr) << '"' << name << '"';
    }
}

TEST_F(MemoryImageTest, ImageGoesToItsPreferredBaseWhenFree) {
    for (Arch arch : {Arch::X64, Arch::I386}) {
        SCOPED_TRACE(ArchName(arch));
        if (!test::HaveImages(arch)) continue;
        PeEdit pe(TestImage(arch, "plain"));
        const std::uint64_t preferred = pe.imageBase();
        // If the range were taken, the loader would have to move the image and the equality checks
        // below would be meaningless.
        ASSERT_TRUE(test::RangeFree(preferred, pe.get<std::uint32_t>(pe.sizeOfImageField())))
            << "something already lives at the test image's base " << std::hex << preferred;
        LoadOptions options;
        options.callEntryPoint = false;
        MemoryImageHandle image(LoadMemoryImage(pe.bytes(), {}, options));
        ASSERT_NE(image, nullptr);
        EXPECT_EQ(reinterpret_cast<std::uint64_t>(image->base()), preferred);
        // The headers are copied to the base, so the NT headers sit at the same offset as in the
        // file.
        EXPECT_EQ(image->headers(), image->base() + pe.nt());
        // Nothing moved: the absolute addresses are those of the file.
        const std::uint64_t names =
            static_cast<std::uint8_t*>(FindMemoryExport(image.get(), "Names")) - image->base();
        // Pointer entries are 8 bytes in PE32+ and 4 in PE32; each of the three Names entries must
        // match the file byte for byte, since no relocation applied.
        const std::uint64_t width = pe.plus() ? 8 : 4;
        for (std::uint64_t i = 0; i < 3; ++i)
            EXPECT_EQ(0, std::memcmp(image->base() + names + i * width,
                                     pe.bytes().data() + pe.fileOffset(names) + i * width, width));
    }
}

TEST_F(MemoryImageTest, ImageWhosePreferredBaseIsTakenIsRelocatedAndRuns) {
    SKIP_WITHOUT_IMAGES(Arch::X64);
    PeEdit pe(TestImage(Arch::X64, "plain"));
    const std::uint64_t preferred = pe.imageBase();
    // Holds the preferred base for the whole test, so the loader has to pick another address and
    // apply base relocations.
    test::Occupy taken(preferred);
    MemoryImageHandle image(LoadMemoryImage(pe.bytes()));
    ASSERT_NE(image, nullptr);
    const std::uint64_t base = reinterpret_cast<std::uint64_t>(image->base());
    ASSERT_NE(base, preferred);
    // Unsigned arithmetic wraps, so file + delta still gives the right address even when the new
    // base lies below the preferred one.
    const std::uint64_t delta = base - preferred;
    // The mapped header's ImageBase field is rewritten to the actual base.
    EXPECT_EQ(At<std::uint64_t>(image->base() + pe.imageBaseField()), base);

    // Every absolute address in data moved by the same difference.
    auto* names = static_cast<std::uint8_t*>(FindMemoryExport(image.get(), "Names"));
    auto* ops = static_cast<std::uint8_t*>(FindMemoryExport(image.get(), "Ops"));
    ASSERT_TRUE(names && ops);
    const char* expected[] = {"alpha", "beta", "gamma"};
    for (int i = 0; i < 3; ++i) {
        // Reads the i-th 8-byte entry of the same array in the file, found through the file offset
        // of its RVA, for comparison with the mapped copy.
        const auto file = [&](std::uint8_t* at) {
            return pe.get<std::uint64_t>(pe.fileOffset(at - image->base()) + 8 * i);
        };
        const auto name = At<std::uint64_t>(names + 8 * i);
        ASSERT_EQ(name, file(names) + delta);
        // The relocated pointer must reach the string inside the mapped image.
        EXPECT_STREQ(reinterpret_cast<const char*>(name), expected[i]);
        EXPECT_EQ(At<std::uint64_t>(ops + 8 * i), file(ops) + delta);
    }
    // The code calls through the relocated function pointers.
    auto apply =
        reinterpret_cast<int(MS_ABI*)(int, int, int)>(FindMemoryExport(image.get(), "Apply"));
    ASSERT_NE(apply, nullptr);
    // Ops holds add, sub and mul, so (7, 5) gives 12, 2 and 35; a wrong relocation would jump to a
    // bad address.
    EXPECT_EQ(apply(0, 7, 5), 12);
    EXPECT_EQ(apply(1, 7, 5), 2);
    EXPECT_EQ(apply(2, 7, 5), 35);
}

TEST_F(MemoryImageTest, I386ImageIsMappedRelocatedAndResolvedWithoutRunning) {
    SKIP_WITHOUT_IMAGES(Arch::I386);
    PeEdit pe(TestImage(Arch::I386, "imports"));
    const std::uint64_t preferred = pe.imageBase();
    test::Occupy taken(preferred);
    ImportTable table;
    FillTable(table, Arch::I386);
    // The resolver is needed because the "imports" image imports from host.dll and more.dll.
    MemoryImageHandle image(LoadMemoryImage(pe.bytes(), table.Resolver()));
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(image->machine(), 0x14c);
    EXPECT_FALSE(image->isPe32Plus());
    EXPECT_FALSE(image->runsOnHost());
    EXPECT_FALSE(image->initialized());
    // One entry for each imported library: host.dll and more.dll.
    EXPECT_EQ(image->libraries().size(), 2u);

    const std::uint64_t base = reinterpret_cast<std::uint64_t>(image->base());
    ASSERT_NE(base, preferred);
    // Every address the image stores is 32 bits wide, so the whole mapping must end at or below 4
    // GiB.
    ASSERT_LE(base + image->size(), std::uint64_t{1} << 32) << "32-bit addresses cannot reach it";
    // Truncated to 32 bits to match the width of the relocated fields.
    const auto delta = static_cast<std::uint32_t>(base - preferred);
    EXPECT_EQ(At<std::uint32_t>(image->base() + pe.imageBaseField()), base);

    // Each exported slot address is a 32-bit absolute address, relocated; the slot it names in
    // the import address table holds what the host's table gave.
    auto* slots = static_cast<std::uint8_t*>(FindMemoryExport(image.get(), "ImportSlots"));
    ASSERT_NE(slots, nullptr);
    const std::uint64_t slotsFile = pe.fileOffset(slots - image->base());
    const std::uintptr_t tokens[] = {kTokenHostAdd, kTokenHostScale, kTokenHostNote,
                                     kTokenMoreValue};
    // ImportSlots lists the slots in the order HostAdd, HostScale, HostNote, MoreValue, which
    // matches `tokens`.
    for (int i = 0; i < 4; ++i) {
        const std::uint32_t slot = At<std::uint32_t>(slots + 4 * i);
        EXPECT_EQ(slot, pe.get<std::uint32_t>(slotsFile + 4 * i) + delta);
        // Each slot is checked to lie inside the mapping before it is dereferenced through its
        // 32-bit address.
        ASSERT_GE(slot, base);
        ASSERT_LT(slot, base + image->size());
        // The slot holds exactly the token FillTable gave for that import, whether it was found by
        // name or by ordinal 7.
        EXPECT_EQ(At<std::uint32_t>(reinterpret_cast<void*>(std::uintptr_t{slot})), tokens[i]);
    }
}

TEST_F(MemoryImageTest, I386DataAddressesMoveWithTheImage) {
    SKIP_WITHOUT_IMAGES(Arch::I386);
    PeEdit pe(TestImage(Arch::I386, "plain"));
    test::Occupy taken(pe.imageBase());
    MemoryImageHandle image(LoadMemoryImage(pe.bytes()));
    ASSERT_NE(image, nullptr);
    // The entry point is not run even with default options, because i386 code is not run on this
    // host.
    EXPECT_FALSE(image->initialized());  // it has an entry point, which never runs here
    const auto delta =
        static_cast<std::uint32_t>(reinterpret_cast<std::uint64_t>(image->base()) - pe.imageBase());
    // Occupying the preferred base guarantees a nonzero delta; without one the comparison below
    // would prove nothing.
    ASSERT_NE(delta, 0u);
    auto* names = static_cast<std::uint8_t*>(FindMemoryExport(image.get(), "Names"));
    ASSERT_NE(names, nullptr);
    const char* expected[] = {"alpha", "beta", "gamma"};
    for (int i = 0; i < 3; ++i) {
        const std::uint32_t name = At<std::uint32_t>(names + 4 * i);
        ASSERT_EQ(name,
                  pe.get<std::uint32_t>(pe.fileOffset(names - image->base()) + 4 * i) + delta);
        EXPECT_STREQ(reinterpret_cast<const char*>(std::uintptr_t{name}), expected[i]);
    }
}

TEST_F(MemoryImageTest, ImportsByNameAndOrdinalAreCalledAndLibrariesGivenBack) {
    SKIP_WITHOUT_IMAGES(Arch::X64);
    ImportTable table;
    FillTable(table, Arch::X64);
    // A raw pointer is used instead of a handle, so that FreeMemoryImage is called at a known
    // point and its effects can be checked afterwards.
    MemoryImage* image = LoadMemoryImage(TestImage(Arch::X64, "imports"), table.Resolver());
    ASSERT_NE(image, nullptr);
    EXPECT_TRUE(image->initialized());
    EXPECT_EQ(host.notes, std::vector<unsigned>{1});  // process attach
    EXPECT_EQ(image->libraries().size(), 2u);
    // One handle is open for each library while the image is loaded.
    EXPECT_EQ(table.openHandles(), 2);

    auto callHost = reinterpret_cast<int(MS_ABI*)(int, int)>(FindMemoryExport(image, "CallHost"));
    ASSERT_NE(callHost, nullptr);
    // HostScale(HostAdd(2, 5)) + MoreValue() = 21 + 1000 = 1021; this needs both name and ordinal
    // imports to be bound correctly.
    EXPECT_EQ(callHost(2, 5), (2 + 5) * 3 + 1000);

    FreeMemoryImage(image);
    // Freeing calls the entry point again with reason 0, after the attach, and then releases both
    // library handles.
    EXPECT_EQ(host.notes, (std::vector<unsigned>{1, 0}));  // then process detach
    EXPECT_EQ(table.openHandles(), 0);
}

TEST_F(MemoryImageTest, OrdinalImportUsesOnlyTheLow16Bits) {
    for (Arch arch : {Arch::X64, Arch::I386}) {
        SCOPED_TRACE(ArchName(arch));
        if (!test::HaveImages(arch)) continue;
        PeEdit pe(TestImage(arch, "imports"));
        int patched = 0;
        // An entry with its top bit set (bit 63 in PE32+, bit 31 in PE32) is an ordinal import. It
        // is rewritten to keep that bit and ordinal 7 in the low 16 bits, with nonzero bits in
        // between.
        for (std::uint64_t entry : pe.importLookupEntries()) {
            if (pe.plus() && (pe.get<std::uint64_t>(entry) >> 63)) {
                pe.put<std::uint64_t>(entry, 0x8000123456780007ull);
                ++patched;
            } else if (!pe.plus() && (pe.get<std::uint32_t>(entry) >> 31)) {
                pe.put<std::uint32_t>(entry, 0xabcd0007u);
                ++patched;
            }
        }
        // The image has exactly one ordinal import, HostScale.
        ASSERT_EQ(patched, 1);
        ImportTable table;
        FillTable(table, arch);
        LoadOptions options;
        options.callEntryPoint = false;
        MemoryImageHandle image(LoadMemoryImage(pe.bytes(), table.Resolver(), options));
        ASSERT_NE(image, nullptr);
        // Only x86-64 code can run; for i386, a load that succeeds shows the patched ordinal still
        // resolved.
        if (arch == Arch::X64) {
            auto callHost =
                reinterpret_cast<int(MS_ABI*)(int, int)>(FindMemoryExport(image.get(), "CallHost"));
            ASSERT_NE(callHost, nullptr);
            // (1 + 1) * 3 + 1000 = 1006.
            EXPECT_EQ(callHost(1, 1), 1006);  // HostScale, ordinal 7, was called
        }
    }
}

TEST_F(MemoryImageTest, ImportThatCannotBeResolvedFailsTheLoadAndReleasesEverything) {
    for (Arch arch : {Arch::X64, Arch::I386}) {
        if (!test::HaveImages(arch)) continue;
        PeEdit pe(TestImage(arch, "imports"));
        const std::uint64_t base = pe.imageBase();
        const std::uint32_t size = pe.get<std::uint32_t>(pe.sizeOfImageField());
        // The range must start out free so that the check after each failed load can detect a
        // mapping left behind.
        ASSERT_TRUE(test::RangeFree(base, size));
        // Each item removes a whole library, a function by name or the ordinal "#7"; every one of
        // them must make the load fail.
        for (std::string_view missing : {"host.dll", "more.dll", "HostAdd", "#7", "MoreValue"}) {
            SCOPED_TRACE(std::string(ArchName(arch)) + " without " + std::string(missing));
            // This reset is needed because the loop runs inside a single test, so SetUp does not
            // run between cases.
            host = HostState{};
            ImportTable table;
            FillTable(table, arch, missing);
            EXPECT_EQ(LoadMemoryImage(pe.bytes(), table.Resolver()), nullptr);
            // Any library handle opened before the failure has to be closed again.
            EXPECT_EQ(table.openHandles(), 0);
            EXPECT_TRUE(host.notes.empty());  // the entry point never ran
            EXPECT_TRUE(test::RangeFree(base, size)) << "the mapping was left behind";
        }
    }
}

TEST_F(MemoryImageTest, EntryPointAnsweringZeroFailsTheLoadWithoutDetach) {
    SKIP_WITHOUT_IMAGES(Arch::X64);
    PeEdit pe(TestImage(Arch::X64, "imports"));
    ASSERT_TRUE(test::RangeFree(pe.imageBase(), pe.get<std::uint32_t>(pe.sizeOfImageField())));
    ImportTable table;
    FillTable(table, Arch::X64);
    // The entry point now answers 0 to process attach, which must make LoadMemoryImage return
    // null.
    host.noteAnswer = 0;
    EXPECT_EQ(LoadMemoryImage(pe.bytes(), table.Resolver()), nullptr);
    // Only the attach call is recorded; a failed attach is not followed by a detach call.
    EXPECT_EQ(host.notes, std::vector<unsigned>{1});
    EXPECT_EQ(table.openHandles(), 0);
    EXPECT_TRUE(test::RangeFree(pe.imageBase(), pe.get<std::uint32_t>(pe.sizeOfImageField())));
}

TEST_F(MemoryImageTest, EntryPointIsNotCalledWhenAbsentOrNotWanted) {
    SKIP_WITHOUT_IMAGES(Arch::X64);
    struct Case {
        const char* name;
        bool zeroEntry;
        bool callEntryPoint;
    } cases[] = {{"no entry point", true, true}, {"entry not wanted", false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        host = HostState{};
        PeEdit pe(TestImage(Arch::X64, "imports"));
        // Zeroing AddressOfEntryPoint leaves the image with no entry point.
        if (c.zeroEntry) pe.put<std::uint32_t>(pe.entryPointField(), 0);
        ImportTable table;
        FillTable(table, Arch::X64);
        LoadOptions options;
        options.callEntryPoint = c.callEntryPoint;
        MemoryImage* image = LoadMemoryImage(pe.bytes(), table.Resolver(), options);
        ASSERT_NE(image, nullptr);
        EXPECT_FALSE(image->initialized());
        auto callHost =
            reinterpret_cast<int(MS_ABI*)(int, int)>(FindMemoryExport(image, "CallHost"));
        ASSERT_NE(callHost, nullptr);
        // 0 * 3 + 1000: the imports are bound even though the entry point never ran.
        EXPECT_EQ(callHost(0, 0), 1000);
        FreeMemoryImage(image);
        // Neither attach nor detach is reported, because an image that was never initialized is
        // not detached when it is freed.
        EXPECT_TRUE(host.notes.empty());
        EXPECT_EQ(table.openHandles(), 0);
    }
}

TEST_F(MemoryImageTest, ExportTableWrittenByTheImagesOwnCodeIsFound) {
    SKIP_WITHOUT_IMAGES(Arch::X64);
    PeEdit pe(TestImage(Arch::X64, "plain"));
    // The first load only finds the RVA of LateNames; that image is freed at the end of the block,
    // before the edited image is loaded.
    std::uint64_t lateNames = 0;
    {
        MemoryImageHandle image(LoadMemoryImage(pe.bytes()));
        ASSERT_NE(image, nullptr);
        auto* address = static_cast<std::uint8_t*>(FindMemoryExport(image.get(), "LateNames"));
        ASSERT_NE(address, nullptr);
        lateNames = address - image->base();
    }
    // One name, in a section without raw data that only the entry point writes; its ordinal
    // lies on a page of zeros and so names the first function.
    const std::uint64_t dir = pe.fileOffset(pe.get<std::uint32_t>(pe.directory(0)));
    pe.put<std::uint32_t>(dir + 24, 1);
    pe.put<std::uint32_t>(dir + 32, static_cast<std::uint32_t>(lateNames));
    // The ordinal array is put one page past LateNames, where it reads as ordinal 0.
    pe.put<std::uint32_t>(dir + 36, static_cast<std::uint32_t>(lateNames + 0x1000));
    // LateNames holds the name's RVA only after the entry point has run, so the lookup must read
    // the export table after initialization.
    MemoryImageHandle image(LoadMemoryImage(pe.bytes()));
    ASSERT_NE(image, nullptr);
    // Ordinal 0 chooses the first RVA in the function table, taken here from the file.
    const auto first = pe.get<std::uint32_t>(pe.fileOffset(pe.get<std::uint32_t>(dir + 28)));
    EXPECT_EQ(FindMemoryExport(image.get(), "LateExport"), image->base() + first);
}

TEST_F(MemoryImageTest, SectionsGetTheProtectionOfTheirFlags) {
    SKIP_WITHOUT_IMAGES(Arch::X64);
    MemoryImageHandle image(LoadMemoryImage(TestImage(Arch::X64, "plain")));
    ASSERT_NE(image, nullptr);
    PeEdit pe(TestImage(Arch::X64, "plain"));
    struct Expect {
        const char* section;
        const char* permissions;
    } table[] = {
        {".text", "r-x"},  {".data", "rw-"},  {".rdata", "r--"},
        {".pdata", "r--"}, {".xdata", "r--"}, {".bss", "rw-"},
        {".edata", "r--"}, {".idata", "rw-"}, {".reloc", "---"},  // discardable: decommitted
    };
    for (const Expect& e : table) {
        const std::uint32_t va = pe.sectionField(e.section, PeEdit::kVirtualAddress);
        EXPECT_EQ(test::MappingPermissions(image->base() + va).substr(0, 3), e.permissions)
            << e.section;
        // readable() has to agree with the host's read flag for the first byte of each section.
        EXPECT_EQ(image->readable(va, 1), e.permissions[0] == 'r') << e.section;
    }
    // The section without raw data is protected over the image's SizeOfUninitializedData.
    const std::uint32_t bss = pe.sectionField(".bss", PeEdit::kVirtualAddress);
    // 0x2200 covers part of the third page, at 0x2000, so that page must be protected too and not
    // just the first two.
    ASSERT_EQ(pe.get<std::uint32_t>(pe.sizeOfUninitializedDataField()), 0x2200u);
    EXPECT_EQ(test::MappingPermissions(image->base() + bss + 0x2000).substr(0, 3), "rw-");
    // Headers stay as they were committed.
    EXPECT_EQ(test::MappingPermissions(image->base()).substr(0, 3), "rw-");
}

TEST_F(MemoryImageTest, SectionWithoutRawDataIsProtectedOverTheImagesDataSize) {
    SKIP_WITHOUT_IMAGES(Arch::X64);
    // The read-only section without raw data spans three pages; the size protected comes from
    // the optional header, chosen by the section's kind of data. Pages left out stay writable.
    struct Case {
        const char* what;
        // Characteristics include the read flag (0x40000000) plus 0x40 for initialized or 0x80 for
        // uninitialized data. With uninitialized data, a size of 0x2000 protects two pages; with
        // initialized data (alone or with both flags), a size of 0x1000 protects one; with neither
        // flag, nothing is protected.
        std::uint32_t characteristics, initializedSize, uninitializedSize;
        const char* pages[3];
    } cases[] = {
        {"uninitialized data", 0x40000080, 0x1000, 0x2000, {"r--", "r--", "rw-"}},
        {"initialized data", 0x40000040, 0x1000, 0x3000, {"r--", "rw-", "rw-"}},
        {"both kinds: initialized wins", 0x400000c0, 0x1000, 0x3000, {"r--", "rw-", "rw-"}},
        {"neither kind: size 0", 0x40000000, 0x3000, 0x3000, {"rw-", "rw-", "rw-"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        PeEdit pe(TestImage(Arch::X64, "plain"));
        pe.put<std::uint32_t>(pe.section(".bss") + PeEdit::kCharacteristics, c.characteristics);
        // Offset 8 of the optional header is SizeOfInitializedData.
        pe.put<std::uint32_t>(pe.optional() + 8, c.initializedSize);
        pe.put<std::uint32_t>(pe.sizeOfUninitializedDataField(), c.uninitializedSize);
        LoadOptions options;
        options.callEntryPoint = false;  // its entry point writes there
        MemoryImageHandle image(LoadMemoryImage(pe.bytes(), {}, options));
        ASSERT_NE(image, nullptr);
        const std::uint32_t bss = pe.sectionField(".bss", PeEdit::kVirtualAddress);
        for (std::uint32_t page = 0; page < 3; ++page)
            EXPECT_EQ(test::MappingPermissions(image->base() + bss + page * 0x1000).substr(0, 3),
                      c.pages[page])
                << "page " << page;
    }
}

TEST_F(MemoryImageTest, SectionWithoutRawDataIsZeroedOverOneSectionAlignment) {
    SKIP_WITHOUT_IMAGES(Arch::X64);
    PeEdit pe(TestImage(Arch::X64, "plain"));
    // The section without raw data is moved onto .data, which is mapped before it.
    const std::uint32_t data = pe.sectionField(".data", PeEdit::kVirtualAddress);
    const std::uint32_t rdata = pe.sectionField(".rdata", PeEdit::kVirtualAddress);
    // .data must be exactly one page before .rdata, so zeroing one section alignment stops where
    // .rdata begins.
    ASSERT_EQ(rdata - data, 0x1000u);
    // Moving .bss onto .data's address makes the zeroing overwrite the page already mapped for
    // .data.
    pe.put<std::uint32_t>(pe.section(".bss") + PeEdit::kVirtualAddress, data);
    // At its preferred base no relocation touches the zeroed page afterwards.
    ASSERT_TRUE(test::RangeFree(pe.imageBase(), pe.get<std::uint32_t>(pe.sizeOfImageField())));
    LoadOptions options;
    options.callEntryPoint = false;
    MemoryImageHandle image(LoadMemoryImage(pe.bytes(), {}, options));
    ASSERT_NE(image, nullptr);
    const std::string zeros(0x1000, '\0');
    // The whole of .data's page must read as zero after the load.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(image->base()) + data, 0x1000), zeros);
    // One section alignment only: the next section keeps its bytes.
    auto* names = static_cast<std::uint8_t*>(FindMemoryExport(image.get(), "Names"));
    ASSERT_NE(names, nullptr);
    // The first Names pointer stays nonzero, so the zeroing did not reach past one alignment.
    EXPECT_NE(At<std::uint64_t>(names), 0u);
}

TEST_F(MemoryImageTest, EachHandledSectionHeaderHoldsItsAddressInMemory) {
    SKIP_WITHOUT_IMAGES(Arch::X64);
    // With a SectionAlignment of 0, sections without raw data are not handled, so their headers
    // are left unchanged.
    for (std::uint32_t alignment : {0x1000u, 0u}) {
        SCOPED_TRACE(alignment);
        PeEdit pe(TestImage(Arch::X64, "plain"));
        pe.put<std::uint32_t>(pe.optional() + 32, alignment);  // SectionAlignment
        LoadOptions options;
        options.callEntryPoint = false;
        MemoryImageHandle image(LoadMemoryImage(pe.bytes(), {}, options));
        ASSERT_NE(image, nullptr);
        for (std::uint16_t i = 0; i < pe.sectionCount(); ++i) {
            // Section headers are 40 bytes each, read here from the file's section table.
            const std::uint64_t header = pe.sectionTable() + 40 * i;
            const std::uint32_t va = pe.get<std::uint32_t>(header + PeEdit::kVirtualAddress);
            const std::uint32_t raw = pe.get<std::uint32_t>(header + PeEdit::kSizeOfRawData);
            // The loader writes each handled section's address in memory into the VirtualSize
            // field of that section's mapped header.
            const auto stored = At<std::uint32_t>(image->base() + header + PeEdit::kVirtualSize);
            if (raw == 0 && alignment == 0)  // not handled: keeps its VirtualSize
                EXPECT_EQ(stored, pe.get<std::uint32_t>(header + PeEdit::kVirtualSize));
            else  // low 32 bits of the address
                EXPECT_EQ(stored, static_cast<std::uint32_t>(
                                      reinterpret_cast<std::uintptr_t>(image->base() + va)));
        }
    }
}

}  // namespace
}  // namespace flvgrab
