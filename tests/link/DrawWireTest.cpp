#include <gtest/gtest.h>

#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/link/DrawReceive.h"
#include "QXVellCore/link/DrawWire.h"

using namespace qxvell;

TEST(DrawWireTest, ControlMessageShapes) {
    struct Case {
        uint8_t kind;
        size_t length;
        bool valid;
    };
    const Case cases[] = {
        {121, 4, true},    {121, 3, false},    {121, 5, false},   {129, 4, true},   {129, 8, false},
        {122, 4, true},    {122, 4096, true},  {122, 2, false},   {122, 5, false},  {122, 4097, false},
        {122, 4098, false}, {123, 8, true},    {123, 8192, true}, {123, 0, false},  {123, 12, false},
        {123, 8200, false}, {120, 4, false},   {124, 4, false},   {125, 4, false},  {128, 4, false},
        {127, 8, false},   {0, 4, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(DrawWire::isValid(c.kind, Bytes(c.length, 0)), c.valid) << int(c.kind) << " " << c.length;
}

TEST(DrawWireTest, CopyTagAndSequences) {
    EXPECT_EQ(DrawWire::copyTag(1), 0x040C5B8Cu);
    EXPECT_EQ(DrawWire::next(0xFFFFFFFFu), 1u);
    EXPECT_EQ(DrawWire::next(0), 1u);
    EXPECT_EQ(DrawWire::next(41), 42u);
}

TEST(DrawWireTest, StoredBlockFallbackBytesAndTheyInflate) {
    EXPECT_EQ(DrawWire::storedBlock(Bytes{0xAB, 0xCD, 0xEF}), (Bytes{0x01, 0x03, 0x00, 0xFC, 0xFF, 0xAB, 0xCD, 0xEF}));

    // A stored block is an ordinary DEFLATE stream to a reader.
    const Bytes pixels{10, 20, 30, 40, 50, 60};
    const Bytes payload = DrawWire::filterCell(pixels, 2, 1);
    auto rgba = DrawReceive::decode(DrawWire::storedBlock(payload), 2, 1);
    ASSERT_TRUE(rgba);
    EXPECT_EQ(*rgba, (Bytes{10, 20, 30, 255, 40, 50, 60, 255}));
}

TEST(DrawWireTest, FilteredCellIsSubFilteredRowsAndCompressesLosslessly) {
    const Bytes pixels{1, 2, 3, 5, 7, 9, 4, 4, 4,  //
                       0, 0, 0, 255, 255, 255, 1, 1, 1};
    EXPECT_EQ(DrawWire::filterCell(pixels, 3, 2),
              (Bytes{1, 1, 1, 2, 3, 4, 5, 6, 255, 253, 251,  //
                     1, 0, 0, 0, 255, 255, 255, 2, 2, 2}));

    // A real cell through the compressor comes back unchanged.
    Bytes cell(64 * 64 * 3);
    for (size_t i = 0; i < cell.size(); i++) cell[i] = uint8_t((i * 7) ^ (i >> 5));
    const Bytes compressed = DrawWire::deflate(DrawWire::filterCell(cell, 64, 64));
    EXPECT_LT(compressed.size(), cell.size());
    auto rgba = DrawReceive::decode(compressed, 64, 64);
    ASSERT_TRUE(rgba);
    for (size_t p = 0; p < 64 * 64; p++) {
        ASSERT_EQ((*rgba)[4 * p], cell[3 * p]);
        ASSERT_EQ((*rgba)[4 * p + 1], cell[3 * p + 1]);
        ASSERT_EQ((*rgba)[4 * p + 2], cell[3 * p + 2]);
        ASSERT_EQ((*rgba)[4 * p + 3], 255);
    }
}

TEST(DrawWireTest, OperationLayout) {
    Bytes out;
    DrawWire::appendOp(out, DrawWire::copy, 64, 128, 64, 16, 7, Bytes{0, 0, 0, 64, 1, 2, 3, 4});
    EXPECT_EQ(out, (Bytes{0x43, 0, 64, 0, 128, 0, 64, 0, 16, 0, 0, 0, 7, 0, 0, 0, 8, 0, 0, 0, 64, 1, 2, 3, 4}));
}
