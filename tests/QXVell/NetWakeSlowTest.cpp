// The wake probes on a real kernel: a namespace of the test's own with a veth pair, two default
// routes and a permanent neighbour entry for the better one's gateway. No packet is sent.
#include <gtest/gtest.h>

#include "QXVell/system/NetWake.h"
#include "QXVellCore/foundation/JSON.h"
#include "tests/lab/LabProcess.h"

namespace qxvell {
namespace {

TEST(NetWakeSlowTest, ProbesReadTheNamespacesOwnTablesAndInterfaces) {
    if (auto why = lab::labUnavailable(false, false)) GTEST_SKIP() << *why;
    lab::Namespaces namespaces;
    std::string error;
    const auto ns = namespaces.add("wake", &error);
    ASSERT_TRUE(ns) << error;
    const std::vector<std::vector<std::string>> setup = {
        {"link", "add", "qxwa", "type", "veth", "peer", "name", "qxwb"},
        {"addr", "add", "10.77.0.2/24", "dev", "qxwa"},
        {"link", "set", "qxwa", "up"},
        {"link", "set", "qxwb", "up"},
        {"route", "add", "default", "via", "10.77.0.1", "dev", "qxwa", "metric", "300"},
        {"route", "add", "default", "via", "10.77.0.9", "dev", "qxwa", "metric", "100"},
        {"neigh", "add", "10.77.0.9", "lladdr", "2:1b:c:de:f0:1", "dev", "qxwa", "nud", "permanent"},
    };
    for (const auto& step : setup) {
        std::vector<std::string> argv = {"ip", "-n", *ns};
        argv.insert(argv.end(), step.begin(), step.end());
        const auto r = lab::run("", argv, 20000);
        ASSERT_EQ(r.status, 0) << step[0] << " " << step[1] << ": " << r.output;
    }
    const auto probe = lab::run("", {"ip", "netns", "exec", *ns, QXVELL_NETWAKE_PROBE}, 60000);
    ASSERT_EQ(probe.status, 0) << probe.output;
    const auto out = JSON::parseObjectText(probe.output);
    ASSERT_TRUE(out) << probe.output;
    EXPECT_EQ(JSON::string(*out, "gateway", ""), "10.77.0.9");
    EXPECT_EQ(JSON::string(*out, "mac", ""), "02:1b:0c:de:f0:01");
    // The namespace's own interfaces, all of them software.
    EXPECT_EQ(*JSON::dict(*out, "types"),
              JSON::Value::object({{"lo", "virtual"}, {"qxwa", "virtual"}, {"qxwb", "virtual"}}));
    EXPECT_EQ(*JSON::dict(*out, "report"),
              JSON::Value::object({{"nics", JSON::Value::array()},
                                   {"gw", NetWake::gatewayDigest("02:1b:0c:de:f0:01")},
                                   {"ready", false},
                                   {"why", ""}}));
    EXPECT_FALSE(NetWake::magicPacketWakeEnabled("qxvell-none"));
    EXPECT_FALSE(NetWake::magicPacketWakeEnabled("lo"));
}

}  // namespace
}  // namespace qxvell
