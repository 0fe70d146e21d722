// The built program updating itself on a private desktop: it finds a signed package on a stand-in
// server, installs it, ends, and the replacement script swaps its folder and starts the new copy.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <string>
#include <vector>

#include "Eventually.h"
#include "ProgramRun.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/foundation/RunProcess.h"
#include "UpdatePackages.h"
#include "support/DesktopSession.h"
#include "support/StandInHttpServer.h"

namespace qxvell {
namespace {

namespace fs = std::filesystem;
constexpr int kWait = 120000;  // hang guard for a start and a download under load

// Whether one of the process's threads carries the name.
bool hasThread(pid_t pid, const std::string& name) {
    std::error_code ec;
    for (const auto& task : fs::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
        std::string comm = test::readFile(task.path() / "comm");
        if (!comm.empty() && comm.back() == '\n') comm.pop_back();
        if (comm == name) return true;
    }
    return false;
}

class UpdaterProgram : public ::testing::Test {
protected:
    void SetUp() override {
        test::DesktopSession::Options o;
        o.windowManager = false;
        session = test::DesktopSession::start(o);
        ASSERT_TRUE(session);
        fs::create_directories(install() / "ui");
        fs::create_directories(root / "tmp");
        std::error_code ec;
        fs::create_hard_link(QXVELL_PROGRAM, install() / "qxvell", ec);
        if (ec) fs::copy_file(QXVELL_PROGRAM, install() / "qxvell");
        test::writeFile(install() / "VERSION", "0.1.0\n");
        test::writeFile(install() / "ui" / "index.html", "<!doctype html><title>old</title>");
    }

    fs::path install() const { return root / "apps" / "QXVell"; }
    fs::path log() const { return root / "data" / "logs" / "QXVell.log"; }

    test::ProgramOptions options(std::vector<std::string> env) {
        test::ProgramOptions o;
        o.data = root / "data";
        o.stderrFile = root / "stderr";
        o.program = install() / "qxvell";
        o.env = session->environment();
        o.env.push_back("TMPDIR=" + (root / "tmp").string());
        o.env.insert(o.env.end(), env.begin(), env.end());
        return o;
    }

    std::unique_ptr<test::DesktopSession> session;
    test::TempDir root;
};

TEST_F(UpdaterProgram, InstallsASignedPackageEndsAndTheNewCopyStarts) {
    test::StandInHttpServer server;
    test::SigningKey key;
    const fs::path marker = root / "started";
    const Bytes package = test::makeArchive(test::programFolder("2.0.0", marker.string()), false);
    test::StandInResponse body;
    body.body = package;
    server.on("/pkg/qxvell-2.0.0.tar.gz", body);
    test::StandInResponse sig;
    sig.body = key.sign(package);
    server.on("/pkg/qxvell-2.0.0.tar.gz.sig", sig);
    server.on("/m.json", test::StandInResponse::json(
                             200, JSON::text(JSON::Value::object({{"version", "2.0.0"},
                                                                  {"url", server.url("/pkg/qxvell-2.0.0.tar.gz")},
                                                                  {"sha256", test::sha256Hex(package)},
                                                                  {"size", int64_t(package.size())}}))));

    test::Program program(options({"QXVELL_UPDATE_MANIFEST=" + server.url("/m.json"),
                                   "QXVELL_UPDATE_PREFIX=" + server.url("/pkg/"), "QXVELL_UPDATE_AUTOINSTALL=1",
                                   "QXVELL_UPDATE_PUBKEY=" + key.publicKeyText()}));
    ASSERT_TRUE(test::waitForLine(log(), "[界面] 界面地址 ", kWait)) << test::readFile(root / "stderr");
    EXPECT_TRUE(test::eventually([&] { return hasThread(program.pid(), "update-check"); }));
    ASSERT_TRUE(test::waitForLine(log(), "[更新] 装好 2.0.0，重开", kWait)) << test::readFile(log());
    const int64_t installed = Clock::ms();
    const auto status = program.waitForExit(kWait);
    ASSERT_TRUE(status);
    EXPECT_TRUE(WIFEXITED(*status));
    EXPECT_EQ(WEXITSTATUS(*status), 0);
    std::printf("program ended %lld ms after it installed the update\n", static_cast<long long>(Clock::ms() - installed));
    EXPECT_NE(test::readFile(log()).find("[更新] 有新版本 2.0.0，本机 0.1.0"), std::string::npos);

    ASSERT_TRUE(test::eventually([&] { return test::readFile(marker) == "2.0.0\n"; }))
        << ::testing::PrintToString(test::listing(root / "apps")) << " " << test::readFile(install() / "VERSION")
        << runProcess("/bin/ps", {"-eo", "pid,ppid,stat,etime,args"}, 10).value_or("");
    EXPECT_EQ(test::readFile(install() / "VERSION"), "2.0.0\n");
    EXPECT_EQ(test::readFile(install() / "ui" / "index.html"), "<!doctype html>");
    ASSERT_TRUE(test::eventually([&] { return test::listing(root / "apps") == std::vector<std::string>{"QXVell"}; }))
        << ::testing::PrintToString(test::listing(root / "apps"));
    EXPECT_EQ(test::listing(root / "tmp"), std::vector<std::string>{});
}

TEST_F(UpdaterProgram, WithoutAManifestNothingChecks) {
    test::Program program(options({"QXVELL_UPDATE_MANIFEST"}));
    // The window shows after the updater was made.
    ASSERT_TRUE(session->waitForMapped("QXVell", kWait)) << test::readFile(root / "stderr");
    EXPECT_FALSE(hasThread(program.pid(), "update-check"));
    program.signal(SIGTERM);
    const auto status = program.waitForExit(kWait);
    ASSERT_TRUE(status);
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

}  // namespace
}  // namespace qxvell
