// Annex B access units: the start-code scan, the parameter sets kept for the decoder and the
// sample without them, on hand-made streams and on real libx264 and libx265 output.
#include <gtest/gtest.h>

#include "QXVell/video/AnnexB.h"
#include "TestStreams.h"

namespace qxvell::test {
namespace {

using AnnexB::ParameterSets;

std::vector<Bytes> unitBytes(const Bytes& stream) {
    std::vector<Bytes> out;
    for (const auto& unit : AnnexB::units(stream))
        out.emplace_back(stream.begin() + ptrdiff_t(unit.begin), stream.begin() + ptrdiff_t(unit.end));
    return out;
}

TEST(AnnexBTest, TheScanFindsUnitsBehindBothStartCodesAndDropsZeros) {
    struct Case {
        const char* what;
        Bytes stream;
        std::vector<Bytes> units;
    };
    const std::vector<Case> cases = {
        {"3- and 4-byte codes", {0, 0, 1, 0x67, 0xAA, 0, 0, 0, 1, 0x68, 0xBB}, {{0x67, 0xAA}, {0x68, 0xBB}}},
        {"trailing zeros end the unit", {0, 0, 1, 0x65, 0x11, 0x22, 0, 0, 0, 0, 1, 0x41}, {{0x65, 0x11, 0x22}, {0x41}}},
        {"a unit of zeros only", {0, 0, 1, 0, 0}, {}},
        {"shorter than a start code", {0, 0}, {}},
        {"bytes before the first code are ignored", {9, 9, 9, 0, 0, 1, 0x09, 0x10}, {{0x09, 0x10}}},
        {"two codes in a row", {0, 0, 1, 0, 0, 1, 0x41, 1}, {{0x41, 1}}},
        {"a code at the very end", {0, 0, 1, 0x41, 0, 0, 1}, {{0x41}}},
        {"no start code at all", {1, 2, 3, 4, 5}, {}},
        {"emulation bytes stay inside", {0, 0, 1, 0x41, 0, 0, 3, 1, 7}, {{0x41, 0, 0, 3, 1, 7}}},
    };
    for (const auto& c : cases) EXPECT_EQ(unitBytes(c.stream), c.units) << c.what;
}

TEST(AnnexBTest, ParameterSetsKeepTheFirstOfEachKind) {
    const Bytes h264 = {0, 0, 1, 0x67, 0xAA, 0, 0, 0, 1, 0x68, 0xBB, 0, 0, 1, 0x67, 0xCC, 0, 0, 1, 0x68, 0xDD};
    EXPECT_EQ(AnnexB::parameterSets(h264, false), (ParameterSets{std::nullopt, Bytes{0x67, 0xAA}, Bytes{0x68, 0xBB}}));

    // HEVC headers: 0x40 type 32 (VPS), 0x42 type 33 (SPS), 0x44 type 34 (PPS), 0x26 type 19 (IDR).
    const Bytes hevc = {0, 0, 1, 0x40, 1, 0, 0, 1, 0x42, 1, 0, 0, 1, 0x44, 1, 0, 0, 1, 0x26, 1, 0xAB};
    EXPECT_EQ(AnnexB::parameterSets(hevc, true), (ParameterSets{Bytes{0x40, 1}, Bytes{0x42, 1}, Bytes{0x44, 1}}));
    EXPECT_EQ(AnnexB::sample(hevc, true), (Bytes{0, 0, 0, 1, 0x26, 1, 0xAB}));
    // Read as H.264 the same bytes hold no parameter set.
    EXPECT_EQ(AnnexB::parameterSets(hevc, false), ParameterSets{});
}

TEST(AnnexBTest, TheSampleLeavesOutParameterSetsAndDelimiters) {
    struct Case {
        const char* what;
        Bytes stream;
        bool hevc;
        Bytes sample;
    };
    const std::vector<Case> cases = {
        {"H.264 key frame: SPS, PPS, delimiter, IDR slice",
         {0, 0, 0, 1, 0x67, 1, 0, 0, 1, 0x68, 2, 0, 0, 1, 0x09, 0xF0, 0, 0, 1, 0x65, 0x88, 0x84},
         false,
         {0, 0, 0, 1, 0x65, 0x88, 0x84}},
        {"H.264 SEI stays, in order",
         {0, 0, 1, 0x06, 5, 0, 0, 1, 0x41, 9},
         false,
         {0, 0, 0, 1, 0x06, 5, 0, 0, 0, 1, 0x41, 9}},
        {"HEVC parameter sets and a delimiter only", {0, 0, 1, 0x40, 1, 0, 0, 1, 0x42, 1, 0, 0, 1, 0x44, 1, 0, 0, 1, 0x46, 1}, true, {}},
        {"HEVC type 36 (end of sequence) stays", {0, 0, 1, 0x48, 1}, true, {0, 0, 0, 1, 0x48, 1}},
        {"H.264 type 10 (end of sequence) stays", {0, 0, 1, 0x0A}, false, {0, 0, 0, 1, 0x0A}},
        {"input under 3 bytes", {0, 1}, false, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(AnnexB::sample(c.stream, c.hevc), c.sample) << c.what;
}

TEST(AnnexBTest, RealKeyFramesCarryTheirParameterSets) {
    for (const bool hevc : {false, true}) {
        const TestStream stream = encodeStream(hevc, 320, 240, 3, 30, [](int n) { return patternBgra(320, 240, n); });
        ASSERT_EQ(stream.units.size(), 3u) << (hevc ? "libx265" : "libx264");
        ASSERT_TRUE(stream.keys[0]);
        const ParameterSets sets = AnnexB::parameterSets(stream.units[0], hevc);
        EXPECT_EQ(bool(sets.vps), hevc);
        ASSERT_TRUE(sets.sps && sets.pps);
        EXPECT_EQ(hevc ? ((*sets.sps)[0] >> 1) & 0x3F : (*sets.sps)[0] & 0x1F, hevc ? 33 : 7);
        const Bytes sample = AnnexB::sample(stream.units[0], hevc);
        ASSERT_FALSE(sample.empty());
        for (const auto& unit : AnnexB::units(sample)) EXPECT_FALSE(AnnexB::leftOut(sample[unit.begin], hevc));
        // A frame after the key frame carries none.
        EXPECT_EQ(AnnexB::parameterSets(stream.units[1], hevc), ParameterSets{});
    }
}

}  // namespace
}  // namespace qxvell::test
