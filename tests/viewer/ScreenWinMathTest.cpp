// The pure side of detached screen windows: page queries, safe ids, reading a page's cell report
// and mapping every window's cells into one window's pixels.
#include <gtest/gtest.h>

#include "QXVellCore/viewer/ScreenWinMath.h"

namespace qxvell {
namespace {

JSON::Value cell(const std::string& peer, int64_t mon, JSON::Value x, JSON::Value y, JSON::Value w, JSON::Value h) {
    return JSON::Value::object({{"peer", peer}, {"mon", mon}, {"x", x}, {"y", y}, {"w", w}, {"h", h}});
}

JSON::Value body(double dpr, std::vector<JSON::Value> cells) {
    JSON::Value list = JSON::Value::array();
    for (auto& c : cells) list.push(std::move(c));
    return JSON::Value::object({{"dpr", dpr}, {"cells", list}});
}

TEST(ScreenWinMathTest, QueriesAndSafeIds) {
    ScreenWinEntry entry{"screen-3", "ab12", 1, 0, "显示屏 2", false};
    EXPECT_EQ(entry.query(), "qxWindow=screen-3&peer=ab12&mon=1");
    entry.vid = 7;
    EXPECT_EQ(entry.query(), "qxWindow=screen-3&peer=ab12&mon=1&vid=7");

    const std::pair<std::string, bool> ids[] = {
        {"", false}, {std::string(65, 'a'), false}, {"dev_01-A", true}, {"a b", false}, {"a.b", false}, {"é", false}};
    for (const auto& [text, safe] : ids) EXPECT_EQ(ScreenWinMath::isSafeId(text), safe) << text;
}

TEST(ScreenWinMathTest, CellReportsKeepOnlyValidCellsUpToSixteen) {
    struct Case {
        const char* what;
        JSON::Value body;
        size_t kept;
    };
    const Case cases[] = {
        {"dpr 0.2 counts as 1", body(0.2, {cell("ab", 0, 0, 0, 1, 50)}), 0},
        {"dpr 9 counts as 1", body(9, {cell("ab", 0, 0, 0, 1, 50)}), 0},
        {"dpr 2 takes a cell 1 wide", body(2, {cell("ab", 0, 0, 0, 1, 50)}), 1},
        {"dpr 1 drops it", body(1, {cell("ab", 0, 0, 0, 1, 50)}), 0},
        {"mon 16", body(1, {cell("ab", 16, 0, 0, 10, 10)}), 0},
        {"mon -1", body(1, {cell("ab", -1, 0, 0, 10, 10)}), 0},
        {"peer with a space", body(1, {cell("a b", 0, 0, 0, 10, 10)}), 0},
        {"not an object", JSON::Value::object({{"cells", JSON::Value::array({1, "x"})}}), 0},
    };
    for (const auto& c : cases) EXPECT_EQ(ScreenWinMath::parseCells(c.body).size(), c.kept) << c.what;

    // Twenty valid cells among invalid ones: the first sixteen valid ones.
    std::vector<JSON::Value> many;
    for (int i = 0; i < 20; ++i) {
        many.push_back(cell("bad peer", 0, i, 0, 10, 10));
        many.push_back(cell("ab", 0, i, 0, 10, 10));
    }
    const auto kept = ScreenWinMath::parseCells(body(1, many));
    ASSERT_EQ(kept.size(), 16u);
    EXPECT_EQ(kept.front().x, 0);
    EXPECT_EQ(kept.back().x, 15);

    const auto texts = ScreenWinMath::parseCells(body(1, {cell("ab", 3, "12.5", "abc", 10, 10)}));
    ASSERT_EQ(texts.size(), 1u);
    EXPECT_EQ(texts[0], (ScreenWinCell{"ab", 3, 12.5, 0, 10, 10}));
}

TEST(ScreenWinMathTest, CellsMapIntoTheTargetWindowsPixels) {
    const std::map<std::string, ScreenWinGeometry> geometries = {{"main", {0, 0, 2, 1}},
                                                                  {"screen-1", {100, 50, 0, 1.25}}};
    const ScreenWinReports reports = {{"screen-1", {{"ab12", 1, 10, 20, 300, 200}}},
                                      {"screen-2", {{"ab12", 2, 1, 1, 50, 50}}}};
    EXPECT_EQ(JSON::text(ScreenWinMath::report("main", reports, geometries)),
              R"({"origins":{"main":{"x":0,"y":0},"screen-1":{"x":200,"y":100}},)"
              R"("rects":[{"h":500,"mon":1,"peer":"ab12","w":750,"win":"screen-1","x":225,"y":150}]})");
    // No reports: only the target's own origin; a target without a geometry gets nothing.
    EXPECT_EQ(JSON::text(ScreenWinMath::report("screen-1", {}, geometries)),
              R"({"origins":{"screen-1":{"x":100,"y":50}},"rects":[]})");
    EXPECT_EQ(JSON::text(ScreenWinMath::report("screen-9", {}, geometries)), R"({"origins":{},"rects":[]})");
    // Halves go away from zero; a cell whose mapping leaves the 64-bit range is left out.
    const ScreenWinReports edge = {{"main", {{"ab", 0, 1.25, -1.25, 0.25, 1e300}, {"ab", 0, -1.25, 1.25, 1.25, 0.75}}}};
    EXPECT_EQ(JSON::text(JSON::array(ScreenWinMath::report("main", edge, geometries), "rects")),
              R"([{"h":2,"mon":0,"peer":"ab","w":3,"win":"main","x":-3,"y":3}])");
    EXPECT_EQ(ScreenWinMath::roundAway(2.5), 3);
    EXPECT_EQ(ScreenWinMath::roundAway(-2.5), -3);
    EXPECT_FALSE(ScreenWinMath::roundAway(9.3e18));
}

}  // namespace
}  // namespace qxvell
