// The HDR policy over displays kept in memory: which displays are switched off and back on, what
// the saved file holds, and what a file left by an earlier run does at the next start.
#include <gtest/gtest.h>

#include <filesystem>

#include "QXVell/capture/HdrSwitch.h"
#include "QXVellCore/foundation/Log.h"
#include "support/FakeHdrBackend.h"
#include "support/TempDir.h"

namespace qxvell {
namespace {

using Display = test::FakeHdrBackend::Display;
using Switches = std::vector<std::pair<uint32_t, bool>>;

class HdrSwitchTest : public ::testing::Test {
protected:
    void SetUp() override { Log::setPath(log().string()); }
    void TearDown() override { Log::resetForTesting(); }

    std::filesystem::path log() const { return dir / "log.txt"; }
    std::string logText() const { return test::readFile(log()); }
    std::string path() const { return (dir / "hdr-saved.json").string(); }
    bool fileExists() const { return std::filesystem::exists(path()); }
    std::unique_ptr<HdrSwitch> make(test::FakeHdrBackend*& fake) {
        fake = new test::FakeHdrBackend();
        return std::make_unique<HdrSwitch>(std::unique_ptr<HdrBackend>(fake), [this] { return attached; });
    }

    test::TempDir dir;
    std::vector<uint32_t> attached;
};

TEST_F(HdrSwitchTest, SwitchesOffExactlyTheDisplaysWithHdrOnAndRestoresThem) {
    test::FakeHdrBackend* fake = nullptr;
    auto hdr = make(fake);
    fake->add(5, {true, true});
    fake->add(2, {true, true});
    fake->add(7, {true, false});
    fake->add(4, {false, false});
    attached = {5, 7, 2, 4};
    EXPECT_TRUE(hdr->hdrStatus()) << "displays that support HDR make it matter";

    hdr->setAutoOff(true, path());
    EXPECT_EQ(fake->switches(), (Switches{{5, false}, {2, false}}));
    EXPECT_EQ(test::readFile(path()), "[2,5]");
    EXPECT_EQ(hdr->savedIDs(), (std::set<uint32_t>{2, 5}));
    EXPECT_TRUE(hdr->wantedOff());
    EXPECT_EQ(test::occurrences(logText(), "[显示] 自动关闭 HDR：显示器 "), 2u);
    EXPECT_NE(logText().find("[显示] 自动关闭 HDR：显示器 5"), std::string::npos);

    // A second request does not look at a display attached since.
    fake->add(9, {true, true});
    attached.push_back(9);
    hdr->setAutoOff(true, path());
    EXPECT_EQ(fake->switches().size(), 2u);
    // Nor does a start's restore while this process holds HDR off.
    hdr->restoreAtLaunch(path());
    EXPECT_EQ(fake->switches().size(), 2u);
    EXPECT_TRUE(fileExists());

    hdr->setAutoOff(false, path());
    EXPECT_EQ(fake->switches(), (Switches{{5, false}, {2, false}, {2, true}, {5, true}}));
    EXPECT_FALSE(fileExists());
    EXPECT_TRUE(hdr->savedIDs().empty());
    EXPECT_FALSE(hdr->wantedOff());
    EXPECT_EQ(test::occurrences(logText(), "[显示] 恢复原 HDR 状态：显示器 "), 2u);
    // Only the displays' support is left to make HDR matter.
    EXPECT_TRUE(hdr->hdrStatus());
    attached = {4};
    EXPECT_FALSE(hdr->hdrStatus());
}

TEST_F(HdrSwitchTest, WithoutSwitchesNothingIsSwitchedOrSaved) {
    // No backend at all: HDR does not matter and nothing is switched.
    HdrSwitch none(nullptr, [] { return std::vector<uint32_t>{1, 2}; });
    EXPECT_FALSE(none.hasBackend());
    EXPECT_FALSE(none.hdrStatus());
    none.setAutoOff(true, path());
    EXPECT_TRUE(none.wantedOff());
    EXPECT_TRUE(none.savedIDs().empty());
    EXPECT_FALSE(fileExists());

    // Switches that fail: the displays are remembered, but nothing is logged or written.
    test::FakeHdrBackend* fake = nullptr;
    auto hdr = make(fake);
    fake->add(3, {true, true, true});
    attached = {3};
    hdr->setAutoOff(true, path());
    EXPECT_EQ(hdr->savedIDs(), (std::set<uint32_t>{3}));
    EXPECT_TRUE(hdr->hdrStatus());
    EXPECT_FALSE(fileExists());
    EXPECT_EQ(logText().find("[显示]"), std::string::npos);
}

TEST_F(HdrSwitchTest, AFileLeftBehindIsRestoredAtTheNextStart) {
    const std::string startLine = "[显示] 启动：恢复上次退出前未还原的 HDR（显示器 ";
    const struct {
        const char* what;
        const char* file;
        Switches switched;
        std::optional<std::string> fileAfter;  // none: removed
    } cases[] = {
        {"an attached display", "[3]", {{3, true}}, std::nullopt},
        {"id 0 and a repeat", "[0,3,3]", {{3, true}}, std::nullopt},
        {"a display not attached", "[8,3]", {{3, true}}, std::string("[8]")},
        {"ids that are no display's", "[-3,3.5,1e20,4294967299]", {}, std::nullopt},
        {"an object", "{\"3\":3}", {}, std::string("{\"3\":3}")},
        {"an array of more than numbers", "[3,\"4\"]", {}, std::string("[3,\"4\"]")},
        {"no JSON", "[3", {}, std::string("[3")},
        {"an empty file", "", {}, std::string("")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t logFrom = logText().size();
        test::FakeHdrBackend* fake = nullptr;
        auto hdr = make(fake);
        fake->add(3, {true, false});
        fake->add(4, {true, false});
        attached = {4, 3};
        test::writeFile(path(), c.file);
        hdr->restoreAtLaunch(path());
        EXPECT_EQ(fake->switches(), c.switched);
        EXPECT_EQ(fileExists(), c.fileAfter.has_value());
        if (c.fileAfter) {
            EXPECT_EQ(test::readFile(path()), *c.fileAfter);
        }
        const std::string text = logText().substr(logFrom);
        EXPECT_EQ(test::occurrences(text, startLine), c.switched.size()) << text;
        if (!c.switched.empty()) {
            EXPECT_NE(text.find(startLine + "3）"), std::string::npos) << text;
        }
        EXPECT_FALSE(hdr->wantedOff());
        EXPECT_TRUE(hdr->savedIDs().empty());
        std::filesystem::remove(path());
    }
}

// A display that is gone when its HDR is to come back keeps its id in the file, and a later start
// that finds it attached again switches it back on.
TEST_F(HdrSwitchTest, ADisplayAbsentAtRestoreIsRestoredWhenItIsBack) {
    test::FakeHdrBackend* fake = nullptr;
    auto hdr = make(fake);
    fake->add(3, {true, true});
    fake->add(6, {true, true});
    attached = {3, 6};
    hdr->setAutoOff(true, path());
    ASSERT_EQ(test::readFile(path()), "[3,6]");
    attached = {3};
    hdr->setAutoOff(false, path());
    EXPECT_EQ(test::readFile(path()), "[6]");
    EXPECT_FALSE(fake->enabled(6));

    // Switching off again keeps the absent display's id beside the new ones.
    hdr->setAutoOff(true, path());
    EXPECT_EQ(test::readFile(path()), "[3,6]");
    hdr->setAutoOff(false, path());
    EXPECT_EQ(test::readFile(path()), "[6]");

    test::FakeHdrBackend* next = nullptr;
    auto later = make(next);
    next->add(6, {true, false});
    attached = {3};
    later->restoreAtLaunch(path());
    EXPECT_EQ(test::readFile(path()), "[6]");
    attached = {3, 6};
    later->restoreAtLaunch(path());
    EXPECT_EQ(next->switches(), (Switches{{6, true}}));
    EXPECT_FALSE(fileExists());
}

}  // namespace
}  // namespace qxvell
