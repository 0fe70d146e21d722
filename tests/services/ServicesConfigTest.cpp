// The configuration file of qxvell-services: what a good file sets, and the lines that make a
// file unusable as a whole.
#include <gtest/gtest.h>

#include <string>

#include "QXVellServices/ServicesConfig.h"
#include "support/TempDir.h"

namespace qxvell::services {
namespace {

TEST(ServicesConfigTest, AFileSetsEveryPortNameAndPolicy) {
    ServicesConfig config = ServicesConfig::defaults();
    std::string error;
    ASSERT_TRUE(config.read(R"(# our services
http_port = 443
rendezvous_port=9001   # control connections
relay_port = 9002
probe_port = 9003
alt_ports = 9004, 9005 ,9006

public_host = vell.example.org
listen = public
certificate = "/etc/qxvell-services/cert.pem"
private_key = /etc/qxvell-services/key.pem
store = /var/lib/qxvell-services/accounts.json
net = relay
plan_kbps = 8000
ticket_seconds = 3600
)",
                            error))
        << error;
    const Services::Options& o = config.services;
    EXPECT_EQ(o.apiPort, 443);
    EXPECT_EQ(o.rendezvous.port, 9001);
    EXPECT_EQ(o.rendezvous.relayPort, 9002);
    EXPECT_EQ(o.rendezvous.probePort, 9003);
    EXPECT_EQ(o.rendezvous.altPorts, (std::vector<int>{9004, 9005, 9006}));
    EXPECT_EQ(o.rendezvous.host, "vell.example.org");
    EXPECT_EQ(o.rendezvous.host6, "") << "a public service does not announce the loopback IPv6 address";
    EXPECT_TRUE(o.everyAddress);
    EXPECT_EQ(o.certificateFile, "/etc/qxvell-services/cert.pem");
    EXPECT_EQ(o.keyFile, "/etc/qxvell-services/key.pem");
    EXPECT_EQ(o.account.storePath, "/var/lib/qxvell-services/accounts.json");
    EXPECT_EQ(config.adminSocketPath(), "/var/lib/qxvell-services/admin.sock");
    EXPECT_EQ(o.rendezvous.net, "relay");
    EXPECT_EQ(o.account.planKbps, 8000);
    EXPECT_EQ(o.account.ticketSeconds, 3600);

    // An empty file keeps the defaults: fixed ports on loopback, both paths allowed.
    ServicesConfig plain = ServicesConfig::defaults();
    ASSERT_TRUE(plain.read("\n# nothing\n", error)) << error;
    EXPECT_EQ(plain.services.apiPort, 8690);
    EXPECT_EQ(plain.services.rendezvous.altPorts, (std::vector<int>{8694, 8695}));
    EXPECT_FALSE(plain.services.everyAddress);
    EXPECT_EQ(plain.services.rendezvous.net, "");
    EXPECT_EQ(plain.services.rendezvous.punchPorts, (std::vector<int>{8696, 8697, 8698, 8699}));
    EXPECT_FALSE(plain.services.account.emailSignIn) << "the daemon sends no mail";
    ASSERT_TRUE(plain.read("punch_ports = off", error)) << error;
    EXPECT_TRUE(plain.services.rendezvous.punchPorts.empty());
    ASSERT_TRUE(plain.read("net = both\npublic_host6 = 2001:db8::5\nadmin_socket = /run/q/admin.sock", error)) << error;
    EXPECT_EQ(plain.services.rendezvous.net, "");
    EXPECT_EQ(plain.services.rendezvous.host6, "2001:db8::5");
    EXPECT_EQ(plain.adminSocketPath(), "/run/q/admin.sock");
}

// The example shipped beside the program and the systemd unit agree with the reader and with
// each other.
TEST(ServicesConfigTest, TheShippedExampleReadsAsAPublicServiceUnderTheUnit) {
    const std::filesystem::path folder = std::filesystem::path(QXVELL_SOURCE_DIR) / "QXVellServices";
    ServicesConfig config = ServicesConfig::defaults();
    std::string error;
    ASSERT_TRUE(config.load(folder / "qxvell-services.conf", error)) << error;
    EXPECT_TRUE(config.services.everyAddress);
    EXPECT_EQ(config.services.rendezvous.host, "vell.example.org");
    EXPECT_EQ(config.services.rendezvous.host6, "");
    const std::string unit = test::readFile(folder / "qxvell-services.service");
    EXPECT_NE(unit.find("--config /etc/qxvell-services/qxvell-services.conf"), std::string::npos);
    EXPECT_NE(unit.find("StateDirectory=" + config.services.account.storePath.parent_path().filename().string()), std::string::npos);
    EXPECT_NE(unit.find("RuntimeDirectory=" + config.adminSocketPath().parent_path().filename().string()), std::string::npos);
    EXPECT_EQ(config.services.keyFile.rfind("/run/credentials/qxvell-services.service/", 0), 0u);
    EXPECT_NE(unit.find("LoadCredential=" + config.services.keyFile.substr(config.services.keyFile.rfind('/') + 1) + ":"),
              std::string::npos);
}

TEST(ServicesConfigTest, AnUnusableLineRejectsTheWholeFileWithItsLineNumber) {
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"http_port = 8690\nhttp_port = 8691", "line 2: http_port is given twice"},
        {"colour = blue", "line 1: unknown key colour"},
        {"http_port 8690", "line 1: expected key = value"},
        {"http_port = 65536", "line 1: bad value for http_port"},
        {"http_port = -1", "line 1: bad value for http_port"},
        {"relay_port = 12ab", "line 1: bad value for relay_port"},
        {"alt_ports = 9000", "line 1: bad value for alt_ports"},
        {"alt_ports = 9000,,9001", "line 1: bad value for alt_ports"},
        {"public_host = evil.org;rm", "line 1: bad value for public_host"},
        {"public_host6 = 10.0.0.1", "line 1: bad value for public_host6"},
        {"store = accounts.json", "line 1: bad value for store"},
        {"listen = everywhere", "line 1: bad value for listen"},
        {"net = direct", "line 1: bad value for net"},
        {"ticket_seconds = 5", "line 1: bad value for ticket_seconds"},
        {"admin_socket = /" + std::string(120, 'a'), "line 1: bad value for admin_socket"},
        {"listen = public", "listen = public needs certificate and private_key"},
        {"certificate = /etc/c.pem", "certificate and private_key go together"},
        {"punch_ports = 1, 2, 3", "line 1: bad value for punch_ports"},
        {"punch_ports = 1, 2, 3, 4, 5", "line 1: bad value for punch_ports"},
        {"\n\n" + std::string(ServicesConfig::kLineMax + 1, '#'), "line 3: too long"},
        {std::string(ServicesConfig::kFileMax + 1, '\n'), "the file is larger than"},
    };
    for (const auto& c : cases) {
        ServicesConfig config = ServicesConfig::defaults();
        std::string error;
        EXPECT_FALSE(config.read(c.text, error)) << c.text.substr(0, 60);
        EXPECT_EQ(error.rfind(c.error, 0), 0u) << c.text.substr(0, 60) << " -> " << error;
    }
}

// A public service must tell devices an address they can reach; the file may leave it to the
// command line, which the full check sees after both.
TEST(ServicesConfigTest, APublicServiceRefusesALoopbackRendezvousAddress) {
    const std::string tls = "listen = public\ncertificate = /c.pem\nprivate_key = /k.pem\n";
    const struct {
        std::string text;
        std::string host;  // what a command line would then set, "" for nothing
        bool usable;
    } cases[] = {
        {tls, "", false},
        {tls, "127.0.0.2", false},
        {tls, "localhost", false},
        {tls, "::1", false},
        {tls, "vell.example.org", true},
        {tls + "public_host = 203.0.113.7\n", "", true},
        {tls + "public_host = 127.0.0.1\n", "", false},
        {"public_host = 127.0.0.1\n", "", true},  // a local service serves this machine only
    };
    for (const auto& c : cases) {
        ServicesConfig config = ServicesConfig::defaults();
        std::string error;
        ASSERT_TRUE(config.read(c.text, error)) << c.text << error;
        if (!c.host.empty()) config.services.rendezvous.host = c.host;
        EXPECT_EQ(config.check(error), c.usable) << c.text << c.host;
        if (!c.usable) EXPECT_NE(error.find("public"), std::string::npos) << error;
    }
    ServicesConfig handed = ServicesConfig::defaults();
    std::string error;
    ASSERT_TRUE(handed.read(tls + "public_host = vell.example.org\n", error)) << error;
    handed.services.account.rendezvousHosts = {"127.0.0.1:8691"};
    EXPECT_FALSE(handed.check(error));
}

}  // namespace
}  // namespace qxvell::services
