// The self-updater against a stand-in download server on loopback: manifest checks, the download
// and every check of a package before anything of it is unpacked or run, and the replacement
// script that swaps the program folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "Eventually.h"
#include "QXVell/shell/update/UpdateArchive.h"
#include "QXVell/shell/update/Updater.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/RunProcess.h"
#include "ReadOnlyFolder.h"
#include "UpdatePackages.h"
#include "support/StandInHttpServer.h"
#include "support/TempDir.h"

namespace qxvell {
namespace {

namespace fs = std::filesystem;
using test::PackageEntry;

constexpr const char* kPackagePath = "/pkg/qxvell-2.0.0.tar.gz";

struct Event {
    std::string name;
    JSON::Value payload;
    int64_t at = 0;
};

class UpdaterTest : public ::testing::Test {
protected:
    void SetUp() override {
        Log::setPath((root / "log.txt").string());
        fs::create_directories(installDir());
        fs::create_directories(root / "tmp");
        test::writeFile(installDir() / "VERSION", "1.0.0\n");
        writeStub(installDir() / "qxvell", "old");
    }
    void TearDown() override {
        if (updater) updater->stop();
        Log::resetForTesting();
    }

    fs::path installDir() const { return root / "apps" / "QXVell"; }
    fs::path marker() const { return root / "marker"; }
    std::string log() const { return test::readFile(root / "log.txt"); }

    static void writeStub(const fs::path& file, const std::string& word) {
        test::writeFile(file, "#!/bin/sh\necho " + word + " > \"$(dirname \"$0\")/../../marker\"\n");
        fs::permissions(file, fs::perms(0755));
    }

    Updater::Config config() {
        Updater::Config c;
        c.current = "1.0.0";
        c.manifest = server.url("/m.json");
        c.prefix = server.url("/pkg/");
        c.off = false;
        c.publicKey = key.publicKey();
        c.installDir = installDir();
        c.tempDir = root / "tmp";
        c.replaceWaitSteps = 3;
        c.restartDelayMs = 0;
        return c;
    }

    std::shared_ptr<Updater> make(Updater::Config c) {
        Updater::Hooks hooks;
        // Events carry the time the updater last read, so that its pacing is seen as it saw it.
        hooks.clockMs = [this] { return seen = Clock::ms(); };
        hooks.emit = [this](const std::string& name, const JSON::Value& payload) {
            std::lock_guard<std::mutex> guard(mu);
            events.push_back({name, payload, seen.load()});
            changed.notify_all();
        };
        hooks.terminate = [this] {
            std::lock_guard<std::mutex> guard(mu);
            ++terminations;
            changed.notify_all();
        };
        updater = std::make_shared<Updater>(std::move(c), std::move(hooks));
        return updater;
    }

    void serveManifest(const std::string& json) { server.on("/m.json", test::StandInResponse::json(200, json)); }

    // Offers `package` as version 2.0.0 at `path`, signed by `signer` (none: no signature).
    void offer(const Bytes& package, const std::string& path = kPackagePath, const test::SigningKey* signer = nullptr,
               std::optional<std::string> sha = std::nullopt, int64_t size = 0) {
        serveManifest(JSON::text(JSON::Value::object({{"version", "2.0.0"},
                                                      {"url", server.url(path)},
                                                      {"sha256", sha.value_or(test::sha256Hex(package))},
                                                      {"size", size}})));
        test::StandInResponse body;
        body.body = package;
        server.on(path, body);
        test::StandInResponse sig;
        sig.status = signer ? 200 : 404;
        if (signer) sig.body = signer->sign(package);
        server.on(path + ".sig", sig);
    }
    void offerSigned(const Bytes& package, const std::string& path = kPackagePath) { offer(package, path, &key); }

    // Checks, installs and waits for the attempt's end: the last state document.
    JSON::Value install() {
        EXPECT_EQ(updater->check(), "");
        EXPECT_EQ(JSON::string(updater->installUpdate(), "state", ""), "downloading");
        JSON::Value last;
        std::unique_lock<std::mutex> lock(mu);
        const bool ended = changed.wait_for(lock, std::chrono::seconds(120), [&] {
            for (const auto& e : events) {
                const std::string state = JSON::string(e.payload, "state", "");
                if (e.name == "app-update-state" && (state == "failed" || state == "restarting")) {
                    last = e.payload;
                    return true;
                }
            }
            return false;
        });
        EXPECT_TRUE(ended);
        return last;
    }
    std::vector<Event> named(const std::string& name) {
        std::lock_guard<std::mutex> guard(mu);
        std::vector<Event> out;
        for (const auto& e : events)
            if (e.name == name) out.push_back(e);
        return out;
    }
    // The install folder as it was, nothing beside it, nothing left in the temporary folder.
    void expectUntouched() {
        EXPECT_EQ(test::readFile(installDir() / "VERSION"), "1.0.0\n");
        EXPECT_EQ(test::listing(root / "apps"), std::vector<std::string>{"QXVell"});
        EXPECT_EQ(test::listing(root / "tmp"), std::vector<std::string>{});
    }

    test::TempDir root;
    test::StandInHttpServer server;
    test::SigningKey key;
    std::shared_ptr<Updater> updater;
    std::mutex mu;
    std::condition_variable changed;
    std::vector<Event> events;
    int terminations = 0;
    std::atomic<int64_t> seen{0};
};

TEST(UpdaterVersions, ComparePieceByPiece) {
    struct Case {
        const char* a;
        const char* b;
        int expected;
    };
    const Case cases[] = {
        {"1.10.0", "1.9.9", 1},   {"1.9.9", "1.10.0", -1}, {"1.2", "1.2.0", 0},   {"1.2.beta", "1.2.0", 0},
        {"1..2", "1.2", 0},       {"+3", "3", 0},           {"-1", "0", -1},      {"+-1", "0", 0},
        {"99999999999999999999", "0", 0},                   {"2", "1.99", 1},     {"", "0.0", 0},
        {"1.0.1", "1.0", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(Updater::compareVersions(c.a, c.b), c.expected) << c.a << " vs " << c.b;
}

TEST(UpdaterConfig, TheBuildAndTheEnvironmentChoose) {
    auto env = [](std::map<std::string, std::string> vars) {
        return [vars](const char* name) -> std::optional<std::string> {
            auto it = vars.find(name);
            if (it == vars.end()) return std::nullopt;
            return it->second;
        };
    };
    // A release built without addresses and key never checks, whatever the environment says.
    auto release = Updater::configure(false, env({{"QXVELL_UPDATE_MANIFEST", "http://127.0.0.1:1/m.json"}}), "1.0.0");
    EXPECT_TRUE(release.off);
    EXPECT_TRUE(release.manifest.empty());
    auto dev = Updater::configure(true, env({}), "1.0.0");
    EXPECT_TRUE(dev.off);
    test::SigningKey key;
    dev = Updater::configure(true,
                             env({{"QXVELL_UPDATE_MANIFEST", "http://127.0.0.1:1/m.json"},
                                  {"QXVELL_UPDATE_AUTOINSTALL", "true"},
                                  {"QXVELL_UPDATE_PUBKEY", key.publicKeyText()}}),
                             "1.0.0");
    EXPECT_FALSE(dev.off);
    EXPECT_FALSE(dev.autoInstall);
    EXPECT_EQ(dev.publicKey, key.publicKey());
    EXPECT_EQ(dev.installDir, fs::read_symlink("/proc/self/exe").parent_path());
    EXPECT_TRUE(Updater::configure(true, env({{"QXVELL_UPDATE_MANIFEST", "x"}, {"QXVELL_UPDATE_AUTOINSTALL", "1"}}),
                                   "1.0.0")
                    .autoInstall);
    EXPECT_FALSE(Updater::decodePublicKey("AAAA"));
}

TEST(UpdaterSigning, TheSigningToolMakesKeysAndSignaturesTheUpdaterChecks) {
    test::TempDir dir;
    const auto pub = runProcess("/bin/bash", {QXVELL_SIGN_TOOL, "keygen", (dir / "key.pem").string()}, 30);
    ASSERT_TRUE(pub);
    EXPECT_EQ(fs::status(dir / "key.pem").permissions() & fs::perms(077), fs::perms::none);
    const auto key = Updater::decodePublicKey(*pub);
    ASSERT_TRUE(key);
    const Bytes package = test::makeArchive(test::programFolder("2.0.0", "/nowhere"), false);
    test::writeFile(dir / "p.tar.gz", std::string(package.begin(), package.end()));
    ASSERT_TRUE(runProcess("/bin/bash", {QXVELL_SIGN_TOOL, "sign", (dir / "key.pem").string(), (dir / "p.tar.gz").string()}, 30));
    const std::string sig = test::readFile(dir / "p.tar.gz.sig");
    const Bytes sigBytes(sig.begin(), sig.end());
    EXPECT_TRUE(Updater::verifySignature(*key, package, sigBytes));
    Bytes other = package;
    other.back() ^= 1;
    EXPECT_FALSE(Updater::verifySignature(*key, other, sigBytes));
    EXPECT_FALSE(Updater::verifySignature(test::SigningKey().publicKey(), package, sigBytes));
}

TEST_F(UpdaterTest, APackageAddressCountsAsTheServerReadsItEscapesUndoneAndStepsResolved) {
    make(config());
    const std::string origin = server.url("");  // "http://127.0.0.1:<port>"
    const std::pair<std::string, bool> cases[] = {
        {"/pkg/a.tar.gz", true},
        {"/pkg/sub/a.tar.gz?v=2#top", true},
        {"/pkg/a%20b.tar.gz", true},
        {"/pkg/%61.tar.gz", true},       // an escaped letter is the letter
        {"/pkg/a..b.tar.gz", false},     // two dots anywhere, as written, are refused outright
        {"/pkg/%2e%2e/secret/a.tar.gz", false},
        {"/pkg/%2E%2E/a.tar.gz", false},
        {"/pkg/.%2e/a.tar.gz", false},
        {"/pkg/%2e./a.tar.gz", false},
        {"/pkg/%2e%2e", false},
        {"/pkg/%2e/a.tar.gz", false},
        {"/pkg/./a.tar.gz", false},
        {"/pkg/../a.tar.gz", false},
        {"/pkg/sub/../../a.tar.gz", false},
        {"/pkg/%252e%252e/a.tar.gz", false},  // escaped twice
        {"/pkg/..%2fa.tar.gz", false},        // a separator hidden in an escape
        {"/pkg/%2f..%2fa.tar.gz", false},
        {"/pkg/..%5ca.tar.gz", false},
        {"/pkg/a%00.tar.gz", false},
        {"/pkg/a%zz.tar.gz", false},
        {"/pkg/a%2", false},
        {"/pkg/a.tar.gz?x=/../../", false},
        {"/pkg", false},
        {"/pkgother/a.tar.gz", false},
        {"/PKG/a.tar.gz", false},
        {"/other/a.tar.gz", false},
    };
    for (const auto& [path, allowed] : cases) EXPECT_EQ(updater->packageURLAllowed(origin + path), allowed) << path;
    // The scheme and server must be the prefix's, read without regard to case; no user, no other port.
    std::string upper = origin;
    for (size_t i = 0; i < upper.find("://"); ++i) upper[i] = char(std::toupper(uint8_t(upper[i])));
    EXPECT_TRUE(updater->packageURLAllowed(upper + "/pkg/a.tar.gz")) << upper;
    const std::string hostPort = origin.substr(origin.find("://") + 3);
    EXPECT_FALSE(updater->packageURLAllowed("https://" + hostPort + "/pkg/a.tar.gz"));
    EXPECT_FALSE(updater->packageURLAllowed("http://u:p@" + hostPort + "/pkg/a.tar.gz"));
    EXPECT_FALSE(updater->packageURLAllowed("http://127.0.0.1:1/pkg/a.tar.gz"));
    EXPECT_FALSE(updater->packageURLAllowed("http://" + hostPort + ".evil/pkg/a.tar.gz"));
}

TEST_F(UpdaterTest, ManifestReadings) {
    const std::string sha(64, 'A');
    struct Case {
        std::string manifest;  // the body; "500" answers with that status
        bool prefix;
        std::string current;
        std::string error;
        bool hasUpdate;
        std::string notes;
    };
    const std::string pkg = "\"" + server.url("/pkg/a.tar.gz") + "\"";
    const Case cases[] = {
        {"{\"version\":\"2.0.0\",\"url\":" + pkg + ",\"sha256\":\"" + sha + "\",\"notes\":[\"a\",1,\"b\"]}", true,
         "1.0.0", "", true, "a\nb"},
        {"{\"version\":\" 2.0.0\\t\",\"url\":" + pkg + ",\"sha256\":\"" + sha + "\",\"notes\":\"n\"}", true, "1.0.0",
         "", true, "n"},
        {"{\"version\":\"2.0.0\",\"url\":" + pkg + ",\"sha256\":\"" + sha.substr(1) + "\"}", true, "1.0.0",
         "更新信息不可用", false, ""},
        {"{\"version\":\"2.0.0\",\"url\":" + pkg + ",\"sha256\":\"" + sha + "A\"}", true, "1.0.0", "更新信息不可用",
         false, ""},
        {"{\"version\":\"2.0.0\",\"url\":" + pkg + ",\"sha256\":\"" + sha + "\"}", false, "1.0.0", "更新信息不可用",
         false, ""},
        // The own version is taken without the address and digest checks.
        {"{\"version\":\"1.0.0\",\"url\":\"\",\"sha256\":\"\"}", false, "1.0.0", "", false, ""},
        {"{\"version\":\"1.9.9\",\"url\":" + pkg + ",\"sha256\":\"" + sha + "\"}", true, "1.10.0", "", false, ""},
        {"{\"version\":\"1.9.9\",\"url\":" + pkg + ",\"sha256\":\"" + sha + "\",\"rollback\":true}", true, "1.10.0",
         "", true, ""},
        {"{\"version\":2,\"url\":" + pkg + ",\"sha256\":\"" + sha + "\"}", true, "1.0.0", "", true, ""},
        {"{\"version\":\"2.0.0\",\"url\":\"" + server.url("/pkg/../a.tar.gz") + "\",\"sha256\":\"" + sha + "\"}", true,
         "1.0.0", "更新信息不可用", false, ""},
        {"{\"version\":\"2.0.0\",\"url\":\"" + server.url("/pkg/a@b.tar.gz") + "\",\"sha256\":\"" + sha + "\"}", true,
         "1.0.0", "更新信息不可用", false, ""},
        {"{\"version\":\"2.0.0\",\"url\":\"" + server.url("/pkg/a\\\\b.tar.gz") + "\",\"sha256\":\"" + sha + "\"}",
         true, "1.0.0", "更新信息不可用", false, ""},
        {"{\"url\":" + pkg + "}", true, "1.0.0", "更新信息没有版本号", false, ""},
        {"[1]", true, "1.0.0", "连不上更新服务器", false, ""},
        {"500", true, "1.0.0", "连不上更新服务器", false, ""},
    };
    for (const auto& c : cases) {
        if (c.manifest == "500") {
            server.on("/m.json", test::StandInResponse::json(500, "{}"));
        } else {
            serveManifest(c.manifest);
        }
        auto conf = config();
        conf.current = c.current;
        if (!c.prefix) conf.prefix.clear();
        make(conf);
        EXPECT_EQ(updater->check(), c.error) << c.manifest;
        const auto status = updater->status();
        EXPECT_EQ(JSON::bool_(status, "hasUpdate", !c.hasUpdate), c.hasUpdate) << c.manifest;
        EXPECT_EQ(JSON::string(status, "notes", "?"), c.notes) << c.manifest;
        // A refused manifest stores nothing.
        if (!c.error.empty()) EXPECT_EQ(JSON::string(status, "latestVersion", "?"), "") << c.manifest;
    }
    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back().header("Cache-Control").value_or(""), "no-cache");
    EXPECT_NE(log().find("[更新] 清单不可用，忽略：" + server.url("/pkg/a.tar.gz")), std::string::npos);
}

TEST_F(UpdaterTest, TheDigestIsStoredInLowerCaseAndAFailedCheckKeepsTheLastOffer) {
    make(config());
    serveManifest("{\"version\":\"2.0.0\",\"url\":\"" + server.url("/pkg/a.tar.gz") + "\",\"sha256\":\"" +
                  std::string(64, 'F') + "\",\"size\":12}");
    ASSERT_EQ(updater->check(), "");
    serveManifest("{\"version\":\"3.0.0\",\"url\":\"" + server.url("/other/a.tar.gz") + "\",\"sha256\":\"" +
                  std::string(64, 'f') + "\"}");
    EXPECT_EQ(updater->check(), "更新信息不可用");
    const auto status = updater->status();
    EXPECT_EQ(JSON::string(status, "latestVersion", ""), "2.0.0");
    EXPECT_EQ(JSON::int_(status, "size", 0), 12);
    // The stored digest is what a download is checked against: lower case passes.
    Bytes package = test::makeArchive(test::programFolder("2.0.0", marker().string()), false);
    offer(package, kPackagePath, &key, [&] {
        std::string upper = test::sha256Hex(package);
        for (char& c : upper) c = char(std::toupper(c));
        return upper;
    }());
    const auto end = install();
    EXPECT_EQ(JSON::string(end, "state", ""), "restarting") << JSON::text(end);
}

TEST_F(UpdaterTest, DisabledUpdaterNeitherChecksNorReports) {
    auto c = config();
    c.off = true;
    make(c);
    EXPECT_EQ(updater->check(), "这一版不检查更新");
    const auto doc = updater->checkForUpdate();
    EXPECT_EQ(JSON::string(doc, "error", "?"), "");
    EXPECT_TRUE(server.requests().empty());
    // Nothing offered: an install request changes nothing and says nothing.
    EXPECT_EQ(JSON::string(updater->installUpdate(), "state", ""), "idle");
    EXPECT_TRUE(named("app-update-state").empty());
}

TEST_F(UpdaterTest, AVersionIsAnnouncedOnceAndACheckClearsAFailure) {
    make(config());
    const std::string sha(64, 'a');
    serveManifest("{\"version\":\"2.0.0\",\"url\":\"" + server.url("/pkg/missing.tar.gz") + "\",\"sha256\":\"" + sha +
                  "\"}");
    updater->autoCheck({});
    updater->autoCheck({});
    EXPECT_EQ(named("app-update-available").size(), 1u);
    serveManifest("{\"version\":\"2.1.0\",\"url\":\"" + server.url("/pkg/missing.tar.gz") + "\",\"sha256\":\"" + sha +
                  "\"}");
    updater->autoCheck({});
    ASSERT_EQ(named("app-update-available").size(), 2u);
    EXPECT_EQ(JSON::string(named("app-update-available")[1].payload, "latestVersion", ""), "2.1.0");
    EXPECT_NE(log().find("[更新] 有新版本 2.1.0，本机 1.0.0"), std::string::npos);
    // Without automatic installation nothing was fetched.
    for (const auto& r : server.requests()) EXPECT_EQ(r.path, "/m.json");

    const auto failed = install();
    EXPECT_EQ(JSON::string(failed, "error", ""), "下载失败（404）");
    const size_t before = named("app-update-state").size();
    EXPECT_EQ(JSON::string(updater->checkForUpdate(), "state", ""), "idle");
    ASSERT_EQ(named("app-update-state").size(), before + 1);
    EXPECT_EQ(JSON::string(named("app-update-state").back().payload, "error", "?"), "");
}

TEST_F(UpdaterTest, AnAddressThatIsNoURLFailsAtOnce) {
    make(config());
    serveManifest("{\"version\":\"2.0.0\",\"url\":\"" + server.url("/pkg/a b.tar.gz") + "\",\"sha256\":\"" +
                  std::string(64, 'a') + "\"}");
    ASSERT_EQ(updater->check(), "");
    const auto doc = updater->installUpdate();
    EXPECT_EQ(JSON::string(doc, "state", ""), "failed");
    EXPECT_EQ(JSON::string(doc, "error", ""), "下载地址不对");
    EXPECT_EQ(server.requests().size(), 1u);
    expectUntouched();
}

TEST_F(UpdaterTest, ANotFoundPackageFailsWithoutFullProgressAndLeavesNothing) {
    make(config());
    serveManifest("{\"version\":\"2.0.0\",\"url\":\"" + server.url(kPackagePath) + "\",\"sha256\":\"" +
                  std::string(64, 'a') + "\",\"size\":100}");
    const auto end = install();
    EXPECT_EQ(JSON::string(end, "state", ""), "failed");
    EXPECT_EQ(JSON::string(end, "error", ""), "下载失败（404）");
    EXPECT_TRUE(named("boot-progress").empty());
    EXPECT_NE(log().find("[更新] 没装上：下载失败（404）"), std::string::npos);
    expectUntouched();
}

TEST_F(UpdaterTest, ProgressWithoutALengthTakesTheManifestSizeAtMostFourTimesASecond) {
    make(config());
    Bytes package(96 * 1024, 7);
    offer(package, kPackagePath, &key, std::nullopt, 123456);
    test::StandInResponse paced;
    paced.body = package;
    paced.withoutLength = true;
    paced.pieceBytes = 4096;
    paced.pieceDelayMs = 40;
    server.on(kPackagePath, paced);
    // Signed, but not an archive.
    const auto end = install();
    EXPECT_EQ(JSON::string(end, "error", ""), "解不开下载的文件");
    const auto progress = named("boot-progress");
    ASSERT_GE(progress.size(), 2u);
    for (size_t i = 0; i + 1 < progress.size(); ++i) {
        EXPECT_EQ(JSON::string(progress[i].payload, "name", ""), "app-update");
        EXPECT_EQ(JSON::int_(progress[i].payload, "total", 0), 123456);
        if (i > 0) EXPECT_GE(progress[i].at - progress[i - 1].at, Updater::kProgressIntervalMs);
    }
    // The last one says the whole file arrived.
    EXPECT_EQ(JSON::int_(progress.back().payload, "received", 0), int64_t(package.size()));
    EXPECT_EQ(JSON::int_(progress.back().payload, "total", 0), int64_t(package.size()));
}

TEST_F(UpdaterTest, APackageThatFailsAnyCheckIsNeitherUnpackedNorRun) {
    test::SigningKey stranger;
    const std::string m = marker().string();
    const Bytes good = test::makeArchive(test::programFolder("2.0.0", m), false);
    struct Case {
        std::string what;
        std::function<void()> serve;
        std::string error;
        std::string logged;
    };
    Bytes tampered = good;
    tampered[tampered.size() / 2] ^= 1;
    auto withEntries = [&](std::vector<PackageEntry> extra, bool zip = false) {
        auto entries = test::programFolder("2.0.0", m);
        entries.insert(entries.end(), extra.begin(), extra.end());
        return test::makeArchive(entries, zip);
    };
    const Case cases[] = {
        {"tampered",
         [&] {
             offerSigned(good);
             server.on(kPackagePath, test::StandInResponse{200, {}, tampered});
         },
         "下载的文件不完整，请重试", "[更新] sha256 不对：" + test::sha256Hex(tampered)},
        {"no signature", [&] { offer(good); }, "新版本的签名读不出来", "[更新] 没装上：新版本的签名读不出来"},
        {"stranger's signature", [&] { offer(good, kPackagePath, &stranger); }, "新版本的签名不对，没有装",
         "[更新] 签名不对："},
        {"short signature",
         [&] {
             offerSigned(good);
             server.on(std::string(kPackagePath) + ".sig", test::StandInResponse{200, {}, Bytes(63, 1)});
         },
         "新版本的签名读不出来", ""},
        {"dot-dot", [&] { offerSigned(withEntries({{"../x", "escaped"}})); }, "解不开下载的文件", "[更新] 解不开："},
        {"dot-dot inside",
         [&] { offerSigned(withEntries({{"QXVell/ui/../../../x", "escaped"}})); }, "解不开下载的文件", ""},
        {"absolute", [&] { offerSigned(withEntries({{(root / "x").string(), "escaped"}})); }, "解不开下载的文件", ""},
        {"absolute symlink",
         [&] {
             offerSigned(withEntries({{"QXVell/lib", root.path().string(), PackageEntry::symlink},
                                      {"QXVell/lib/x", "escaped"}}));
         },
         "解不开下载的文件", ""},
        {"relative symlink", [&] { offerSigned(withEntries({{"QXVell/up", "..", PackageEntry::symlink}})); },
         "解不开下载的文件", ""},
        {"hard link", [&] { offerSigned(withEntries({{"QXVell/h", "/etc/passwd", PackageEntry::hardlink}})); },
         "解不开下载的文件", ""},
        {"zip dot-dot",
         [&] { offerSigned(withEntries({{"../x", "escaped"}}, true), "/pkg/qxvell-2.0.0.ZIP"); },
         "解不开下载的文件", ""},
        {"no program folder", [&] { offerSigned(test::makeArchive({{"Other/VERSION", "2.0.0"}}, false)); },
         "下载的文件里没有 QXVell", ""},
        {"wrong version", [&] { offerSigned(test::makeArchive(test::programFolder("1.5.0", m), false)); },
         "新版本的版本号对不上，没有装", "[更新] 版本号对不上：包里 1.5.0，清单 2.0.0"},
    };
    for (const auto& c : cases) {
        {
            std::lock_guard<std::mutex> guard(mu);
            events.clear();
        }
        make(config());
        c.serve();
        const auto end = install();
        EXPECT_EQ(JSON::string(end, "state", ""), "failed") << c.what;
        EXPECT_EQ(JSON::string(end, "error", ""), c.error) << c.what;
        if (!c.logged.empty()) EXPECT_NE(log().find(c.logged), std::string::npos) << c.what;
        EXPECT_NE(log().find("[更新] 没装上：" + c.error), std::string::npos) << c.what;
        expectUntouched();
        EXPECT_FALSE(fs::exists(root / "x")) << c.what;
        EXPECT_FALSE(fs::exists(marker())) << c.what;
        EXPECT_EQ(terminations, 0) << c.what;
        updater->stop();
    }
}

TEST_F(UpdaterTest, AnInstallFolderNobodyMayWriteIsRefusedByName) {
    make(config());
    offerSigned(test::makeArchive(test::programFolder("2.0.0", marker().string()), false));
    JSON::Value end;
    {
        test::ReadOnlyFolder locked(root / "apps");
        if (!locked.held()) GTEST_SKIP() << "no immutable folders here";
        end = install();
    }
    EXPECT_EQ(JSON::string(end, "error", ""), "没有权限替换「apps」里的 QXVell，请到官网下载新版安装");
    EXPECT_NE(log().find("[更新] 换不了 " + installDir().string() + "：没有写权限"), std::string::npos);
    expectUntouched();
}

TEST_F(UpdaterTest, AGoodPackageRestartsAndALiveOldProcessKeepsItsFolder) {
    make(config());
    // A zip by its address, in capitals.
    offerSigned(test::makeArchive(test::programFolder("2.0.0", marker().string()), true), "/pkg/qxvell-2.0.0.ZIP");
    const auto end = install();
    EXPECT_EQ(JSON::string(end, "state", ""), "restarting") << JSON::text(end);
    EXPECT_NE(log().find("[更新] 装好 2.0.0，重开"), std::string::npos);
    EXPECT_EQ(updater->state(), "restarting");
    ASSERT_TRUE(test::eventually([&] {
        std::lock_guard<std::mutex> guard(mu);
        return terminations == 1;
    }));
    EXPECT_EQ(test::listing(root / "tmp"), std::vector<std::string>{});
    // This process stays: the script gives up, removes its staging folder and swaps nothing.
    ASSERT_TRUE(test::eventually([&] { return test::listing(root / "apps") == std::vector<std::string>{"QXVell"}; }));
    EXPECT_EQ(JSON::string(updater->installUpdate(), "state", ""), "restarting");
    EXPECT_EQ(updater->check(), "");
    EXPECT_NE(log().find("[更新] 旧进程没退出，没换"), std::string::npos);
    EXPECT_EQ(updater->state(), "idle");
    expectUntouched();
    EXPECT_FALSE(fs::exists(marker()));
}

// A process standing in for the old program, ended by the test.
class OldProcess {
public:
    OldProcess() {
        pid_ = ::fork();
        if (pid_ == 0) {
            ::pause();
            ::_exit(0);
        }
    }
    ~OldProcess() { end(); }
    void end() {
        if (pid_ <= 0 || ended_) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        ended_ = true;
    }
    // Still its id once it has ended, for the script to find it gone.
    int pid() const { return pid_; }

private:
    pid_t pid_ = -1;
    bool ended_ = false;
};

TEST_F(UpdaterTest, TheScriptSwapsAfterTheOldProcessEndsAndRestoresOnFailure) {
    for (bool swapFails : {false, true}) {
        fs::remove(marker());
        const fs::path staging = root / "apps" / ".qxvell-update-test";
        fs::create_directories(staging / "QXVell");
        test::writeFile(staging / "QXVell" / "VERSION", "2.0.0\n");
        writeStub(staging / "QXVell" / "qxvell", "new");
        // A fresh folder that is not there makes the second move fail.
        const fs::path fresh = swapFails ? staging / "missing" : staging / "QXVell";
        const fs::path old = root / "apps" / ".QXVell-old-0a1b2c3d";
        OldProcess process;
        ASSERT_TRUE(Updater::launchReplacement(fresh, staging, installDir(), old, process.pid(), 150));
        // Nothing moves while the old process lives.
        sleepMs(300);
        EXPECT_EQ(test::readFile(installDir() / "VERSION"), "1.0.0\n");
        process.end();
        // The started program's shell creates the marker before it writes its word: a whole line.
        ASSERT_TRUE(test::eventually([&] {
            const std::string word = test::readFile(marker());
            return !word.empty() && word.back() == '\n';
        })) << swapFails;
        ASSERT_TRUE(test::eventually([&] { return test::listing(root / "apps") == std::vector<std::string>{"QXVell"}; }))
            << swapFails;
        EXPECT_EQ(test::readFile(marker()), swapFails ? "old\n" : "new\n");
        EXPECT_EQ(test::readFile(installDir() / "VERSION"), swapFails ? "1.0.0\n" : "2.0.0\n");
        if (!swapFails) {
            // Back to the old program for the next round.
            test::writeFile(installDir() / "VERSION", "1.0.0\n");
            writeStub(installDir() / "qxvell", "old");
        }
    }
}

TEST_F(UpdaterTest, PathsReachTheScriptAsWordsOnly) {
    // Names a shell would read as commands, globs or words of their own.
    const fs::path apps = root / "a p$(touch pwned)'\"*";
    fs::create_directories(apps / "QXVell");
    test::writeFile(apps / "QXVell" / "VERSION", "1.0.0\n");
    const fs::path staging = apps / ".qxvell-update-`touch pwned2`";
    fs::create_directories(staging / "QXVell");
    test::writeFile(staging / "QXVell" / "VERSION", "2.0.0\n");
    test::writeFile(staging / "QXVell" / "qxvell", "#!/bin/sh\necho new > \"$(dirname \"$0\")/started\"\n");
    fs::permissions(staging / "QXVell" / "qxvell", fs::perms(0755));
    OldProcess process;
    process.end();
    ASSERT_TRUE(Updater::launchReplacement(staging / "QXVell", staging, apps / "QXVell", apps / ".QXVell-old-1", process.pid(), 150));
    ASSERT_TRUE(test::eventually([&] { return fs::exists(apps / "QXVell" / "started"); }));
    EXPECT_EQ(test::readFile(apps / "QXVell" / "VERSION"), "2.0.0\n");
    ASSERT_TRUE(test::eventually([&] { return test::listing(apps) == std::vector<std::string>{"QXVell"}; }));
    EXPECT_FALSE(fs::exists("pwned"));
    EXPECT_FALSE(fs::exists("pwned2"));
    EXPECT_FALSE(fs::exists(root / "pwned"));
}

}  // namespace
}  // namespace qxvell
