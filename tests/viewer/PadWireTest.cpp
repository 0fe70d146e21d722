#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "QXVellCore/viewer/PadWire.h"

using namespace qxvell;

namespace {

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

}  // namespace

TEST(PadWireTest, AnalogValuesRoundAwayFromZeroAndClamp) {
    struct Case {
        int64_t deadZone;
        float value;
        int64_t axis;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    const float inf = std::numeric_limits<float>::infinity();
    const Case axes[] = {
        {1000, 0.03f, 0},     {1000, 0.031f, 1016}, {1000, -0.031f, -1016}, {0, -1.0f, -32767},
        {0, -1.5f, -32768},   {0, 2.0f, 32767},     {0, 1e30f, 32767},      {0, -1e30f, -32768},
        {0, nan, 0},          {0, inf, 0},          {0, -inf, 0},           {0, 0.5f, 16384},
        {0, -0.5f, -16384},   {1000, 0.0f, 0},      {16384, 0.5f, 16384},   {16385, 0.5f, 0},
    };
    for (const Case& c : axes) EXPECT_EQ(PadWire::axisValue(c.deadZone, c.value), c.axis) << c.deadZone << " " << c.value;

    const std::pair<float, int64_t> triggers[] = {
        {0.5f, 128}, {-0.2f, 0}, {1.2f, 255}, {0.0f, 0}, {1.0f, 255}, {0.002f, 1}, {0.001f, 0},
        {nan, 0},    {inf, 0},   {-inf, 0},   {1e30f, 255},
    };
    for (const auto& [value, expected] : triggers) EXPECT_EQ(PadWire::triggerValue(value), expected) << value;
}

TEST(PadWireTest, RecordEncodings) {
    using PadWire::buttonA;
    using PadWire::dpadUp;
    struct Case {
        const char* name;
        Bytes bytes;
        Bytes expected;
    };
    const Case cases[] = {
        {"flags layout", PadWire::record(7, PadWire::flags(6, true, true), 0x1234, 0x01020304, 0xA0B0C0D0),
         {7, 0x0E, 0x12, 0x34, 1, 2, 3, 4, 0xA0, 0xB0, 0xC0, 0xD0}},
        {"removed xbox slot 2", PadWire::removedRecord(2, false), {10, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"removed ps slot 2", PadWire::removedRecord(2, true), {10, 0x0A, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"buttons with triggers", PadWire::buttonsRecord(1, false, buttonA | dpadUp, 17, 200, true),
         {10, 0x05, 0x10, 0x01, 0, 0, 200, 17, 0, 0, 0, 0}},
        {"buttons keep 16 bits, triggers clamp",
         PadWire::buttonsRecord(3, true, 0x1FFFF, -5, 999, true), {10, 0x0F, 0xFF, 0xFF, 0, 0, 255, 0, 0, 0, 0, 0}},
        {"buttons of an absent controller", PadWire::buttonsRecord(0, false, 0, 0, 0, false),
         {10, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"sticks, lx -1", PadWire::sticksRecord(0, false, -1, 0, 0, 0), {11, 0x04, 0, 0, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0}},
        {"sticks, every axis and clamping", PadWire::sticksRecord(5, true, 0x1234, -32768, 40000, -40000),
         {11, 0x0D, 0, 0, 0x12, 0x34, 0x80, 0x00, 0x7F, 0xFF, 0x80, 0x00}},
        {"neutral pair", PadWire::neutralRecords(1, true),
         cat({10, 0x0D, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, {11, 0x0D, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
    };
    for (const Case& c : cases) EXPECT_EQ(c.bytes, c.expected) << c.name;
}

TEST(PadWireTest, FeedbackBodies) {
    using Light = std::vector<int64_t>;
    struct Case {
        Bytes body;
        std::optional<PadFeedback> expected;
    };
    const Case cases[] = {
        {{}, std::nullopt},
        {{1, 200}, std::nullopt},
        {{1, 200, 0}, PadFeedback{1, 200, 0, std::nullopt}},
        {{0xFD, 1, 2, 3, 4}, PadFeedback{1, 1, 2, std::nullopt}},  // 5 bytes: rumble only
        {{2, 9, 8, 255, 0, 128}, PadFeedback{2, 9, 8, Light{255, 0, 128}}},
        {{3, 0, 0, 1, 2, 3, 4, 5}, PadFeedback{3, 0, 0, Light{1, 2, 3}}},  // bytes past the sixth ignored
    };
    for (const Case& c : cases) EXPECT_EQ(PadWire::parseFeedback(c.body), c.expected) << c.body.size();

    // Building clamps, keeps the slot bits and takes the first three light values.
    EXPECT_EQ(PadWire::feedbackBytes({6, 300, -1, std::nullopt}), (Bytes{2, 255, 0}));
    EXPECT_EQ(PadWire::feedbackBytes({1, 5, 6, Light{1, 2}}), (Bytes{1, 5, 6}));
    EXPECT_EQ(PadWire::feedbackBytes({1, 5, 6, Light{-3, 256, 7, 99}}), (Bytes{1, 5, 6, 0, 255, 7}));

    // What is built reads back as the same feedback.
    for (const PadFeedback& f : {PadFeedback{0, 0, 0, std::nullopt}, PadFeedback{3, 255, 17, std::nullopt},
                                 PadFeedback{2, 1, 2, Light{10, 20, 30}}}) {
        EXPECT_EQ(PadWire::parseFeedback(PadWire::feedbackBytes(f)), f);
    }
}
