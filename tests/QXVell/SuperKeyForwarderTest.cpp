// What leaves the viewer while this machine controls others from its own mouse and keyboard, without
// a display: whole pixels of relative motion with their fractions carried, and the Super key with
// the keys typed under it as key records, released when Super goes up or forwarding moves.
#include <gtest/gtest.h>
#include <X11/keysym.h>

#include <vector>

#include "QXVell/input/X11KeyMap.h"
#include "QXVell/shell/platform/RelativeMouse.h"
#include "QXVell/shell/platform/SuperKeyForwarder.h"

namespace qxvell {
namespace {

TEST(RelativeMouseTest, WholePixelsLeaveAndFractionsCarryWithTheirSign) {
    struct Case {
        const char* what;
        double scale;
        std::vector<std::pair<double, double>> moves;
        std::vector<std::pair<int64_t, int64_t>> reported;
        double remX, remY;
    } cases[] = {
        {"a quarter at scale 2 twice", 2.0, {{0.25, 0}, {0.25, 0}}, {{1, 0}}, 0, 0},
        {"negative truncates toward zero", 2.0, {{-0.75, 0.75}}, {{-1, 1}}, -0.5, 0.5},
        {"slow motion adds up without loss", 1.0, {{0.4, -0.4}, {0.4, -0.4}, {0.4, -0.4}}, {{1, -1}}, 0.2, -0.2},
        {"each axis alone", 1.0, {{3, 0}, {0, -2}}, {{3, 0}, {0, -2}}, 0, 0},
        {"nothing whole, nothing reported", 1.0, {{0.5, 0.5}}, {}, 0.5, 0.5},
    };
    for (const auto& c : cases) {
        RelativeMouse mouse;
        std::vector<std::pair<int64_t, int64_t>> reported;
        mouse.onMove = [&](int64_t dx, int64_t dy) { reported.emplace_back(dx, dy); };
        mouse.active = true;
        mouse.scale = c.scale;
        for (auto [dx, dy] : c.moves) mouse.handleMove(dx, dy);
        EXPECT_EQ(reported, c.reported) << c.what;
        EXPECT_NEAR(mouse.remX, c.remX, 1e-9) << c.what;
        EXPECT_NEAR(mouse.remY, c.remY, 1e-9) << c.what;
        mouse.active = false;
    }
    // Outside a capture nothing moves.
    RelativeMouse idle;
    int calls = 0;
    idle.onMove = [&](int64_t, int64_t) { ++calls; };
    idle.handleMove(5, 5);
    EXPECT_EQ(calls, 0);
}

struct Rec {
    uint16_t vk;
    uint8_t flags;
    uint32_t scan;
    bool operator==(const Rec&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Rec& r) {
    return out << "{vk " << r.vk << " flags 0x" << std::hex << int(r.flags) << std::dec << " scan " << r.scan << "}";
}

Rec decode(const Bytes& b) {
    EXPECT_EQ(b.size(), 12u);
    EXPECT_EQ(b[0], 1);
    EXPECT_EQ(b[8] | b[9] | b[10] | b[11], 0);
    return Rec{uint16_t(b[2] << 8 | b[3]), b[1], uint32_t(b[4]) << 24 | uint32_t(b[5]) << 16 | uint32_t(b[6]) << 8 | b[7]};
}

TEST(SuperKeyForwarderTest, KeysBecomeRecordsTheHostTypesAsTheSameKey) {
    struct Case {
        uint32_t keysym;
        uint16_t vk;
        bool extended;
        uint32_t scan;
        uint32_t typedAs;  // what the host's key map makes of the record
    } cases[] = {
        {XK_Super_L, 91, true, 0, XK_Super_L}, {XK_Super_R, 91, true, 0, XK_Super_L},
        {XK_d, 68, false, 0, XK_d},            {XK_D, 68, false, 0, XK_d},
        {XK_Tab, 9, false, 0, XK_Tab},         {XK_1, 49, false, 0, XK_1},
        {XK_Shift_L, 16, false, 0, XK_Shift_L}, {XK_Shift_R, 16, false, 54, XK_Shift_R},
        {XK_Control_R, 17, true, 0, XK_Control_R}, {XK_Alt_R, 18, true, 0, XK_Alt_R},
        {XK_Left, 37, true, 0, XK_Left},       {XK_Delete, 46, true, 0, XK_Delete},
        {XK_KP_Divide, 111, true, 0, XK_KP_Divide}, {XK_KP_Enter, 13, true, 0, XK_KP_Enter},
        {XK_F5, 116, false, 0, XK_F5},
    };
    for (const auto& c : cases) {
        for (bool down : {true, false}) {
            for (bool caps : {true, false}) {
                auto bytes = SuperKeyForwarder::keyRecord(c.keysym, down, caps);
                ASSERT_TRUE(bytes) << c.keysym;
                const uint8_t flags = 0x84 | (down ? 0x01 : 0) | (c.extended ? 0x02 : 0) | (caps ? 0x08 : 0);
                EXPECT_EQ(decode(*bytes), (Rec{c.vk, flags, c.scan})) << std::hex << c.keysym;
            }
        }
        EXPECT_EQ(X11KeyMap::keysym(c.vk, c.scan, c.extended), c.typedAs) << std::hex << c.keysym;
    }
    // A key without a virtual-key code is never forwarded.
    EXPECT_FALSE(SuperKeyForwarder::keyRecord(XK_Multi_key, true, false));
}

class SuperKeyForwarding : public ::testing::Test {
protected:
    int64_t now = 1000;
    SuperKeyForwarder keys{[this] { return now; }};
    std::vector<Rec> sent;
    int notified = 0;

    void SetUp() override {
        keys.onKeySent = [this] { ++notified; };
        keys.attach(nullptr, [this](const Bytes& b) { sent.push_back(decode(b)); });
    }
    static Rec down(uint16_t vk, bool extended = false) { return {vk, uint8_t(0x85 | (extended ? 2 : 0)), 0}; }
    static Rec up(uint16_t vk, bool extended = false) { return {vk, uint8_t(0x84 | (extended ? 2 : 0)), 0}; }
};

TEST_F(SuperKeyForwarding, SuperAndWhatIsTypedUnderItAreTakenPlainKeysPass) {
    EXPECT_FALSE(keys.handleKey(XK_c, true, false));
    EXPECT_FALSE(keys.handleKey(XK_c, false, false));
    EXPECT_TRUE(sent.empty());

    EXPECT_TRUE(keys.handleKey(XK_Super_R, true, false));
    EXPECT_TRUE(keys.handleKey(XK_Super_L, true, false));  // a repeat or the other Super: nothing new
    EXPECT_TRUE(keys.handleKey(XK_c, true, false));
    EXPECT_TRUE(keys.handleKey(XK_c, false, false));
    EXPECT_TRUE(keys.handleKey(XK_Super_R, false, false));
    EXPECT_EQ(sent, (std::vector<Rec>{down(91, true), down(67), up(67), up(91, true)}));
    EXPECT_FALSE(keys.handleKey(XK_c, true, false));
}

TEST_F(SuperKeyForwarding, ReleasesComeWhenSuperGoesUpAndWhenForwardingMoves) {
    // Super up before the key: its release leaves with Super's, its own key-up then passes.
    keys.handleKey(XK_Super_L, true, false);
    keys.handleKey(XK_c, true, true);
    keys.handleKey(XK_Super_L, false, false);
    EXPECT_EQ(sent, (std::vector<Rec>{down(91, true), {67, 0x8D, 0}, up(67), up(91, true)}));
    EXPECT_FALSE(keys.handleKey(XK_c, false, false));

    // Binding again releases through the previous send function, and only there.
    sent.clear();
    keys.handleKey(XK_Super_L, true, false);
    keys.handleKey(XK_Tab, true, false);
    std::vector<Rec> other;
    keys.attach(nullptr, [&](const Bytes& b) { other.push_back(decode(b)); });
    EXPECT_EQ(sent, (std::vector<Rec>{down(91, true), down(9), up(9), up(91, true)}));
    EXPECT_TRUE(other.empty());
    EXPECT_FALSE(keys.handleKey(XK_Tab, false, false));
}

TEST_F(SuperKeyForwarding, HeldKeysRepeatAndTheHookHearsAtMostEvery250Ms) {
    keys.handleKey(XK_Super_L, true, false);  // t 1000: heard
    for (int64_t t : {1100, 1249, 1250, 1400, 1499, 1500}) {
        now = t;
        keys.handleKey(XK_a, true, false);
    }
    EXPECT_EQ(sent.size(), 7u);
    EXPECT_EQ(sent.back(), down(65));
    EXPECT_EQ(notified, 3);  // 1000, 1250, 1500
}

}  // namespace
}  // namespace qxvell
