#include <gtest/gtest.h>

#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/link/KeyboardMapping.h"

using namespace qxvell;

namespace {

constexpr uint8_t down = 0x01, extended = 0x02, native = 0x80;

Bytes key(int code, uint8_t flags, uint32_t x = 0x1D, uint32_t y = 0x55, uint8_t kind = 1) {
    Bytes r;
    Data::appendU8(r, kind);
    Data::appendU8(r, flags);
    Data::appendU16BE(r, uint64_t(code));
    Data::appendU32BE(r, x);
    Data::appendU32BE(r, y);
    return r;
}

Bytes cat(std::initializer_list<Bytes> records) {
    Bytes out;
    for (const Bytes& r : records) Data::append(out, r);
    return out;
}

}  // namespace

TEST(KeyboardMappingTest, IsWindows) {
    for (const char* os : {"Windows 11", "WIN32", "win64 host", "win", "Win", "windows"})
        EXPECT_TRUE(KeyboardMapping::isWindows(os)) << os;
    for (const char* os : {"winx", "darwin", "macOS 14.2", "", "wi", " windows"})
        EXPECT_FALSE(KeyboardMapping::isWindows(os)) << os;
}

TEST(KeyboardMappingTest, MacViewerWindowsHostSendsOneControl) {
    KeyboardMapping m;
    const char* mac = "macOS 14.5";
    const char* win = "Windows 11 Pro";
    // Command down becomes left Control down without a scan code.
    EXPECT_EQ(m.map(key(91, native | down | extended, 0x5B), mac, win), key(17, down, 0));
    // Control down while Command is held: dropped.
    EXPECT_TRUE(m.map(key(162, native | down, 0x1D), mac, win).empty());
    // Command up: dropped, Control is still down.
    EXPECT_TRUE(m.map(key(91, native | extended), mac, win).empty());
    // Control up: the single Control up.
    EXPECT_EQ(m.map(key(162, native, 0x1D), mac, win), key(17, 0, 0));
    EXPECT_TRUE(m.held.empty());

    // Other keys pass with the capture bit cleared; records without the bit are never rewritten.
    EXPECT_EQ(m.map(cat({key(65, native | down), key(91, down)}), mac, win), cat({key(65, down), key(91, down)}));
    EXPECT_TRUE(m.held.empty());
}

TEST(KeyboardMappingTest, ReleaseEverythingEmptiesHeld) {
    KeyboardMapping m;
    EXPECT_EQ(m.map(key(91, native | down), "mac", "win"), key(17, down, 0));
    const Bytes releaseAll = key(0, 0, 0, 0, 7);
    EXPECT_EQ(m.map(releaseAll, "mac", "win"), releaseAll);
    EXPECT_TRUE(m.held.empty());
    EXPECT_EQ(m.map(key(92, native | down), "mac", "win"), key(17, down, 0));
}

TEST(KeyboardMappingTest, InactiveMappingOnlyClearsTheCaptureBit) {
    KeyboardMapping m;
    m.map(key(91, native | down), "macOS", "Windows");
    ASSERT_FALSE(m.held.empty());
    // A Mac host: the record goes out unchanged but for bit 7, and `held` is emptied.
    EXPECT_EQ(m.map(key(91, native | down | extended, 0x5B), "macOS", "macOS 13"), key(91, down | extended, 0x5B));
    EXPECT_TRUE(m.held.empty());
    // A Windows viewer: likewise.
    EXPECT_EQ(m.map(key(17, native | down), "Windows 10", "Windows 11"), key(17, down));
    EXPECT_TRUE(m.held.empty());
}

TEST(KeyboardMappingTest, OnlyWholeRecordsCount) {
    KeyboardMapping m;
    Bytes two = cat({key(65, down), key(66, down)});
    Bytes partial = two;
    partial.push_back(1);
    EXPECT_EQ(m.map(partial, "macOS", "Windows"), two);
    EXPECT_TRUE(m.map(Bytes(two.begin(), two.begin() + 11), "macOS", "Windows").empty());
    // Unknown kinds pass unchanged, bit 7 included.
    const Bytes mouse = key(3, native | down, 5, 6, 2);
    EXPECT_EQ(m.map(mouse, "macOS", "Windows"), mouse);
}
