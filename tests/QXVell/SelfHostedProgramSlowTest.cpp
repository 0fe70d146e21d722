// The program as a user installs it, pointed at their own services by its settings alone. It
// runs on a private desktop in one host of the NAT lab, with no developer variable at all;
// qxvell-services runs on the public side with https under a test authority that the program
// trusts through its settings, and another device of the account (qxvell-lab-device) is signed
// in behind the other router. The page shows a QR sign-in, the services' admin approves the text
// a user copies from it, and the page then lists the other device online.
//
// The program is the test build's, or the one QXVELL_TEST_PROGRAM names: a release build (no
// developer endpoint, no developer variables) runs the same steps. The page is read as a user
// reads it, by selecting it all and copying it to the clipboard.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/foundation/Log.h"
#include "support/DesktopSession.h"
#include "support/StandInHttpServer.h"
#include "support/TempDir.h"
#include "support/WaitFor.h"
#include "support/XTestInput.h"
#include "support/Xclip.h"
#include "tests/lab/NatLab.h"

extern char** environ;

namespace qxvell::test {
namespace {

namespace fs = std::filesystem;
using lab::NatLab;
using Node = NatLab::Node;

constexpr int kGuard = 120000;  // a hang guard for any one step on a loaded machine

std::string programPath() {
    const char* given = std::getenv("QXVELL_TEST_PROGRAM");
    return given && *given ? given : QXVELL_PROGRAM;
}

bool writeText(const fs::path& file, const std::string& text) {
    std::ofstream out(file);
    out << text;
    return out.good();
}

std::string readText(const fs::path& file) {
    std::ifstream in(file);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The services on the public side and the other device behind natB, both signed in to one account.
struct Services {
    std::string config;
    std::string api;
    std::string ca;
    std::string user;
    std::string otherId;
    std::optional<lab::Process> daemon;
    std::optional<lab::Process> other;

    lab::RunResult admin(const std::vector<std::string>& args) const {
        std::vector<std::string> argv = {QXVELL_SERVICES_EXE, "--config", config, "admin"};
        argv.insert(argv.end(), args.begin(), args.end());
        return lab::run("", argv, 30000);
    }
    // The services' line for the first device that is not the other one:
    // "ID user N online|offline signed-in|signed-out last-seen T NAME".
    std::string newcomerLine() const {
        std::istringstream lines(admin({"devices"}).output);
        for (std::string line; std::getline(lines, line);) {
            if (!line.empty() && line.rfind(otherId + " ", 0) != 0) return line;
        }
        return "";
    }
};

// The rest of the first line of `process` that starts with `prefix`.
std::optional<std::string> expect(lab::Process& process, const std::string& prefix) {
    for (auto line = process.readLine(kGuard); line; line = process.readLine(kGuard)) {
        if (line->rfind(prefix, 0) == 0) return line->substr(prefix.size());
        if (line->rfind("error ", 0) == 0) return std::nullopt;
    }
    return std::nullopt;
}

// The sign-in text the page holds selected for copying, copied with the keyboard as a user does
// and read from the clipboard by another program.
std::string copiedSignInText(DesktopSession& session, XTestInput& input, unsigned long window) {
    if (!input.focus(window) || !input.chord("Control_L", "c")) return "";
    const auto copied = xclipRun(session.display(), {"-o", "-selection", "clipboard"}, 10000);
    return copied.status == 0 ? copied.out : "";
}

// The program in natA's host, on a desktop of its own there.
void programSignsInAndListsTheOther(Services& services, const std::string& programFile) {
    auto session = DesktopSession::start();
    ASSERT_TRUE(session);
    auto input = XTestInput::open(session->display());
    ASSERT_TRUE(input);

    // Its settings as the README tells a user to write them, in a home of the test's own.
    TempDir home;
    const fs::path data = home.path() / "share" / "QXVell";
    fs::create_directories(data);
    fs::permissions(data, fs::perms::owner_all, fs::perm_options::replace);
    const JSON::Value settings = JSON::Value::object(
        {{"apiBase", services.api}, {"apiCaFile", services.ca}, {"autostart", false}});
    ASSERT_TRUE(writeText(data / "settings.json", JSON::text(settings)));
    std::vector<std::string> env = session->environment();
    env.push_back("HOME=" + home.path().string());
    env.push_back("XDG_DATA_HOME=" + (home.path() / "share").string());
    // No developer switch reaches it: none of the program's own variables is passed on.
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        if (entry.rfind("QXVELL_", 0) == 0) unsetenv(entry.substr(0, entry.find('=')).c_str());
    }
    const fs::path output = home.path() / "output.log";
    auto program = ChildProcess::start({programFile}, env, output.string());
    ASSERT_TRUE(program);
    const auto window = session->waitForMapped("QXVell", kGuard);
    ASSERT_TRUE(window) << readText(output);

    // The QR sign-in the page offers in the "本机" section, reached from the navigation on the
    // window's left, copied and approved by the services' admin.
    const std::regex qrText(R"(qxvell://login\?s=[a-z0-9]+)");
    std::string copied, qr;
    ASSERT_TRUE(waitFor(
        [&] {
            input->click(window->x + 60, window->y + 135);
            copied = copiedSignInText(*session, *input, window->id);
            std::smatch found;
            if (std::regex_search(copied, found, qrText)) qr = found.str();
            return !qr.empty();
        },
        kGuard, 500))
        << copied << readText(output);
    const auto approved = services.admin({"approve", qr, services.user});
    ASSERT_EQ(approved.status, 0) << approved.output;

    // Signed in and online at the services' rendezvous, under the same account.
    std::string line;
    ASSERT_TRUE(waitFor(
        [&] {
            line = services.newcomerLine();
            return line.find(" user " + services.user + " online signed-in ") != std::string::npos;
        },
        kGuard, 500))
        << line << "\n" << readText(output);
    const std::string programId = line.substr(0, line.find(' '));

    // It lists the other device: a session from that device is welcomed, which a host does only
    // for a device of its account's list, whose pair key it takes from there.
    ASSERT_TRUE(services.other->write("connect " + programId + " 1\n"));
    const auto road = expect(*services.other, "road ");
    ASSERT_TRUE(road) << readText(output);
    EXPECT_TRUE(road->starts_with("p2p ") || road->starts_with("relay ")) << *road << "\n" << readText(output);
    program->stop();
    const std::string log = readText(output);
    // Which build ran, as its own report says ("开发版" for a developer build).
    std::istringstream lines(log);
    for (std::string entry; std::getline(lines, entry);) {
        if (entry.find("[设备] QXVell ") != std::string::npos) std::cout << programFile << ": " << entry << "\n";
    }
    EXPECT_EQ(log.find("ERROR: AddressSanitizer"), std::string::npos) << log;
    EXPECT_EQ(log.find("runtime error:"), std::string::npos) << log;
}

TEST(SelfHostedProgramSlowTest, SettingsAloneSignItInOnlineBesideTheOtherDevice) {
    if (auto why = NatLab::unavailable()) GTEST_SKIP() << *why;
    // Read before the program's variables are cleared from this process.
    const std::string programFile = programPath();
    ASSERT_TRUE(fs::is_regular_file(programFile)) << programFile;
    std::string error;
    auto lab = NatLab::create({}, &error);
    ASSERT_TRUE(lab) << error;
    TempDir dir;
    const std::string server = NatLab::server1;
    const TestCertificate certificate = writeTestCertificate(dir.path().string(), server);

    Services services;
    services.config = (dir.path() / "qxvell-services.conf").string();
    services.api = "https://" + server + ":8690";
    services.ca = certificate.caFile;
    ASSERT_TRUE(writeText(services.config, "listen = public\n"
                                           "public_host = " + server + "\n"
                                           "certificate = " + certificate.certificateFile + "\n"
                                           "private_key = " + certificate.keyFile + "\n"
                                           "store = " + (dir.path() / "store" / "accounts.json").string() + "\n"));
    services.daemon = lab->spawnIn(Node::pub, {QXVELL_SERVICES_EXE, "--config", services.config});
    ASSERT_TRUE(services.daemon);
    std::string started;
    for (auto line = services.daemon->readLine(kGuard); line; line = services.daemon->readLine(kGuard)) {
        started += *line + "\n";
        if (line->find("account API at https://") != std::string::npos) break;
    }
    ASSERT_NE(started.find("account API at " + services.api), std::string::npos) << started;
    const auto created = services.admin({"create-user", "Ann", "ann@example.com"});
    ASSERT_EQ(created.status, 0) << created.output;
    services.user = created.output.substr(0, created.output.find('\n'));

    // The other device of the account, signed in and online behind natB.
    services.other = lab->spawnIn(Node::hostB, {QXVELL_LAB_DEVICE, "--api", services.api, "--ca", services.ca, "--data",
                                                (dir.path() / "other").string(), "--machine", std::string(32, 'b')});
    ASSERT_TRUE(services.other);
    const auto otherId = expect(*services.other, "id ");
    const auto otherQr = expect(*services.other, "qr ");
    ASSERT_TRUE(otherId && otherQr);
    services.otherId = *otherId;
    ASSERT_EQ(services.admin({"approve", *otherQr, services.user}).status, 0);
    ASSERT_TRUE(expect(*services.other, "online"));
    ASSERT_TRUE(lab->callIn(Node::hostA, [&] { programSignsInAndListsTheOther(services, programFile); }));
    services.other->stop(SIGTERM, 5000);
    services.daemon->stop(SIGTERM, 5000);
    Log::resetForTesting();
}

}  // namespace
}  // namespace qxvell::test
