#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/JSON.h"

using namespace qxvell;

namespace {

constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
constexpr int64_t kMin = std::numeric_limits<int64_t>::min();

std::string encoded(const JSON::Value& v) { return Data::string(JSON::encode(v)); }

}  // namespace

// What every typed getter makes of every kind of member; nullopt means "the caller's default".
TEST(JSONTest, TypedGettersCoerceByTheTable) {
    struct Case {
        std::optional<JSON::Value> stored;  // none: key missing
        std::optional<std::string> string;
        std::optional<int64_t> int_;
        std::optional<double> double_;
        std::optional<bool> bool_;
    };
    using std::nullopt;
    using V = JSON::Value;
    const std::vector<Case> cases = {
        {nullopt, nullopt, nullopt, nullopt, nullopt},
        // texts
        {V("+42"), "+42", 42, 42.0, false},
        {V("-7"), "-7", -7, -7.0, false},
        {V("42 "), "42 ", nullopt, nullopt, false},
        {V(" 42"), " 42", nullopt, nullopt, false},
        {V("4.2"), "4.2", nullopt, 4.2, false},
        {V("1e3"), "1e3", nullopt, 1000.0, false},
        {V(""), "", nullopt, nullopt, false},
        {V("+"), "+", nullopt, nullopt, false},
        {V("+-1"), "+-1", nullopt, nullopt, false},
        {V("9223372036854775807"), "9223372036854775807", kMax, 9223372036854775807.0, false},
        {V("9223372036854775808"), "9223372036854775808", nullopt, 9223372036854775808.0, false},
        {V("nan"), "nan", nullopt, nullopt, false},
        {V("1"), "1", 1, 1.0, true},
        {V("true"), "true", nullopt, nullopt, true},
        {V("0"), "0", 0, 0.0, false},
        {V("false"), "false", nullopt, nullopt, false},
        {V("True"), "True", nullopt, nullopt, false},
        {V("on"), "on", nullopt, nullopt, false},
        {V("yes"), "yes", nullopt, nullopt, false},
        // booleans
        {V(true), nullopt, 1, 1.0, true},
        {V(false), nullopt, 0, 0.0, false},
        // integral numbers
        {V(8080), "8080", 8080, 8080.0, true},
        {V(0), "0", 0, 0.0, false},
        {V(3.0), "3", 3, 3.0, true},
        {V(uint32_t(4000000000u)), "4000000000", 4000000000, 4000000000.0, true},
        // other numbers
        {V(3.9), "3.9", 3, 3.9, true},
        {V(-3.9), "-3.9", -3, -3.9, true},
        {V(0.5), "0.5", 0, 0.5, true},
        {V(1e30), "1e+30", kMax, 1e30, true},
        {V(-1e30), "-1e+30", kMin, -1e30, true},
        {V(UINT64_MAX), "18446744073709551615", kMax, 18446744073709551615.0, true},
        // null, containers
        {V(nullptr), nullopt, nullopt, nullopt, false},
        {V::array({1}), nullopt, nullopt, nullopt, nullopt},
        {V::object({{"a", 1}}), nullopt, nullopt, nullopt, nullopt},
    };
    for (const auto& c : cases) {
        JSON::Value obj = JSON::Value::object();
        if (c.stored) obj.set("k", *c.stored);
        SCOPED_TRACE(JSON::text(obj));
        EXPECT_EQ(JSON::string(obj, "k", "D"), c.string.value_or("D"));
        EXPECT_EQ(JSON::int_(obj, "k", -99), c.int_.value_or(-99));
        EXPECT_EQ(JSON::double_(obj, "k", -9.5), c.double_.value_or(-9.5));
        for (bool fallback : {false, true}) EXPECT_EQ(JSON::bool_(obj, "k", fallback), c.bool_.value_or(fallback));
    }
}

TEST(JSONTest, ParsedNumbersReadLikeBuiltOnes) {
    auto obj = JSON::parseObjectText(R"({"a":1e30,"b":-3.9,"c":18446744073709551615,"d":7,"e":-0.0})");
    ASSERT_TRUE(obj);
    EXPECT_EQ(JSON::int_(*obj, "a", 0), kMax);
    EXPECT_EQ(JSON::int_(*obj, "b", 0), -3);
    EXPECT_EQ(JSON::int_(*obj, "c", 0), kMax);
    EXPECT_EQ(JSON::string(*obj, "d", ""), "7");
    EXPECT_EQ(JSON::int_(*obj, "e", 5), 0);
    // A large parsed number is not an unsigned integer that writing would turn negative.
    EXPECT_EQ(JSON::int_(*JSON::parseObject(JSON::encode(*obj)), "c", 0), kMax);
}

TEST(JSONTest, MemberGettersDistinguishNullMissingAndKinds) {
    auto obj = JSON::parseObjectText(R"({"n":null,"arr":["a",1,null,"b",{}],"obj":{"x":1},"f":false})");
    ASSERT_TRUE(obj);
    EXPECT_FALSE(JSON::has(*obj, "n"));
    ASSERT_TRUE(JSON::value(*obj, "n"));
    EXPECT_TRUE(JSON::value(*obj, "n")->isNull());
    EXPECT_FALSE(JSON::value(*obj, "missing"));
    EXPECT_TRUE(JSON::has(*obj, "f"));

    EXPECT_FALSE(JSON::dict(*obj, "arr"));
    EXPECT_EQ(JSON::dict(*obj, "obj"), JSON::Value::object({{"x", 1}}));
    EXPECT_EQ(JSON::array(*obj, "obj"), JSON::Value::array());
    EXPECT_EQ(JSON::array(*obj, "missing"), JSON::Value::array());
    EXPECT_EQ(JSON::array(*obj, "arr").size(), 5u);
    EXPECT_EQ(JSON::strings(*obj, "arr"), (std::vector<std::string>{"a", "b"}));
    EXPECT_TRUE(JSON::strings(*obj, "obj").empty());

    EXPECT_TRUE(JSON::isBool(JSON::Value(false)));
    EXPECT_FALSE(JSON::isBool(JSON::Value(0)));
    EXPECT_FALSE(JSON::isBool(JSON::Value(1)));

    // Not an object: no keys at all.
    EXPECT_EQ(JSON::int_(JSON::Value::array({1}), "0", 9), 9);
    EXPECT_FALSE(JSON::has(JSON::Value("k"), "k"));
}

TEST(JSONTest, ParseAcceptsAnyTopLevelValueAndRefusesTheRest) {
    EXPECT_EQ(JSON::parseText("5"), JSON::Value(5));
    EXPECT_FALSE(JSON::parseObjectText("5"));
    EXPECT_EQ(JSON::parseText("\"x\""), JSON::Value("x"));
    EXPECT_EQ(JSON::parseText("null"), JSON::Value());
    EXPECT_FALSE(JSON::parseObjectText("[]"));
    for (std::string bad : {"", "{", "{\"a\":1} x", "{'a':1}", "\"\xff\"", "[1,]", "nul"}) {
        EXPECT_FALSE(JSON::parseText(bad)) << bad;
    }
    std::string deep(600, '[');
    deep += std::string(600, ']');
    EXPECT_FALSE(JSON::parseText(deep));
    std::string fine(400, '[');
    fine += std::string(400, ']');
    EXPECT_TRUE(JSON::parseText(fine));
}

TEST(JSONTest, ParseRefusesAnythingButWhiteSpaceAfterTheValue) {
    using namespace std::string_literals;
    const struct {
        std::string text;
        bool ok;
    } cases[] = {
        {"{\"a\":1}\0{\"b\":2}"s, false},
        {"{\"a\":1}\0"s, false},
        {"1\0 2"s, false},
        {"\"a\0b\""s, false},
        {"\0{\"a\":1}"s, false},
        {"{\"a\":1} {\"b\":2}", false},
        {"[1] ]", false},
        {"{\"a\":1} \t\r\n", true},
        {" \n[1]\n", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(JSON::parseText(c.text).has_value(), c.ok) << testing::PrintToString(c.text);
        EXPECT_EQ(JSON::parse(Data::view(c.text)).has_value(), c.ok) << testing::PrintToString(c.text);
    }
}

TEST(JSONTest, WritingIsBoundedLikeParsingAtAnyDepth) {
    // Built by the program itself, not parsed: only the writer's own bound protects the stack.
    auto nested = [](size_t depth) {
        JSON::Value v = JSON::Value::array({UINT64_MAX});
        for (size_t level = 1; level < depth; ++level) {
            JSON::Value outer = level % 2 ? JSON::Value::object() : JSON::Value::array();
            if (level % 2) {
                outer.set("k", std::move(v));
            } else {
                outer.push(std::move(v));
            }
            v = std::move(outer);
        }
        return v;
    };
    const struct {
        size_t depth;
        bool written;
    } cases[] = {{1, true}, {512, true}, {513, false}, {10'000, false}, {200'000, false}};
    for (const auto& c : cases) {
        const JSON::Value v = nested(c.depth);
        const Bytes out = JSON::encode(v);
        if (c.written) {
            auto back = JSON::parse(out);
            ASSERT_TRUE(back) << c.depth;
            EXPECT_EQ(*back, JSON::sanitize(v)) << c.depth;
            EXPECT_FALSE(JSON::sanitize(v).isNull()) << c.depth;
        } else {
            EXPECT_EQ(Data::utf8Text(out), "{}") << c.depth;
            EXPECT_TRUE(JSON::sanitize(v).isNull()) << c.depth;
        }
    }
}

TEST(JSONTest, EncodeIsCompactSortedAndEscapesSlash) {
    JSON::Value v = JSON::Value::object({{"b", 1}, {"a", "x/y"}, {"B", true}, {"é", "中文"}});
    v.set("nested", JSON::Value::object({{"z", nullptr}, {"m", JSON::Value::array({1.5, "s"})}}));
    EXPECT_EQ(encoded(v), "{\"B\":true,\"a\":\"x\\/y\",\"b\":1,\"nested\":{\"m\":[1.5,\"s\"],\"z\":null},\"é\":\"中文\"}");
    EXPECT_EQ(JSON::text(v), encoded(v));
    EXPECT_EQ(encoded(JSON::Value("a\"b\n")), "\"a\\\"b\\n\"");
    EXPECT_EQ(encoded(JSON::Value(5)), "5");
    EXPECT_EQ(encoded(JSON::Value()), "null");
    EXPECT_EQ(encoded(JSON::Value::array()), "[]");
    // Round trip through the parser.
    EXPECT_EQ(JSON::parse(JSON::encode(v)), v);
}

TEST(JSONTest, EncodeSanitisesFixedWidthIntegersAndFallsBack) {
    JSON::Value v = JSON::Value::object({{"u32", uint32_t(4000000000u)}, {"u64", UINT64_MAX}, {"u8", uint8_t(200)}});
    EXPECT_EQ(encoded(v), "{\"u32\":4000000000,\"u64\":-1,\"u8\":200}");
    EXPECT_EQ(JSON::sanitize(v), JSON::Value::object({{"u32", 4000000000}, {"u64", -1}, {"u8", 200}}));

    const double nan = std::nan("");
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(encoded(JSON::Value::object({{"a", 1}, {"bad", nan}})), "null");
    EXPECT_EQ(encoded(JSON::Value::array({JSON::Value::array({inf})})), "null");
    EXPECT_EQ(encoded(JSON::Value(nan)), "null");
    // Broken UTF-8 still yields a readable document.
    std::string broken = "a\xff" "b";
    auto back = JSON::parseObject(JSON::encode(JSON::Value::object({{"k", broken}})));
    ASSERT_TRUE(back);
    EXPECT_EQ(JSON::string(*back, "k", ""), "a\xEF\xBF\xBD" "b");
}

TEST(JSONTest, ValueBuildsAndEdits) {
    JSON::Value v;
    v.set("a", 1);
    v.set("a", "two");
    v.set("c", JSON::Value::array());
    EXPECT_EQ(v.keys(), (std::vector<std::string>{"a", "c"}));
    v.erase("c");
    EXPECT_FALSE(v.contains("c"));
    JSON::Value list;
    list.push(1);
    list.push("x");
    EXPECT_EQ(list.at(1), JSON::Value("x"));
    EXPECT_TRUE(list.at(7).isNull());
    EXPECT_EQ(list.elements().size(), 2u);
    JSON::Value moved = std::move(list);
    EXPECT_EQ(moved.size(), 2u);
    JSON::Value copy = moved;
    copy.push(3);
    EXPECT_EQ(moved.size(), 2u);  // deep copy
}
