// A LAN of two namespaces joined by a veth pair, without a router: no default route, so the
// broadcast to 255.255.255.255 cannot be sent and the scan sweeps the subnet. The sweep's
// datagrams to absent addresses wait for address lookups that never succeed; the other
// instance's reply must still be read within the scan.
#include <gtest/gtest.h>

#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Log.h"
#include "connect/LanFixture.h"
#include "tests/lab/LabProcess.h"
#include "support/WaitFor.h"

namespace qxvell::test {
namespace {

class LanScanNamespaceSlowTest : public LanFixture {};

TEST_F(LanScanNamespaceSlowTest, AScanWithoutADefaultRouteListsTheOtherInstance) {
    if (auto why = lab::labUnavailable(false, false)) GTEST_SKIP() << *why;
    lab::Namespaces namespaces;
    std::string error;
    const auto nsA = namespaces.add("lana", &error);
    ASSERT_TRUE(nsA) << error;
    const auto nsB = namespaces.add("lanb", &error);
    ASSERT_TRUE(nsB) << error;
    // B sits high in the /24, so that most of the sweep goes out before its address.
    const std::vector<std::vector<std::string>> setup = {
        {"-n", *nsA, "link", "add", "qxsa", "type", "veth", "peer", "name", "qxsb", "netns", *nsB},
        {"-n", *nsA, "addr", "add", "192.168.77.1/24", "dev", "qxsa"},
        {"-n", *nsB, "addr", "add", "192.168.77.200/24", "dev", "qxsb"},
        {"-n", *nsA, "link", "set", "qxsa", "up"},
        {"-n", *nsB, "link", "set", "qxsb", "up"},
    };
    for (const auto& step : setup) {
        std::vector<std::string> argv = {"ip"};
        argv.insert(argv.end(), step.begin(), step.end());
        const auto r = lab::run("", argv, 20000);
        ASSERT_EQ(r.status, 0) << step[3] << ": " << r.output;
    }

    LanNode& b = make("b", std::string(32, '2'), "Desk");
    LanNode& a = make("a", std::string(32, '1'), "Laptop");
    // Each host's sockets and threads live in its namespace, on the fixed discovery ports.
    ASSERT_TRUE(lab::callIn(*nsB, [&] { b.host->start(); }));
    ASSERT_TRUE(lab::callIn(*nsA, [&] { a.host->start(); }));
    ASSERT_GT(JSON::int_(b.lan().status(), "port", 0), 0);
    const std::string bId = JSON::string(b.lan().status(), "id", "");
    Log::setPath((data / "scan.log").string());

    std::vector<JSON::Value> rows;
    int64_t tookMs = 0;
    ASSERT_TRUE(lab::callIn(*nsA, [&] {
        const int64_t at = Clock::ms();
        rows = a.lan().scanNow(1500);
        tookMs = Clock::ms() - at;
    }));
    ASSERT_EQ(rows.size(), 1u) << "scan took " << tookMs << " ms";
    EXPECT_EQ(JSON::string(rows[0], "id", ""), bId);
    EXPECT_EQ(JSON::string(rows[0], "ip", ""), "192.168.77.200");
    EXPECT_EQ(JSON::string(rows[0], "name", ""), "Desk");
    EXPECT_NE(readFile(data / "scan.log").find("[局域网] 发不了广播，改成挨个问本网段的 253 个地址"), std::string::npos);
}

}  // namespace
}  // namespace qxvell::test
