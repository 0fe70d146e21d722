#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/transport/RudpPlan.h"

using namespace qxvell;

namespace {

using Strings = std::vector<std::string>;

const std::string kToken(80, 'a');  // 40 bytes as hex
const std::vector<std::string> kCandidates = {"10.0.0.2:4000", "[fe80::1]:4000"};

RudpPlan parsePunch(const std::string& punchJson) {
    auto message = JSON::parseObjectText(R"({"punch":)" + punchJson + "}");
    EXPECT_TRUE(message) << punchJson;
    return RudpPlan::parse(kCandidates, JSON::dict(*message, "punch"));
}

void expectPlain(const RudpPlan& p, const std::string& what) {
    EXPECT_FALSE(p.punchToken) << what;
    EXPECT_TRUE(p.probes.empty()) << what;
    EXPECT_EQ(p.candidates, kCandidates) << what;
    EXPECT_EQ(p.fan, 0) << what;
    EXPECT_TRUE(p.fanTo.empty()) << what;
    EXPECT_TRUE(p.spray.empty()) << what;
    EXPECT_EQ(p.sprayMs, 2000) << what;
    EXPECT_EQ(p.passes, 1) << what;
    EXPECT_FALSE(RudpPlan::hasWork(p)) << what;
}

Strings ports(const Strings& targets, const std::string& host) {
    Strings out;
    for (const auto& t : targets) {
        EXPECT_EQ(t.substr(0, host.size() + 1), host + ":") << t;
        out.push_back(t.substr(host.size() + 1));
    }
    return out;
}

const std::string kFanSpray = R"("fan":{"to":["1.2.3.4:5000"],"n":3},"spray":{"ip":"9.8.7.6","seq":{"from":5000,"n":2}})";

}  // namespace

TEST(RudpPlanTest, PlainPlanWhenThereIsNothingToDo) {
    expectPlain(RudpPlan::parse(kCandidates, std::nullopt), "no punch");
    const char* cases[] = {
        R"({})",
        R"({"other":1,"v2":"x","fan":[1],"spray":"y"})",
        R"({"fan":{"to":["1.2.3.4:5000"],"n":0}})",   // targets but no sockets
        R"({"fan":{"to":["1.2.3.4:5000"]}})",         // "n" defaults to 0
        R"({"fan":{"to":["nohost:80"],"n":4}})",      // no usable target
        R"({"spray":{"ip":"300.1.1.1","seq":{"from":5000,"n":10}}})",  // loose check passes, list empty
        R"({"spray":{"ip":" 1.2.3.4","seq":{"from":5000,"n":10}}})",   // no trimming in the loose check
        R"({"spray":{"ip":"1.2.3.4"}})",                                // nothing to spray
        R"({"spray":{"ip":"1.2.3.4","seq":{"from":-5,"n":10}}})",
        R"({"spray":{"ip":"1.2.3.4","seq":{"from":5000,"step":0,"n":10}}})",
    };
    for (const char* c : cases) expectPlain(parsePunch(c), c);
}

TEST(RudpPlanTest, ValidPunchTokenWinsOverFanAndSpray) {
    const auto p = parsePunch(R"({"v2":{"token":")" + kToken +
                              R"(","probes":["192.0.2.1:3478","192.0.2.1:3479"," 192.0.2.2:3478","192.0.2.2:3479"]},)" +
                              kFanSpray + "}");
    ASSERT_TRUE(p.punchToken);
    EXPECT_EQ(p.punchToken->size(), 40u);
    EXPECT_EQ(p.probes, (Strings{"192.0.2.1:3478", "192.0.2.1:3479", " 192.0.2.2:3478", "192.0.2.2:3479"}));
    EXPECT_EQ(p.candidates, kCandidates);
    EXPECT_EQ(p.fan, 0);
    EXPECT_TRUE(p.fanTo.empty());
    EXPECT_TRUE(p.spray.empty());
    EXPECT_TRUE(RudpPlan::hasWork(p));
}

TEST(RudpPlanTest, BadPunchAssistPartFallsThroughToFanAndSpray) {
    const std::string four = R"("1.1.1.1:1","1.1.1.1:2","1.1.1.1:3","1.1.1.1:4")";
    const std::string bad[] = {
        R"({"token":")" + std::string(78, 'a') + R"(","probes":[)" + four + "]}",   // 39 bytes
        R"({"token":")" + std::string(82, 'a') + R"(","probes":[)" + four + "]}",   // 41 bytes
        R"({"token":")" + std::string(79, 'a') + R"(","probes":[)" + four + "]}",   // odd hex
        R"({"token":")" + std::string(78, 'a') + R"(zz","probes":[)" + four + "]}",  // not hex
        R"({"probes":[)" + four + "]}",                                               // no token
        R"({"token":")" + kToken + R"(","probes":["1.1.1.1:1","1.1.1.1:2","1.1.1.1:3"]})",
        R"({"token":")" + kToken + R"(","probes":[)" + four + R"(,"1.1.1.1:5"]})",
        R"({"token":")" + kToken + R"(","probes":["1.1.1.1:1","1.1.1.1:2","1.1.1.1:3","[2001:db8::1]:4"]})",
        R"({"token":")" + kToken + R"(","probes":["1.1.1.1:1","1.1.1.1:2","1.1.1.1:3","1.1.1.1:0"]})",
        R"({"token":")" + kToken + R"(","probes":"1.1.1.1:1"})",
    };
    for (const auto& v2 : bad) {
        const auto p = parsePunch(R"({"v2":)" + v2 + "," + kFanSpray + "}");
        EXPECT_FALSE(p.punchToken) << v2;
        EXPECT_TRUE(p.probes.empty()) << v2;
        EXPECT_EQ(p.fan, 3) << v2;
        EXPECT_EQ(p.fanTo, Strings{"1.2.3.4:5000"}) << v2;
        EXPECT_EQ(p.spray, (Strings{"9.8.7.6:5000", "9.8.7.6:5001"})) << v2;
    }
}

TEST(RudpPlanTest, FanTargetsAreCheckedDeduplicatedAndCapped) {
    const auto p = parsePunch(
        R"({"fan":{"n":900,"to":["1.2.3.4:5000","1.2.3.4:5000","host.example:80","1.2.3.4:0",7,)"
        R"("5.6.7.8:6000","9.9.9.9:1","8.8.8.8:2","7.7.7.7:3"]}})");
    EXPECT_EQ(p.fanTo, (Strings{"1.2.3.4:5000", "5.6.7.8:6000", "9.9.9.9:1", "8.8.8.8:2"}));
    EXPECT_EQ(p.fan, 512);
    EXPECT_TRUE(RudpPlan::hasWork(p));

    // One target at a time: taken (with its text form) or left out.
    struct Case {
        const char* to;
        const char* expect;  // nullptr: left out
    };
    const Case cases[] = {
        {"1.2.3.4:080", "1.2.3.4:80"}, {"1.2.3.4:0000080", "1.2.3.4:80"}, {"1.2.3.4:65535", "1.2.3.4:65535"}, {"1.2.3.4:65536", nullptr},
        {"1.2.3.4:", nullptr},         {":5000", nullptr},                 {"1.2.3.4", nullptr},
        {"1.2.3.4:+80", nullptr},      {"1.2.3.4:8 0", nullptr},           {"1.2:80", nullptr},
        {"::1:80", nullptr},           {"[::1]:80", nullptr},              {"1.2.3.4.5:80", nullptr},
        {"1.2.3.256:80", nullptr},     {"1.2.3.4:99999999999999999999", nullptr},
    };
    for (const auto& c : cases) {
        const auto q = parsePunch(std::string(R"({"fan":{"n":-3,"to":[")") + c.to + R"("]},)" +
                                  R"("spray":{"ip":"1.1.1.1","seq":{"from":2000,"n":1}}})");
        EXPECT_EQ(q.fan, 0) << c.to;  // clamped up from -3
        if (c.expect) {
            EXPECT_EQ(q.fanTo, Strings{c.expect}) << c.to;
        } else {
            EXPECT_TRUE(q.fanTo.empty()) << c.to;
        }
    }
}

TEST(RudpPlanTest, SprayDurationAndPassesAreClamped) {
    struct Case {
        const char* extra;
        int ms, passes;
    };
    const Case cases[] = {
        {"", 2000, 1},
        {R"(,"ms":50,"passes":0)", 100, 1},
        {R"(,"ms":20000,"passes":9)", 10000, 4},
        {R"(,"ms":"700","passes":"2")", 700, 2},
        {R"(,"ms":[1],"passes":{})", 2000, 1},
    };
    for (const auto& c : cases) {
        const auto p = parsePunch(std::string(R"({"spray":{"ip":"010.1.2.3","seq":{"from":7000,"step":-2,"n":2})") +
                                  c.extra + "}}");
        EXPECT_EQ(p.spray, (Strings{"10.1.2.3:7000", "10.1.2.3:6998"})) << c.extra;
        EXPECT_EQ(p.sprayMs, c.ms) << c.extra;
        EXPECT_EQ(p.passes, c.passes) << c.extra;
        EXPECT_EQ(p.fan, 0);
    }
}

TEST(RudpPlanTest, SpraySequencesWrapInsideTheHighPorts) {
    struct Case {
        int64_t from, step, n;
        Strings expect;
    };
    const Case cases[] = {
        {65530, 3, 4, {"65530", "65533", "1024", "1027"}},
        {1000, -1, 3, {"65512", "65511", "65510"}},
        {1023, 1, 2, {"65535", "1024"}},
        {1, -1, 2, {"64513", "64512"}},         // v = 0 gives 64,512
        {70000, 1, 2, {"65535", "1024"}},       // from clamped to 65535
        {5000, 100, 3, {"5000", "5064", "5128"}},  // step clamped to 64
        {5000, -100, 2, {"5000", "4936"}},
        {5000, 64512, 2, {"5000", "5064"}},
        {2000, 64, 2000, {}},  // checked below: wraps onto itself, no port twice
        {0, 1, 5, {}},
        {5000, 1, 0, {}},
        {5000, 1, -1, {}},
    };
    for (const auto& c : cases) {
        const auto got = ports(RudpPlan::sprayTargets("1.2.3.4", c.from, c.step, c.n, 0, 1024, 65535), "1.2.3.4");
        if (c.n == 2000) {
            EXPECT_EQ(got.size(), 1008u);  // 64,512 / 64 distinct ports before the sequence repeats
            EXPECT_EQ(std::set<std::string>(got.begin(), got.end()).size(), got.size());
            continue;
        }
        EXPECT_EQ(got, c.expect) << c.from << " " << c.step << " " << c.n;
    }
    // The sequence alone gives at most 2048 ports.
    EXPECT_EQ(RudpPlan::sprayTargets("1.2.3.4", 1024, 1, 5000, 0, 1024, 65535).size(), 2048u);
}

TEST(RudpPlanTest, SprayRandomPortsStayInRangeAndUnique) {
    struct Case {
        int64_t rn, lo, hi;
        size_t count;
        int64_t minPort, maxPort;
    };
    const Case cases[] = {
        {10, 0, 0, 1, 1, 1},              // lo 0, hi 0: only port 1
        {10, 70000, 1, 1, 65535, 65535},  // lo above the range
        {10, 5000, 4000, 1, 5000, 5000},  // hi below lo becomes lo
        {100, 60000, 60009, 10, 60000, 60009},  // range exhausted before the count
        {5000, 1024, 65535, 4096, 1024, 65535},  // count capped at 4096
        {-5, 1024, 65535, 0, 0, 0},
        {50, -100, 99999, 50, 1, 65535},
    };
    for (const auto& c : cases) {
        const auto got = ports(RudpPlan::sprayTargets(" 1.2.3.4\t", 0, 1, 0, c.rn, c.lo, c.hi), "1.2.3.4");
        EXPECT_EQ(got.size(), c.count) << c.rn << " " << c.lo << " " << c.hi;
        std::set<int64_t> seen;
        for (const auto& p : got) {
            const int64_t v = std::stoll(p);
            EXPECT_GE(v, c.minPort);
            EXPECT_LE(v, c.maxPort);
            seen.insert(v);
        }
        EXPECT_EQ(seen.size(), got.size());
    }
    // Sequence first, then random ports that skip what the sequence already holds.
    const auto mixed = ports(RudpPlan::sprayTargets("1.2.3.4", 3000, 1, 3, 5, 3000, 3004), "1.2.3.4");
    ASSERT_EQ(mixed.size(), 5u);
    EXPECT_EQ(Strings(mixed.begin(), mixed.begin() + 3), (Strings{"3000", "3001", "3002"}));
    EXPECT_EQ(std::set<std::string>(mixed.begin() + 3, mixed.end()), (std::set<std::string>{"3003", "3004"}));
    // The whole list never exceeds 4096.
    EXPECT_EQ(RudpPlan::sprayTargets("1.2.3.4", 1024, 1, 2048, 4096, 1024, 65535).size(), 4096u);
    EXPECT_TRUE(RudpPlan::sprayTargets("300.1.1.1", 5000, 1, 5, 5, 1024, 65535).empty());
}

TEST(RudpPlanTest, DottedIPv4Checks) {
    struct Case {
        const char* text;
        bool loose;
        std::optional<uint32_t> strict;
    };
    const Case cases[] = {
        {"1.2.3.4", true, 0x01020304u},
        {"255.255.255.255", true, 0xFFFFFFFFu},
        {"010.001.2.3", true, 0x0A010203u},
        {"300.1.1.1", true, std::nullopt},
        {" 1.2.3.4\n", false, 0x01020304u},
        {"1.2.3", false, std::nullopt},
        {"1.2.3.4.5", false, std::nullopt},
        {"1..3.4", false, std::nullopt},
        {"1.2.3.", false, std::nullopt},
        {"1.2.3.0004", false, std::nullopt},
        {"1.2.3.-4", false, std::nullopt},
        {"1.2.3.a", false, std::nullopt},
        {"1.2. 3.4", false, std::nullopt},
        {"", false, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(RudpPlan::isDottedIPv4(c.text), c.loose) << c.text;
        EXPECT_EQ(RudpPlan::parseIPv4(c.text), c.strict) << c.text;
    }
}
