// The Linux system report: its readers on stored copies of the system's files, its sections over a
// prepared root, and what it keeps of the proxy settings.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <map>

#include "EnvGuard.h"
#include "QXVell/HeadlessHostPlatform.h"
#include "QXVell/catalog/AutostartEntry.h"
#include "QXVell/diag/LinuxSystemReport.h"
#include "QXVell/login/LoginPaths.h"
#include "QXVellCore/diag/Diag.h"
#include "QXVellCore/diag/SystemFacts.h"
#include "QXVellCore/foundation/FileIO.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/host/VellHost.h"
#include "support/FakeAgentPlatform.h"
#include "support/TempDir.h"

namespace qxvell {
namespace {

namespace fs = std::filesystem;

const fs::path kSamples = QXVELL_SYSTEM_SAMPLES;

std::string sample(const char* name) {
    const auto bytes = FileIO::read(kSamples / name);
    EXPECT_TRUE(bytes) << name;
    return bytes ? std::string(bytes->begin(), bytes->end()) : std::string();
}

void writeFile(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

const char* const kSections[] = {"system", "display", "media", "app", "service", "network"};

TEST(SystemFactsText, ReadsTheSystemsFilesAsStored) {
    struct OsCase {
        const char* file;
        const char* name;
        const char* version;
        const char* full;
    };
    for (const auto& c : {OsCase{"os-release-quoted", "Debian GNU/Linux", "12", "Debian GNU/Linux 12 (bookworm)"},
                          OsCase{"os-release-bare", "openSUSE", "15.5", "openSUSE Leap 15.5"}}) {
        const std::string text = sample(c.file);
        EXPECT_EQ(SystemFacts::osReleaseField(text, "NAME"), c.name) << c.file;
        EXPECT_EQ(SystemFacts::osReleaseField(text, "VERSION_ID"), c.version) << c.file;
        EXPECT_EQ(SystemFacts::prettyName(text), c.full) << c.file;
    }
    // A field is matched whole: VERSION is not VERSION_ID's prefix match.
    EXPECT_EQ(SystemFacts::osReleaseField("VERSION_ID=12\nVERSION=\"12 (x)\"\n", "VERSION"), "12 (x)");

    struct CpuCase {
        const char* file;
        const char* name;
        int64_t cores, threads;
    };
    for (const auto& c : {CpuCase{"cpuinfo-one-socket", "Intel(R) Xeon(R) CPU E5-2620 v4 @ 2.10GHz", 2, 4},
                          CpuCase{"cpuinfo-two-sockets", "Intel(R) Xeon(R) CPU E5-2620 v4 @ 2.10GHz", 4, 8},
                          CpuCase{"cpuinfo-arm", "", 0, 2}}) {
        const auto facts = SystemFacts::cpuInfo(sample(c.file));
        EXPECT_EQ(facts.name, c.name) << c.file;
        EXPECT_EQ(facts.cores, c.cores) << c.file;
        EXPECT_EQ(facts.threads, c.threads) << c.file;
    }

    const std::string old = sample("meminfo-no-available");
    EXPECT_EQ(SystemFacts::meminfoMb(old, "MemTotal"), 2000);
    EXPECT_EQ(SystemFacts::meminfoMb(old, "MemAvailable"), std::nullopt);
    EXPECT_EQ(SystemFacts::meminfoMb(old, "SwapFree"), 512);
    const std::string machine = sample("meminfo-machine");
    EXPECT_GT(SystemFacts::meminfoMb(machine, "MemAvailable").value_or(0), 0);
    EXPECT_EQ(SystemFacts::meminfoMb(machine, "MemTotal"), SystemFacts::memTotalMb(machine));
    // "Active(anon)" and the like never stand in for the field asked.
    EXPECT_EQ(SystemFacts::meminfoMb("MemAvailableX: 4096 kB\n", "MemAvailable"), std::nullopt);

    struct PressureCase {
        const char* text;
        const char* word;
    };
    for (const auto& c : {PressureCase{"normal", "normal"}, {"warn", "warn"}, {"critical", "critical"}}) {
        EXPECT_EQ(SystemFacts::memoryPressure(sample((std::string("pressure-") + c.text).c_str())), c.word);
    }
    for (const char* text : {"", "full avg10=50.00 avg60=0.00\n", "some avg60=1.00\n", "some avg10=-3.00\n", "some avg10=x\n"}) {
        EXPECT_EQ(SystemFacts::memoryPressure(text), "") << text;
    }
    EXPECT_EQ(SystemFacts::memoryPressure("some avg10=9.99 avg60=0\n"), "normal");
    EXPECT_EQ(SystemFacts::memoryPressure("some avg10=39.99 avg60=0\n"), "warn");
}

TEST(SystemFactsText, ProxyUrlsLoseTheirUserAndPassword) {
    struct Case {
        const char* url;
        std::optional<std::string> server;  // host ":" port
        const char* scheme;
    };
    const Case cases[] = {
        {"http://u:p@proxy:3128", "proxy:3128", "http"},
        {"http://user@proxy:8080/", "proxy:8080", "http"},
        {"https://a%40b:p%3Aw@h.example:443/path?q#f", "h.example:443", "https"},
        {"socks5://name:pa@ss@10.0.0.1:1080", "10.0.0.1:1080", "socks5"},
        {"http://[2001:db8::1]:3128", "[2001:db8::1]:3128", "http"},
        {"http://u:p@[::1]", "[::1]:0", "http"},
        {"proxy.local:3128", "proxy.local:3128", ""},
        {"http://proxy", "proxy:0", "http"},
        {"http://proxy:99999", "proxy:0", "http"},
        {"", std::nullopt, ""},
        {"http://u:p@", std::nullopt, ""},
        {"http://[::1", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        const auto server = SystemFacts::proxyServer(c.url);
        ASSERT_EQ(server.has_value(), c.server.has_value()) << c.url;
        if (!server) continue;
        EXPECT_EQ(server->host + ":" + std::to_string(server->port), *c.server) << c.url;
        EXPECT_EQ(server->scheme, c.scheme) << c.url;
    }

    std::map<std::string, std::string> env{{"HTTP_PROXY", "http://u:p@upper:1"},
                                           {"http_proxy", "http://u:p@lower:3128"},
                                           {"ALL_PROXY", "socks5h://s:9050"},
                                           {"no_proxy", "localhost, .corp,user@x,,10.0.0.0/8"}};
    const auto lookup = [&env](const char* name) { return env.count(name) ? env[name] : std::string(); };
    const JSON::Value facts = SystemFacts::proxyFacts(lookup);
    EXPECT_EQ(facts, JSON::parseObjectText(R"({"http":true,"https":false,"socks":true,"pac":false,"auto":false,
        "server":"lower:3128","exceptions":["localhost",".corp","10.0.0.0/8"]})").value());
    env["https_proxy"] = "http://secure:8443";
    EXPECT_EQ(JSON::string(SystemFacts::proxyFacts(lookup), "server", ""), "secure:8443");
    env.clear();
    EXPECT_FALSE(SystemFacts::proxyFacts(lookup).contains("server"));
}

TEST(SystemFactsText, TheLoginAgentIsTheProgramStartedWithItsFlag) {
    using namespace std::string_literals;
    struct Case {
        std::string cmdline;
        bool agent;
    };
    const Case cases[] = {
        {"/usr/bin/qxvell\0--login-agent\0"s, true},
        {"/opt/QXVell/QXVell\0--quiet\0--login-agent"s, true},
        {"qxvell\0--autostart\0"s, false},
        {"/usr/bin/other\0--login-agent\0"s, false},
        // The name in an argument is not the program's.
        {"/bin/sh\0-c\0qxvell --login-agent\0"s, false},
        {"/usr/bin/qxvell\0--login-agent=1\0"s, false},
        {""s, false},
    };
    for (const auto& c : cases) EXPECT_EQ(SystemFacts::isLoginAgentCommand(c.cmdline, "qxvell"), c.agent) << c.cmdline;
}

TEST(LinuxSystemReport, InterfaceKindsAndEncoderFamilies) {
    using LinuxSystemReport::InterfaceTraits;
    struct Case {
        const char* name;
        InterfaceTraits traits;
        const char* kind;
    };
    const auto with = [](auto set) {
        InterfaceTraits traits;
        set(traits);
        return traits;
    };
    const Case cases[] = {
        {"wlp2s0", with([](auto& t) { t.wireless = true; }), "wifi"},
        {"br0", with([](auto& t) { t.bridge = true; }), "bridge"},
        {"bond0", with([](auto& t) { t.bonding = true; }), "bond"},
        {"eth0.10", with([](auto& t) { t.devtype = "vlan"; }), "vlan"},
        {"office", with([](auto& t) { t.tun = true; }), "vpn"},
        {"home", with([](auto& t) { t.devtype = "wireguard"; }), "vpn"},
        {"wan0", with([](auto& t) { t.type = 512; }), "ppp"},
        {"ppp0", InterfaceTraits(), "ppp"},
        {"wg0", InterfaceTraits(), "vpn"},
        {"enp3s0", InterfaceTraits(), "ethernet"},
    };
    for (const auto& c : cases) EXPECT_EQ(LinuxSystemReport::interfaceKind(c.name, c.traits), c.kind) << c.name;
    for (const char* name : {"h264_vaapi", "hevc_nvenc", "h264_qsv", "h264_v4l2m2m"}) {
        EXPECT_TRUE(LinuxSystemReport::hardwareEncoderName(name)) << name;
    }
    for (const char* name : {"libx264", "libx265", "libopenh264", "h264_vaapi_x"}) {
        EXPECT_FALSE(LinuxSystemReport::hardwareEncoderName(name)) << name;
    }
}

// A root that has a machine's files but not its memory pressure nor a readable model.
struct PreparedRoot {
    test::TempDir dir;
    PreparedRoot() {
        using namespace std::string_literals;
        writeFile(dir.path() / "etc/os-release", sample("os-release-bare"));
        writeFile(dir.path() / "proc/cpuinfo", sample("cpuinfo-two-sockets"));
        writeFile(dir.path() / "proc/meminfo", sample("meminfo-no-available"));
        // A folder where a file is expected cannot be read as one, whoever runs the test.
        fs::create_directories(dir.path() / "sys/class/dmi/id/product_name");
        writeFile(dir.path() / "sys/bus/pci/devices/0000:00:02.0/class", "0x030000\n");
        writeFile(dir.path() / "sys/bus/pci/devices/0000:00:02.0/vendor", "0x8086\n");
        writeFile(dir.path() / "sys/bus/pci/devices/0000:00:02.0/device", "0x3e9b\n");
        fs::create_directories(dir.path() / "sys/bus/i915");
        fs::create_directory_symlink(dir.path() / "sys/bus/i915", dir.path() / "sys/bus/pci/devices/0000:00:02.0/driver");
        writeFile(dir.path() / "sys/bus/pci/devices/0000:00:1f.3/class", "0x040300\n");
        writeFile(dir.path() / "sys/bus/pci/devices/0000:01:00.0/class", "0x030200\n");
        writeFile(dir.path() / "sys/bus/pci/devices/0000:01:00.0/device", "0x1eb8\n");
        writeFile(dir.path() / "proc/42/cmdline", "/usr/bin/qxvell\0--login-agent\0"s);
        writeFile(dir.path() / "proc/7/cmdline", "/usr/bin/qxvell\0--autostart\0"s);
    }
};

TEST(LinuxSystemReport, MissingAndUnreadableSourcesLeaveOnlyTheirKeysOut) {
    PreparedRoot root;
    LinuxSystemReport::Sources sources;
    sources.root = root.dir.path();
    sources.display = ":none";  // no such display
    const JSON::Value report = LinuxSystemReport::linuxDiagnosticReport(root.dir.path() / "missing", sources);
    ASSERT_EQ(report.size(), 6u) << report;
    for (const char* key : kSections) EXPECT_TRUE(JSON::dict(report, key)) << key;

    const JSON::Value system = *JSON::dict(report, "system");
    EXPECT_FALSE(system.contains("model"));
    for (const char* absent : {"permissions", "appleSilicon", "rosetta", "thermal", "lowPower"}) {
        EXPECT_FALSE(system.contains(absent)) << absent;
    }
    const JSON::Value os = *JSON::dict(system, "os");
    EXPECT_EQ(JSON::string(os, "name", ""), "openSUSE");
    EXPECT_EQ(JSON::string(os, "version", ""), "15.5");
    EXPECT_FALSE(JSON::string(os, "build", "").empty());
    const JSON::Value cpu = *JSON::dict(system, "cpu");
    EXPECT_EQ(JSON::int_(cpu, "cores", 0), 4);
    EXPECT_EQ(JSON::int_(cpu, "threads", 0), 8);
    EXPECT_EQ(*JSON::dict(system, "memory"), JSON::parseObjectText(R"({"totalMb":2000,"swapUsedMb":512})").value());
    // A data folder that does not exist yet reports the home folder's volume.
    EXPECT_GT(JSON::int_(*JSON::dict(system, "disk"), "totalMb", 0), 0);

    EXPECT_EQ(*JSON::dict(report, "display"),
              JSON::parseObjectText(R"({"screens":[],"separateSpaces":false,"virtualDisplay":"unsupported"})").value());

    const JSON::Value media = *JSON::dict(report, "media");
    EXPECT_EQ(JSON::array(media, "gpus"), JSON::parseText(R"([
        {"slot":"0000:00:02.0","vendor":"0x8086","device":"0x3e9b","driver":"i915"},
        {"slot":"0000:01:00.0","vendor":"","device":"0x1eb8","driver":""}])").value());
    EXPECT_EQ(JSON::array(media, "gpuModels"), JSON::parseText(R"(["i915 0x3e9b","0x1eb8"])").value());

    const JSON::Value login = *JSON::dict(*JSON::dict(report, "service"), "loginWindow");
    EXPECT_EQ(login, JSON::parseObjectText(R"({"running":true,"installed":false,"shared":false,"logReadable":false})").value());
    // The service's files under the same root: the unit, this user's credential and the agent's log.
    const LoginPaths service{root.dir.path()};
    for (const auto& file : {service.unit(), service.credential(::getuid()), service.log()}) {
        fs::create_directories(file.parent_path());
        test::writeFile(file, "x");
    }
    const JSON::Value installed = LinuxSystemReport::linuxDiagnosticReport(root.dir.path(), sources);
    EXPECT_EQ(*JSON::dict(*JSON::dict(installed, "service"), "loginWindow"),
              JSON::parseObjectText(R"({"running":true,"installed":true,"shared":true,"logReadable":true})").value());
    // The walk over the processes stops at its deadline, however many are left.
    sources.processWalkMs = 0;
    const JSON::Value hurried = LinuxSystemReport::linuxDiagnosticReport(root.dir.path(), sources);
    EXPECT_FALSE(JSON::bool_(*JSON::dict(*JSON::dict(hurried, "service"), "loginWindow"), "running", true));

    // With no display controller there is no graphics card, and the processor is not named as one.
    fs::remove_all(root.dir.path() / "sys/bus/pci");
    const JSON::Value bare = LinuxSystemReport::linuxDiagnosticReport(root.dir.path(), sources);
    EXPECT_EQ(JSON::array(*JSON::dict(bare, "media"), "gpuModels"), JSON::Value::array());
}

TEST(LinuxSystemReport, AppAndAutostartFacts) {
    test::TempDir dir;
    test::EnvGuard config("XDG_CONFIG_HOME", dir.path().c_str());
    LinuxSystemReport::Sources sources;
    sources.display = ":none";
    const auto autostart = [&] {
        const JSON::Value app = *JSON::dict(LinuxSystemReport::linuxDiagnosticReport(dir.path(), sources), "app");
        return JSON::string(*JSON::dict(app, "autostart"), "status", "");
    };
    EXPECT_EQ(autostart(), "notRegistered");
    const fs::path entry = dir.path() / "autostart" / AutostartEntry::kFileName;
    const std::string self = fs::read_symlink("/proc/self/exe").string();
    writeFile(entry, AutostartEntry::text(self, "QXVell"));
    EXPECT_EQ(autostart(), "enabled");
    writeFile(entry, AutostartEntry::text(self, "QXVell") + "Hidden=true\n");
    EXPECT_EQ(autostart(), "notRegistered");
    // An entry left by a copy elsewhere does not start this one.
    writeFile(entry, AutostartEntry::text("/opt/other/qxvell", "QXVell"));
    EXPECT_EQ(autostart(), "unknown");
    fs::remove(entry);
    fs::create_directory(entry);
    EXPECT_EQ(autostart(), "unknown");

    const JSON::Value app = *JSON::dict(LinuxSystemReport::linuxDiagnosticReport(dir.path(), sources), "app");
    EXPECT_EQ(JSON::string(app, "bundle", ""), Diag::abbreviateHome(fs::read_symlink("/proc/self/exe").string()));
    EXPECT_FALSE(JSON::bool_(app, "inApplications", true));  // the test program runs from the build tree
    EXPECT_FALSE(JSON::bool_(app, "translocated", true));
    EXPECT_FALSE(JSON::string(app, "build", "").empty());
}

TEST(LinuxSystemReport, AProxyPasswordReachesNeitherTheDocumentNorTheLog) {
    test::EnvGuard proxy("http_proxy", "http://u:p@proxy:3128");
    test::EnvGuard display("DISPLAY", nullptr);
    test::TempDir dir;
    auto platform = std::make_shared<HeadlessHostPlatform>(dir.path() / "data", "", dir.path() / "recv");
    const JSON::Value report = platform->systemReport();
    const JSON::Value reportProxy = *JSON::dict(*JSON::dict(report, "network"), "proxy");
    EXPECT_EQ(JSON::string(reportProxy, "server", ""), "proxy:3128");

    auto host = VellHost::create(HostConfig("0.1.0", "", true, "QXVell", dir.path() / "ui", "", "", "1.0"), platform,
                                 std::make_shared<test::FakeAgentPlatform>());
    const JSON::Value document = host->diag()->statusDocument({});
    for (const char* key : kSections) EXPECT_TRUE(JSON::dict(document, key)) << key;
    EXPECT_EQ(JSON::string(*JSON::dict(*JSON::dict(document, "network"), "proxy"), "server", ""), "proxy:3128");
    const std::string text = JSON::text(document);
    EXPECT_EQ(text.find("u:p"), std::string::npos);
    EXPECT_EQ(text.find("@proxy"), std::string::npos);
    for (const auto& line : host->diag()->deviceReport(document, "启动")) {
        EXPECT_EQ(line.find("u:p"), std::string::npos) << line;
    }
    host.reset();
    Log::resetForTesting();
}

}  // namespace
}  // namespace qxvell
