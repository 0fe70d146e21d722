// The UI pack against a loopback stand-in for the download server.
#include <gtest/gtest.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "QXVellCore/foundation/Hash.h"
#include "QXVellCore/foundation/Hex.h"
#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/host/UiPack.h"
#include "support/StandInHttpServer.h"
#include "support/TempDir.h"

namespace qxvell {
namespace {

namespace fs = std::filesystem;
using test::StandInHttpServer;
using test::StandInResponse;
using test::TempDir;

struct PackFile {
    std::string path;
    std::string content;
};

std::string digestOf(const std::string& content) {
    return Hex::encode(Hash::sha256(ByteView(reinterpret_cast<const uint8_t*>(content.data()), content.size())));
}

JSON::Value entry(const std::string& path, const std::string& content) {
    return JSON::Value::object({{"path", path}, {"size", int64_t(content.size())}, {"sha256", digestOf(content)}});
}

std::set<std::string> namesIn(const fs::path& folder) {
    std::set<std::string> names;
    for (const auto& item : fs::directory_iterator(folder)) names.insert(item.path().filename().string());
    return names;
}

class UiPackTest : public ::testing::Test {
protected:
    std::string origin() const { return server.url("/"); }
    std::string base(const std::string& version) const { return server.url("/ui/" + version + "/"); }

    std::unique_ptr<UiPack> makePack(const std::string& apiLevel = "1.10.0") {
        return std::make_unique<UiPack>(data.path(), server.url("/manifest.json"), origin(), apiLevel, true);
    }

    void serveManifest(JSON::Value manifest) {
        server.on("/manifest.json", StandInResponse::json(200, JSON::text(manifest)));
    }

    // Publishes a pack: its manifest and every file under /ui/<version>/.
    void publish(const std::string& version, const std::vector<PackFile>& files) {
        JSON::Value list = JSON::Value::array();
        for (const auto& file : files) {
            list.push(entry(file.path, file.content));
            server.on("/ui/" + version + "/" + file.path, StandInResponse::text(200, file.content));
        }
        serveManifest(JSON::Value::object({{"v", 1}, {"version", version}, {"base", base(version)}, {"files", list}}));
    }

    std::vector<std::string> fileRequests() const {
        std::vector<std::string> paths;
        for (const auto& request : server.requests()) {
            if (request.path != "/manifest.json") paths.push_back(request.path);
        }
        return paths;
    }

    StandInHttpServer server;
    TempDir data;
};

TEST(UiPackNames, SafeNamesPathsAndVersionOrder) {
    EXPECT_TRUE(UiPack::isSafeName("2.1.0-beta_1", 40));
    EXPECT_TRUE(UiPack::isSafeName(std::string(40, 'a'), 40));
    for (const std::string& name : std::vector<std::string>{"", ".", "..", "a b", "a/b", "a\\b", "é", std::string(41, 'a')}) {
        EXPECT_FALSE(UiPack::isSafeName(name, 40)) << name;
    }
    EXPECT_TRUE(UiPack::isSafePath("index.html"));
    EXPECT_TRUE(UiPack::isSafePath("a/b/c/d/e/f/g/h.js"));
    for (const std::string& path : std::vector<std::string>{"", "a//b.js", "/a.js", "a/", "a/./b.js", "a/../b.js", "a b.js", "a\\b.js",
                                   "a/b/c/d/e/f/g/h/i.js", std::string(121, 'x')}) {
        EXPECT_FALSE(UiPack::isSafePath(path)) << path;
    }
    struct Order {
        const char* a;
        const char* b;
        int sign;
    };
    for (const Order& c : std::vector<Order>{{"1.10.0", "1.9", 1}, {"1.10.0", "1.10.1", -1}, {"1.10.0", "1.10", 0},
                                             {"1.10.0", "1.x", 1}, {"1.x", "1.0", 0}, {"1..2", "1.2", 0},
                                             {"", "0.0", 0}, {"2", "10", -1}}) {
        const int r = UiPack::compareVersions(c.a, c.b);
        EXPECT_EQ((r > 0) - (r < 0), c.sign) << c.a << " vs " << c.b;
    }
}

TEST(UiPackNames, OnlyHttpsUnlessDeveloperBuildOnLoopback) {
    struct Case {
        const char* url;
        bool dev;
        bool release;
    };
    for (const Case& c : std::vector<Case>{{"https://dl.example.com/ui/manifest.json", true, true},
                                           {"http://127.0.0.1:8080/m.json", true, false},
                                           {"http://127.3.4.5/m.json", true, false},
                                           {"http://localhost/m.json", true, false},
                                           {"http://[::1]:99/m.json", true, false},
                                           {"http://dl.example.com/m.json", false, false},
                                           {"http://127.0.0.1.example.com/m.json", false, false},
                                           {"http://127.0.0.1@example.com/m.json", false, false},
                                           {"https://", false, false},
                                           {"file:///tmp/m.json", false, false}}) {
        EXPECT_EQ(UiPack::isAllowedAddress(c.url, true), c.dev) << c.url;
        EXPECT_EQ(UiPack::isAllowedAddress(c.url, false), c.release) << c.url;
    }
}

TEST_F(UiPackTest, InactiveWithoutAnAllowedManifestAddress) {
    publish("2.1.0", {{"index.html", "<p>2.1.0</p>"}});
    UiPack fileManifest(data.path(), "file:///tmp/manifest.json", origin(), "1.10.0", true);
    UiPack plainHttpRelease(data.path(), server.url("/manifest.json"), origin(), "1.10.0", false);
    for (UiPack* pack : {&fileManifest, &plainHttpRelease}) {
        EXPECT_FALSE(pack->enabled());
        EXPECT_EQ(pack->update(), "");
        EXPECT_EQ(pack->error(), "");
    }
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(fs::is_directory(data / "ui"));
}

TEST_F(UiPackTest, ManifestChecksFailWithTheirMessages) {
    const std::string bad = "界面清单里的版本号或地址不对";
    const JSON::Value files = JSON::Value::array({entry("index.html", "x")});
    auto manifest = [&](int v, const std::string& version, const std::string& base, const std::string& minHost) {
        JSON::Value m = JSON::Value::object({{"v", v}, {"version", version}, {"base", base}, {"files", files}});
        if (!minHost.empty()) m.set("min_host", minHost);
        return m;
    };
    const std::string good = base("2.1.0");
    struct Case {
        JSON::Value manifest;
        std::string error;
    };
    const std::vector<Case> cases = {
        {manifest(2, "2.1.0", good, ""), "连不上界面服务器或清单格式不对"},
        {JSON::Value::array({1}), "连不上界面服务器或清单格式不对"},
        {manifest(1, "2.1.0", good.substr(0, good.size() - 1), ""), bad},
        {manifest(1, "../x", good, ""), bad},
        {manifest(1, std::string(41, '1'), good, ""), bad},
        {manifest(1, "current", good, ""), bad},
        {manifest(1, ".hidden", good, ""), bad},
        {manifest(1, "2.1.0", "http://127.0.0.2:1/ui/2.1.0/", ""), bad},
        {manifest(1, "2.1.0", good, "1.10.1"), "这版界面要 1.10.1 以上的客户端"},
        // Past the manifest checks these fail only at the download of the one file.
        {manifest(1, "2.1.0", good, "1.9"), "界面文件下载或校验失败：index.html"},
        {manifest(1, "2.1.0", good, "1.10"), "界面文件下载或校验失败：index.html"},
        {manifest(1, "2.1.0", good, "1.x"), "界面文件下载或校验失败：index.html"},
    };
    auto pack = makePack();
    for (const auto& c : cases) {
        serveManifest(c.manifest);
        EXPECT_EQ(pack->update(), "") << c.manifest;
        EXPECT_EQ(pack->error(), c.error) << c.manifest;
    }
    server.on("/manifest.json", StandInResponse::text(500, "{}"));
    EXPECT_EQ(pack->update(), "");
    EXPECT_EQ(pack->error(), "连不上界面服务器或清单格式不对");
    EXPECT_EQ(namesIn(data / "ui"), std::set<std::string>{});
}

TEST_F(UiPackTest, UnsafeEntriesAreRefusedBeforeAnyDownload) {
    const std::string ok = digestOf("x");
    auto withEntry = [&](JSON::Value e) {
        serveManifest(JSON::Value::object({{"v", 1}, {"version", "2.1.0"}, {"base", base("2.1.0")},
                                           {"files", JSON::Value::array({"not an entry", e})}}));
    };
    auto pack = makePack();
    const std::string nine = "a/b/c/d/e/f/g/h/i.js";
    for (const std::string& path : std::vector<std::string>{"a//b.js", "/a.js", "a/./b.js", "a b.js", nine}) {
        withEntry(JSON::Value::object({{"path", path}, {"size", 1}, {"sha256", ok}}));
        EXPECT_EQ(pack->update(), "");
        EXPECT_EQ(pack->error(), "界面清单里有不合规的文件：" + path);
    }
    struct Case {
        JSON::Value entry;
        std::string error;
    };
    const std::vector<Case> cases = {
        {JSON::Value::object({{"path", "index.html"}, {"size", 16777217}, {"sha256", ok}}),
         "界面清单里有不合规的文件：index.html"},
        {JSON::Value::object({{"path", "index.html"}, {"sha256", ok}}), "界面清单里有不合规的文件：index.html"},
        {JSON::Value::object({{"path", "index.html"}, {"size", 1}, {"sha256", ok.substr(1)}}),
         "界面清单里有不合规的文件：index.html"},
        {JSON::Value::object({{"path", "index.html"}, {"size", 1}, {"sha256", ok.substr(1) + "g"}}),
         "界面清单里有不合规的文件：index.html"},
        {JSON::Value::object({{"path", "index.html"}, {"size", 1}, {"sha256", ok}, {"src", "../secret"}}),
         "界面清单里有不合规的文件：index.html"},
        // The largest file passes the checks and fails only where the stand-in has nothing to give.
        {JSON::Value::object({{"path", "index.html"}, {"size", 16777216}, {"sha256", ok}}),
         "界面文件下载或校验失败：index.html"},
    };
    for (const auto& c : cases) {
        withEntry(c.entry);
        EXPECT_EQ(pack->update(), "") << c.entry;
        EXPECT_EQ(pack->error(), c.error) << c.entry;
        EXPECT_FALSE(fs::exists(pack->folder("2.1.0")));
    }
    EXPECT_EQ(fileRequests(), std::vector<std::string>{"/ui/2.1.0/index.html"});

    serveManifest(JSON::Value::object({{"v", 1}, {"version", "2.1.0"}, {"base", base("2.1.0")},
                                       {"files", JSON::Value::array({"only text"})}}));
    EXPECT_EQ(pack->update(), "");
    EXPECT_EQ(pack->error(), "界面清单里的文件数不对");
}

TEST_F(UiPackTest, TooManyBytesInTotalIsRefused) {
    // Five files of 16 MiB: the fifth crosses 64 MiB. The first four are in the active version's
    // folder already, so nothing needs downloading before the limit is reached.
    const std::string big(16777216, 'q');
    fs::create_directories(data / "ui" / "1.0.0");
    JSON::Value files = JSON::Value::array();
    for (int i = 0; i < 5; ++i) {
        const std::string name = "big" + std::to_string(i) + ".bin";
        if (i < 4) test::writeFile(data / "ui" / "1.0.0" / name, big);
        files.push(entry(name, big));
    }
    test::writeFile(data / "ui" / "1.0.0" / ".qxvell-ok", "1.0.0");
    test::writeFile(data / "ui" / "current", "1.0.0");
    serveManifest(JSON::Value::object({{"v", 1}, {"version", "2.0.0"}, {"base", base("2.0.0")}, {"files", files}}));

    auto pack = makePack();
    ASSERT_EQ(pack->version(), "1.0.0");
    EXPECT_EQ(pack->update(), "");
    EXPECT_EQ(pack->error(), "界面包太大");
    EXPECT_TRUE(fileRequests().empty());
    EXPECT_FALSE(fs::exists(pack->folder("2.0.0")));
}

TEST_F(UiPackTest, ABadDigestOrAMissingStartPageRemovesTheFolder) {
    auto pack = makePack();
    server.on("/ui/2.1.0/index.html", StandInResponse::text(200, "<p>hellO</p>"));
    serveManifest(JSON::Value::object({{"v", 1}, {"version", "2.1.0"}, {"base", base("2.1.0")},
                                       {"files", JSON::Value::array({entry("index.html", "<p>hello</p>")})}}));
    EXPECT_EQ(pack->update(), "");
    EXPECT_EQ(pack->error(), "界面文件下载或校验失败：index.html");
    EXPECT_FALSE(fs::exists(pack->folder("2.1.0")));

    publish("2.1.0", {{"app/index.html", "<p>app</p>"}});
    EXPECT_EQ(pack->update(), "");
    EXPECT_EQ(pack->error(), "界面包里没有 index.html");
    EXPECT_FALSE(fs::exists(pack->folder("2.1.0")));
    EXPECT_EQ(pack->version(), "");
}

TEST_F(UiPackTest, InstallsVerifiesAndActivates) {
    const std::string page = "<p>2.1.0</p>";
    const std::string script = "console.log(1)";
    server.on("/ui/2.1.0/index.html", StandInResponse::text(200, page));
    server.on("/ui/2.1.0/src/app.js", StandInResponse::text(200, script));
    JSON::Value upper = entry("js/app.js", script);
    std::string digest = JSON::string(upper, "sha256", "");
    for (char& ch : digest) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    upper.set("sha256", digest);
    upper.set("src", "src/app.js");
    serveManifest(JSON::Value::object({{"v", 1}, {"version", "2.1.0"}, {"base", base("2.1.0")},
                                       {"files", JSON::Value::array({entry("index.html", page), upper})}}));

    auto pack = makePack();
    EXPECT_EQ(pack->update(), "2.1.0");
    EXPECT_EQ(pack->error(), "");
    EXPECT_EQ(pack->version(), "") << "an update alone activates nothing";
    EXPECT_EQ(test::readFile(pack->folder("2.1.0") / "index.html"), page);
    EXPECT_EQ(test::readFile(pack->folder("2.1.0") / "js/app.js"), script);
    EXPECT_EQ(test::readFile(pack->folder("2.1.0") / ".qxvell-ok"), "2.1.0");
    EXPECT_TRUE(pack->isInstalled("2.1.0"));

    // A complete cached copy is returned again without downloading.
    const size_t downloads = fileRequests().size();
    EXPECT_EQ(pack->update(), "2.1.0");
    EXPECT_EQ(fileRequests().size(), downloads);

    EXPECT_FALSE(pack->activate("9.9.9"));
    ASSERT_TRUE(pack->activate("2.1.0"));
    EXPECT_EQ(pack->version(), "2.1.0");
    EXPECT_EQ(test::readFile(data / "ui" / "current"), "2.1.0");
    // The active version is not offered again.
    EXPECT_EQ(pack->update(), "");
    EXPECT_EQ(fileRequests().size(), downloads);

    // A new instance finds the active version; one whose marker is gone does not count.
    EXPECT_EQ(makePack()->version(), "2.1.0");
    fs::remove(pack->folder("2.1.0") / ".qxvell-ok");
    EXPECT_EQ(makePack()->version(), "");
}

TEST_F(UiPackTest, UnchangedFilesAreReusedAndActivationKeepsOnlyThePrevious) {
    auto pack = makePack();
    publish("1.0.0", {{"index.html", "<p>same</p>"}, {"a.js", "a1"}});
    ASSERT_EQ(pack->update(), "1.0.0");
    ASSERT_TRUE(pack->activate("1.0.0"));

    publish("1.1.0", {{"index.html", "<p>same</p>"}, {"a.js", "a2"}});
    server.on("/ui/1.1.0/index.html", StandInResponse::text(404, ""));  // must not be needed
    const size_t before = fileRequests().size();
    ASSERT_EQ(pack->update(), "1.1.0");
    const auto requests = fileRequests();
    EXPECT_EQ(std::vector<std::string>(requests.begin() + long(before), requests.end()),
              std::vector<std::string>{"/ui/1.1.0/a.js"});
    EXPECT_EQ(test::readFile(pack->folder("1.1.0") / "index.html"), "<p>same</p>");
    ASSERT_TRUE(pack->activate("1.1.0"));
    EXPECT_EQ(namesIn(data / "ui"), (std::set<std::string>{"1.0.0", "1.1.0", "current"}));

    // A changed file in the previous folder is not reused but fetched.
    publish("1.2.0", {{"index.html", "<p>same</p>"}, {"a.js", "a2"}});
    test::writeFile(pack->folder("1.1.0") / "a.js", "tampered");
    ASSERT_EQ(pack->update(), "1.2.0");
    EXPECT_EQ(fileRequests().back(), "/ui/1.2.0/a.js");
    EXPECT_EQ(test::readFile(pack->folder("1.2.0") / "a.js"), "a2");
    ASSERT_TRUE(pack->activate("1.2.0"));
    EXPECT_EQ(namesIn(data / "ui"), (std::set<std::string>{"1.1.0", "1.2.0", "current"}));
    EXPECT_EQ(test::readFile(data / "ui" / "current"), "1.2.0");
}

}  // namespace
}  // namespace qxvell
