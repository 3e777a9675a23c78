// SkinLibrary: our own style worn through the desktop program's hooks, or a skinning kit held as
// a DLL image (a stand-in built from pe/kit.c) loaded from memory.
#include "PeFixture.h"

#include "skin/ImportTable.h"
#include "skin/SkinLibrary.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace flvgrab {
namespace {

using test::Arch;
using test::TestImage;

// Each hook call is logged in order, so the final check shows that a second Attach and a second
// Detach add nothing.
TEST(SkinLibraryStyle, StyleIsAppliedOnceAtAttachAndRemovedOnceAtDetach) {
    std::vector<std::string> calls;
    {
        // The second argument pairs an apply hook, which is given the style text, with a remove
        // hook; the inner block ends the object before the log is checked.
        SkinLibrary skin(
            "QWidget { color: #222; }",
            {[&](std::string_view style) { calls.push_back("apply " + std::string(style)); },
             [&] { calls.push_back("remove"); }});
        EXPECT_TRUE(calls.empty());  // nothing is worn before the main window exists
        skin.Attach();
        skin.Attach();
        EXPECT_TRUE(skin.attached());
        skin.Detach();
        skin.Detach();
        EXPECT_FALSE(skin.attached());
    }
    EXPECT_EQ(calls, (std::vector<std::string>{"apply QWidget { color: #222; }", "remove"}));
}

TEST(SkinLibraryStyle, DestructionDetachesAStyleStillWorn) {
    int removed = 0;
    {
        SkinLibrary skin("x", {[](std::string_view) {}, [&] { ++removed; }});
        skin.Attach();
    }
    // The first object was still attached when its block closed, so its destructor ran the remove
    // hook once.
    EXPECT_EQ(removed, 1);
    {
        SkinLibrary skin("x", {[](std::string_view) {}, [&] { ++removed; }});
    }
    EXPECT_EQ(removed, 1);  // never attached, nothing to remove
}

TEST(SkinLibraryStyle, WithoutHooksNothingIsAttached) {
    SkinLibrary skin("x", {});
    // With an empty hook pair and no kit image, Attach leaves the object unattached and there is
    // no image to report.
    skin.Attach();
    EXPECT_FALSE(skin.attached());
    EXPECT_EQ(skin.image(), nullptr);
}

struct KitEvent {
    int event;
    const void* pointer;
    std::string data;
    int length;
    std::string text;
    int a, b, c;
};
// Shared by every kit test, so each one clears it before loading the kit.
std::vector<KitEvent> kitEvents;

// Given to the kit through the import table; ms_abi makes it take its arguments in the Microsoft
// x64 calling convention that code in the DLL image uses.
__attribute__((ms_abi)) void HostKitEvent(int event, const void* data, int length, const char* text,
                                          int a, int b, int c) {
    KitEvent e{event, data, {}, length, text ? text : "<none>", a, b, c};
    // Only event 1 carries a buffer to copy; for the others just the pointer is kept, such as the
    // image base on event 10.
    if (event == 1 && data && length > 0) e.data.assign(static_cast<const char*>(data), length);
    kitEvents.push_back(e);
}

std::vector<int> EventNumbers() {
    std::vector<int> numbers;
    for (const KitEvent& e : kitEvents) numbers.push_back(e.event);
    return numbers;
}

// 30304 bytes beginning with ".SHE", the rest filled with i * 7 cut to a char, so a short or
// shifted copy shows: byte 4 is 28 and byte 40 is 280 - 256 = 24.
std::string SkinData() {
    std::string data = ".SHE";
    data.resize(30304);
    for (std::size_t i = 4; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    return data;
}

TEST(SkinLibraryKit, KitIsStartedAttachedDetachedAndReleasedInOrder) {
    SKIP_WITHOUT_IMAGES(Arch::X64);
    kitEvents.clear();
    ImportTable table;
    // The kit's import host.dll!HostKitEvent resolves through this table to the recorder above.
    table.Add("host.dll", "HostKitEvent", &HostKitEvent);
    const std::string skinData = SkinData();
    {
        SkinLibrary skin({TestImage(Arch::X64, "kit")}, skinData, table.Resolver());
        ASSERT_NE(skin.image(), nullptr);
        ASSERT_EQ(EventNumbers(), std::vector<int>{10});  // the kit's entry point, attach
        // The first event, raised while the image loads, passes the image's own base address.
        EXPECT_EQ(kitEvents[0].pointer, skin.image()->base());

        skin.Attach();
        skin.Attach();
        // The second Attach raises no second event 1.
        ASSERT_EQ(EventNumbers(), (std::vector<int>{10, 1}));
        const KitEvent& attach = kitEvents[1];
        // The kit receives the whole skin buffer with its exact length, an empty text and zeros in
        // the three integer arguments.
        EXPECT_EQ(attach.length, 30304);
        EXPECT_TRUE(attach.data == skinData) << "the kit was handed other bytes";
        EXPECT_EQ(attach.text, "");
        EXPECT_EQ(attach.a, 0);
        EXPECT_EQ(attach.b, 0);
        EXPECT_EQ(attach.c, 0);
    }
    // Exit: SkinH_Detach, then the library is released (its entry point, detach).
    EXPECT_EQ(EventNumbers(), (std::vector<int>{10, 1, 2, 11}));
    // Releasing the image also releases every handle the resolver opened.
    EXPECT_EQ(table.openHandles(), 0);
}

TEST(SkinLibraryKit, KitOfAnotherMachineIsHeldButNeverCalled) {
    SKIP_WITHOUT_IMAGES(Arch::I386);
    kitEvents.clear();
    ImportTable table;
    // The address is listed only so the import resolves; the kit is never run, so it is never
    // called.
    table.Add("host.dll", "HostKitEvent", reinterpret_cast<void*>(0x51000000));
    SkinLibrary skin({TestImage(Arch::I386, "kit")}, SkinData(), table.Resolver());
    ASSERT_NE(skin.image(), nullptr);
    // An i386 image on this host loads and its exports can be looked up, but Attach declines to
    // call into it.
    EXPECT_FALSE(skin.image()->runsOnHost());
    EXPECT_NE(FindMemoryExport(skin.image(), "SkinH_AttachRes"), nullptr);
    skin.Attach();
    EXPECT_FALSE(skin.attached());
}

TEST(SkinLibraryKit, KitThatDoesNotLoadLeavesTheOrdinaryLook) {
    kitEvents.clear();
    // Input that is not an image, an empty image and, when available, a real kit whose import
    // cannot be resolved.
    std::vector<std::string> images = {"not a DLL at all", ""};
    if (test::HaveImages(Arch::X64)) images.push_back(TestImage(Arch::X64, "kit"));
    for (const std::string& image : images) {
        // No resolver: the kit's import of HostKitEvent cannot be resolved.
        SkinLibrary skin(SkinLibrary::KitImage{image}, SkinData());
        EXPECT_EQ(skin.image(), nullptr);
        skin.Attach();
        EXPECT_FALSE(skin.attached());
    }
    // No event at all means the kit's entry point never ran for any of these inputs.
    EXPECT_TRUE(kitEvents.empty());
}

}  // namespace
}  // namespace flvgrab
