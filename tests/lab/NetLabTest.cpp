#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include "tests/lab/LabSockets.h"
#include "tests/lab/NetLab.h"

using namespace qxvell::lab;
using End = NetLab::End;

namespace {

bool namespaceExists(const std::string& name) {
    struct stat st{};
    return ::stat(("/run/netns/" + name).c_str(), &st) == 0;
}

}  // namespace

TEST(NetLabTest, EndsMeetOnlyThroughTheWireAndVanishAtTeardown) {
    if (auto why = NetLab::unavailable()) GTEST_SKIP() << *why;
    std::string error;
    auto lab = NetLab::create("", &error);
    ASSERT_TRUE(lab) << error;

    // Each end holds its loopback and the wire, nothing else.
    for (End end : {End::a, End::b}) {
        auto links = lab->runIn(end, {"ip", "-o", "link", "show"}, 10000);
        ASSERT_EQ(links.status, 0) << links.output;
        EXPECT_NE(links.output.find(": lo:"), std::string::npos) << links.output;
        EXPECT_NE(links.output.find(": wire:"), std::string::npos) << links.output;
        EXPECT_EQ(std::count(links.output.begin(), links.output.end(), '\n'), 2) << links.output;
    }
    auto addr = lab->runIn(End::a, {"ip", "-o", "-4", "addr", "show", "dev", "wire"}, 10000);
    EXPECT_NE(addr.output.find("inet 198.18.0.1 peer 198.18.0.2/32"), std::string::npos) << addr.output;

    Fd rx(lab->socketIn(End::b, SOCK_DGRAM));
    Fd tx(lab->socketIn(End::a, SOCK_DGRAM));
    ASSERT_TRUE(bindTo(rx, NetLab::addressB, 0));
    ASSERT_TRUE(sendTo(tx, "across", ipv4(NetLab::addressB, ntohs(localAddress(rx).sin_port))));
    auto got = receive(rx, 5000);
    ASSERT_TRUE(got);
    EXPECT_EQ(got->bytes, "across");
    EXPECT_EQ(show(got->from).rfind("198.18.0.1:", 0), 0u) << show(got->from);
    auto stats = lab->wireStats();
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->a2b.in, 1u);
    EXPECT_EQ(stats->a2b.out, 1u);
    EXPECT_EQ(stats->b2a.in, 0u);

    std::string a = lab->ns(End::a), b = lab->ns(End::b);
    EXPECT_TRUE(namespaceExists(a) && namespaceExists(b));
    lab.reset();
    EXPECT_FALSE(namespaceExists(a));
    EXPECT_FALSE(namespaceExists(b));
}

TEST(NetLabTest, RefusesAMalformedSpecBeforeBuildingAnything) {
    if (auto why = NetLab::unavailable()) GTEST_SKIP() << *why;
    std::string error;
    EXPECT_FALSE(NetLab::create("delay=25", &error));
    EXPECT_NE(error.find("bad spec"), std::string::npos) << error;
}

TEST(NetLabTest, SweepsNamespacesLeftByDeadRunsOnly) {
    if (auto why = NetLab::unavailable()) GTEST_SKIP() << *why;
    // A pid that is certainly gone: a child that has already been reaped.
    pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ASSERT_GT(child, 0);
    ::waitpid(child, nullptr, 0);
    std::string stale = "qxlab-" + std::to_string(child) + "-0a";
    std::string live = "qxlab-" + std::to_string(::getpid()) + "-keep";
    for (const auto& name : {stale, live}) ASSERT_EQ(run("", {"ip", "netns", "add", name}, 10000).status, 0);

    auto lab = NetLab::create("");
    ASSERT_TRUE(lab);
    EXPECT_FALSE(namespaceExists(stale));
    EXPECT_TRUE(namespaceExists(live));
    run("", {"ip", "netns", "delete", live}, 10000);
    run("", {"ip", "netns", "delete", stale}, 10000);
}
