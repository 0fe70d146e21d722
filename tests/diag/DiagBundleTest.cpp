// Diagnostic bundles through the router: what a bundle holds, how the page reads and cleans it,
// where it lives, and the sweep of forgotten ones.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "QXVell/EnvGuard.h"
#include "QXVellCore/connect/Access.h"
#include "QXVellCore/connect/Account.h"
#include "QXVellCore/connect/LanDirect.h"
#include "QXVellCore/diag/Diag.h"
#include "QXVellCore/diag/DiagScrubber.h"
#include "QXVellCore/diag/Feedback.h"
#include "QXVellCore/foundation/Base64.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/viewer/WsBridge.h"
#include "host/HostFixture.h"

namespace qxvell {
namespace {

namespace fs = std::filesystem;
using Obj = JSON::Value;

const std::string kPairKey = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
const std::string kChannelKey = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

void writeBytes(const fs::path& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

void setAge(const fs::path& path, int64_t seconds) {
    const int64_t at = Clock::unixSeconds() - seconds;
    const struct timeval times[2] = {{time_t(at), 0}, {time_t(at), 0}};
    ASSERT_EQ(::lutimes(path.c_str(), times), 0) << path;
}

class DiagBundleTest : public test::HostFixture {
protected:
    void SetUp() override {
        HostFixture::SetUp();
        fs::create_directories(data / "run");
        fs::permissions(data / "run", fs::perms::owner_all);
    }

    Obj diag(VellHost& host, const std::string& route, const Obj& body = Obj::object(),
             const std::string& window = "main", int64_t status = 200) {
        const Obj reply = call(host, "POST", "/api/feedback/diag/" + route, body, window);
        EXPECT_EQ(JSON::int_(reply, "status", 0), status) << route;
        return bodyOf(reply);
    }
    // A whole bundle file, read the way the page reads it.
    std::string readAll(VellHost& host, const std::string& id, const std::string& name, int64_t chunk) {
        std::string out;
        for (int64_t offset = 0;;) {
            const Obj part = diag(host, "read", Obj::object({{"id", id}, {"name", name}, {"offset", offset}, {"length", chunk}}));
            if (!JSON::bool_(part, "success", false)) {
                ADD_FAILURE() << part;
                return out;
            }
            const auto bytes = Base64::decode(JSON::string(part, "base64", "")).value_or(Bytes());
            EXPECT_LE(int64_t(bytes.size()), chunk);
            out += Data::string(bytes);
            offset += int64_t(bytes.size());
            if (JSON::bool_(part, "eof", false)) return out;
            if (bytes.empty()) {
                ADD_FAILURE() << "no progress";
                return out;
            }
        }
    }

    test::EnvGuard runtime{"XDG_RUNTIME_DIR", (data / "run").c_str()};
};

TEST_F(DiagBundleTest, ABundleHoldsScrubbedTailsAndTheLastFiftyProblemLines) {
    VellHost& host = make();
    // Every live secret the host holds.
    host.settings()->saveAuth("auth-credential-xyz");
    {
        std::lock_guard<std::mutex> guard(host.account()->lock);
        host.account()->ticketText = "ticket-text-0042";
        host.account()->channelKeyHex = kChannelKey;
        host.account()->devices = Obj::array({Obj::object({{"id", std::string(32, 'b')}, {"pair_key", kPairKey}})});
    }
    {
        std::lock_guard<std::mutex> guard(host.feedback()->lock);
        host.feedback()->token = "qxvc_chat0123456789abcdef";
    }
    {
        std::lock_guard<std::mutex> guard(host.access()->lock);
        host.access()->state = Obj::object({{"password", "pw8chars"}, {"code", "987654321"}, {"on", true}});
        host.access()->loaded = true;
    }
    const std::vector<std::string> secrets = host.diag()->secretValues();
    const std::string lanCode = JSON::string(host.lan()->status(), "code", "");
    for (const std::string& s : {std::string("auth-credential-xyz"), std::string("ticket-text-0042"), kChannelKey,
                                 std::string("qxvc_chat0123456789abcdef"), host.ws()->token, std::string("pw8chars"),
                                 std::string("987654321"), lanCode, kPairKey}) {
        EXPECT_NE(std::find(secrets.begin(), secrets.end(), s), secrets.end()) << s;
    }

    // The main log: each secret bare, NUL bytes, and 60 problem lines.
    std::string seed;
    for (const auto& s : secrets) seed += "[测试] held " + s + " here\n";
    seed += std::string("[测试] nul") + '\0' + "in" + '\0' + "line\n";
    for (int i = 1; i <= 60; ++i) seed += "[连接] 第 " + std::to_string(i) + " 次连接失败\n";
    writeBytes(Log::path(), seed);
    writeBytes(Log::path() + ".old", "old " + kPairKey + "\n");
    writeBytes(data / "extra.log", "extra token=abc\n");
    fs::create_symlink(data / "extra.log", data / "linked.log");
    platform->configure([&](auto& a) {
        a.logFiles = {{(data / "extra.log").string(), "", "额外", 524288},
                      {(data / "extra.log").string(), "..", "坏名字", 524288},
                      {(data / "extra.log").string(), "QXVell.log", "重名", 524288},
                      {(data / "linked.log").string(), "", "链接", 524288},
                      {(data / "missing.log").string(), "", "没有", 524288}};
    });

    const Obj bundle = diag(host, "collect", Obj::object(), "");  // no window id: the main window
    ASSERT_TRUE(JSON::bool_(bundle, "success", false)) << bundle;
    const std::string id = JSON::string(bundle, "id", "");
    EXPECT_TRUE(Diag::isBundleId(id) && id.size() == 16) << id;
    const Obj files = JSON::array(bundle, "files");
    std::vector<std::string> names;
    for (const auto& f : files.elements()) names.push_back(JSON::string(f, "name", ""));
    EXPECT_EQ(names, (std::vector<std::string>{"QXVell.log", "QXVell.log.old", "extra.log"}));
    EXPECT_EQ(JSON::string(files.at(0), "label", ""), "主程序日志");
    EXPECT_GE(JSON::int_(files.at(0), "total", -1), int64_t(seed.size()));
    EXPECT_FALSE(JSON::bool_(files.at(0), "truncated", true));
    EXPECT_EQ(JSON::string(files.at(1), "label", ""), "上一份日志");
    EXPECT_EQ(JSON::string(files.at(2), "label", ""), "额外");

    const Obj info = JSON::dict(bundle, "info").value_or(Obj());
    const auto errors = JSON::strings(info, "errors");
    ASSERT_EQ(errors.size(), 50u) << info;
    EXPECT_EQ(errors.front(), "[连接] 第 11 次连接失败");
    EXPECT_EQ(errors.back(), "[连接] 第 60 次连接失败");

    std::string everything = JSON::text(bundle);
    for (const auto& name : names) {
        const std::string bytes = readAll(host, id, name, 1024 * 1024);
        const Obj& file = files.at(size_t(&name - names.data()));
        EXPECT_EQ(int64_t(bytes.size()), JSON::int_(file, "bytes", -1)) << name;
        everything += bytes;
    }
    std::string expected = seed;
    std::replace(expected.begin(), expected.end(), '\0', ' ');
    expected = Data::string(DiagScrubber::init(secrets).scrub(Data::view(expected)));
    EXPECT_TRUE(readAll(host, id, "QXVell.log", 1024 * 1024).starts_with(expected));
    EXPECT_NE(expected.find("[测试] nul in line\n"), std::string::npos);
    EXPECT_EQ(readAll(host, id, "extra.log", 5), "extra token=***\n");
    for (const auto& s : secrets) EXPECT_EQ(everything.find(s), std::string::npos) << s;

    // The folder is private and holds the files only.
    const fs::path folder = data / "run" / "qxvell" / ("QXVell-diag-" + id);
    EXPECT_EQ(fs::status(data / "run" / "qxvell").permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all, fs::perms::owner_all);
    size_t entries = 0;
    for (const auto& e : fs::directory_iterator(folder)) {
        ++entries;
        EXPECT_TRUE(e.is_regular_file() && !e.is_symlink()) << e.path();
    }
    EXPECT_EQ(entries, 3u);
    EXPECT_NE(test::readFile(Log::path()).find("[诊断] 收集好了 " + id + "：3 个日志、"), std::string::npos);
}

TEST_F(DiagBundleTest, PlantedSecretsReachNeitherTheLogsNorTheStatusDocument) {
    VellHost& host = make();
    {
        std::lock_guard<std::mutex> guard(host.access()->lock);
        host.access()->state = Obj::object({{"password", "livepw-4242"}, {"code", "135792468"}, {"on", true}});
        host.access()->loaded = true;
    }
    // A live secret where the status document shows a setting as it is: only the document's own
    // masking keeps it out.
    host.settings()->set("deviceName", "lab livepw-4242");
    host.settings()->set("apiBase", "https://admin:apipass-77@api.example/v1");
    host.settings()->set("mirrorHost", "unknown-value-99");
    const std::vector<std::string> planted = {
        "ak-1111111", "ak-2222222", "pw-3333333", "ak-4444444", "pk-5555555", "ss-6666666", "tk-77777777",
        "urlpass-88", "apipass-77", "unknown-value-99", "livepw-4242", "135792468",
    };
    writeBytes(Log::path(), "[测试] api_key=ak-1111111\n[测试] apikey: ak-2222222\n[测试] login pwd=pw-3333333\n"
                            "[测试] X-Api-Key: ak-4444444\n[测试] private_key=pk-5555555\n[测试] session=ss-6666666\n"
                            "[测试] token tk-77777777 renewed\n[测试] GET https://bob:urlpass-88@h.example/x\n"
                            "[测试] held livepw-4242 and 135792468\n");

    const Obj bundle = diag(host, "collect");
    ASSERT_TRUE(JSON::bool_(bundle, "success", false)) << bundle;
    std::string everything = JSON::text(bundle);
    for (const auto& f : JSON::array(bundle, "files").elements())
        everything += readAll(host, JSON::string(bundle, "id", ""), JSON::string(f, "name", ""), 1024 * 1024);
    for (const auto& secret : planted) EXPECT_EQ(everything.find(secret), std::string::npos) << secret << "\n" << everything;

    const Obj app = JSON::dict(JSON::dict(bundle, "info").value_or(Obj()), "app").value_or(Obj());
    const Obj settings = JSON::dict(app, "settings").value_or(Obj());
    EXPECT_EQ(JSON::string(settings, "deviceName", ""), "lab ***") << settings;
    EXPECT_EQ(JSON::string(settings, "apiBase", ""), "https://***@api.example/v1") << settings;
    EXPECT_EQ(JSON::text(*settings.get(Diag::kUnlistedSettings)), R"(["mirrorHost"])") << settings;
    // What is left of the lines says what they were.
    EXPECT_NE(everything.find("[测试] token *** renewed"), std::string::npos) << everything;
    EXPECT_NE(everything.find("[测试] GET https://***@h.example/x"), std::string::npos) << everything;
}

TEST_F(DiagBundleTest, ALongLogIsCutAtALineStartWithTheNote) {
    VellHost& host = make();
    std::string line(99, 'x');
    line += '\n';
    std::string seven;
    seven.reserve(7 * 1024 * 1024);
    while (seven.size() < 7 * 1024 * 1024) seven += line;
    writeBytes(Log::path(), seven);
    // No line feed in the 64 KiB after the cut: the copy starts at the cut.
    writeBytes(data / "flat.log", std::string(600 * 1024, 'y'));
    platform->configure([&](auto& a) { a.logFiles = {{(data / "flat.log").string(), "", "平", 512 * 1024}}; });

    const Obj bundle = diag(host, "collect");
    const std::string id = JSON::string(bundle, "id", "");
    const Obj main = JSON::array(bundle, "files").at(0);
    const int64_t total = JSON::int_(main, "total", 0);
    ASSERT_GE(total, int64_t(seven.size()));
    const int64_t cut = total - Diag::kMainLogLimit;
    const int64_t start = (cut / 100 + 1) * 100;
    const std::string note = "（前面省略 " + std::to_string(start) + " 字节）\n";
    EXPECT_TRUE(JSON::bool_(main, "truncated", false));
    EXPECT_EQ(JSON::int_(main, "bytes", 0), int64_t(note.size()) + total - start);
    const Obj head = diag(host, "read", Obj::object({{"id", id}, {"name", "QXVell.log"}, {"length", int64_t(note.size() + 100)}}));
    EXPECT_EQ(Data::string(Base64::decode(JSON::string(head, "base64", "")).value_or(Bytes())), note + line);
    EXPECT_FALSE(JSON::bool_(head, "eof", true));

    const Obj flat = JSON::array(bundle, "files").at(1);
    const std::string flatNote = "（前面省略 " + std::to_string(600 * 1024 - 512 * 1024) + " 字节）\n";
    EXPECT_EQ(JSON::int_(flat, "bytes", 0), int64_t(flatNote.size()) + 512 * 1024);
    EXPECT_EQ(readAll(host, id, "flat.log", Diag::kMaxChunk), flatNote + std::string(512 * 1024, 'y'));
}

TEST_F(DiagBundleTest, ReadsCleansAndRefusals) {
    VellHost& host = make();
    writeBytes(Log::path(), std::string(3 * 1024 * 1024, 'z'));
    EXPECT_EQ(diag(host, "collect", Obj::object(), "feedback-region", 403),
              Obj::object({{"success", false}, {"error", "main_window_required"}, {"message", "只有主窗口能收集诊断信息"}}));
    EXPECT_EQ(diag(host, "nothing", Obj::object(), "main", 404),
              Obj::object({{"success", false}, {"error", "not_found"}, {"message", "没有这个接口"}}));
    const Obj bundle = diag(host, "collect");
    const std::string id = JSON::string(bundle, "id", "");
    const int64_t size = JSON::int_(JSON::array(bundle, "files").at(0), "bytes", 0);
    ASSERT_GT(size, Diag::kMaxChunk);

    auto read = [&](const Obj& body) {
        Obj full = body;
        if (!full.contains("id")) full.set("id", id);
        if (!full.contains("name")) full.set("name", "QXVell.log");
        return diag(host, "read", full);
    };
    auto chunkOf = [](const Obj& reply) {
        return int64_t(Base64::decode(JSON::string(reply, "base64", "")).value_or(Bytes()).size());
    };
    for (const int64_t length : {int64_t(0), int64_t(-1), int64_t(3000000)}) {
        EXPECT_EQ(chunkOf(read(Obj::object({{"length", length}}))), Diag::kMaxChunk) << length;
    }
    EXPECT_EQ(chunkOf(read(Obj::object())), Diag::kMaxChunk);
    const Obj beyond = read(Obj::object({{"offset", size + 10}}));
    EXPECT_EQ(beyond, Obj::object({{"success", true}, {"base64", ""}, {"eof", true}, {"size", size}}));
    const Obj negative = read(Obj::object({{"offset", -5}, {"length", 4}}));
    EXPECT_EQ(JSON::string(negative, "base64", ""), Base64::encode(Data::view("zzzz")));
    const Obj last = read(Obj::object({{"offset", size - 3}, {"length", 10}}));
    EXPECT_TRUE(JSON::bool_(last, "eof", false));
    EXPECT_EQ(chunkOf(last), 3);

    const Obj badId = Obj::object({{"success", false}, {"error", "bad_request"}, {"message", "不认识的 id"}});
    EXPECT_EQ(read(Obj::object({{"id", "0123456789abcde"}})), badId);
    EXPECT_EQ(read(Obj::object({{"id", "0123456789ABCDEF"}})), badId);
    EXPECT_EQ(diag(host, "clean", Obj::object({{"id", "../../x"}})), badId);
    const Obj badName = Obj::object({{"success", false}, {"error", "bad_name"}, {"message", "不认识的文件"}});
    EXPECT_EQ(read(Obj::object({{"name", "../QXVell.log"}})), badName);
    EXPECT_EQ(read(Obj::object({{"name", "other.log"}})), badName);

    // Clean, then read: the bundle is gone.
    EXPECT_EQ(diag(host, "clean", Obj::object({{"id", id}})), Obj::object({{"success", true}}));
    EXPECT_FALSE(fs::exists(data / "run" / "qxvell" / ("QXVell-diag-" + id)));
    EXPECT_EQ(read(Obj::object()), Obj::object({{"success", false},
                                                {"error", "not_found"},
                                                {"message", "没有这一份诊断信息（清掉了 / 程序重启过）"}}));
    EXPECT_EQ(diag(host, "clean", Obj::object({{"id", "ffffffffffffffff0000"}})), Obj::object({{"success", true}}));
}

TEST_F(DiagBundleTest, TheSweepRemovesOldBundleFoldersOfOursOnly) {
    VellHost& host = make();
    const fs::path base = data / "run" / "qxvell";
    ASSERT_EQ(host.diag()->bundleBase(), base);
    const fs::path old = base / "QXVell-diag-00000000000000aa";
    const fs::path young = base / "QXVell-diag-00000000000000bb";
    const fs::path notABundle = base / "QXVell-diag-NOTHEX0000000000";
    const fs::path outside = data / "outside";
    const fs::path link = base / "QXVell-diag-00000000000000cc";
    for (const auto& dir : {old, young, notABundle, outside}) fs::create_directories(dir);
    writeBytes(old / "QXVell.log", "old");
    writeBytes(outside / "keep.txt", "keep");
    fs::create_directory_symlink(outside, link);
    setAge(old, 2 * 86400);
    setAge(young, 3600);
    setAge(notABundle, 2 * 86400);
    setAge(outside, 2 * 86400);
    setAge(link, 2 * 86400);

    host.diag()->sweepBundles();
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::exists(young));
    EXPECT_TRUE(fs::exists(notABundle));
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(test::readFile(outside / "keep.txt"), "keep");
    EXPECT_NE(test::readFile(Log::path()).find("[诊断] 删了 1 个一天前留下的诊断临时目录"), std::string::npos);
}

TEST_F(DiagBundleTest, ABaseThatIsNotAPrivateFolderOfOursIsNotUsed) {
    VellHost& host = make();
    // Someone put a link where the base would be: the data folder's own is used instead.
    fs::create_directories(data / "elsewhere");
    fs::create_directory_symlink(data / "elsewhere", data / "run" / "qxvell");
    EXPECT_EQ(host.diag()->bundleBase(), data / "data" / "tmp");
    fs::remove(data / "run" / "qxvell");
    fs::create_directories(data / "run" / "qxvell");
    fs::permissions(data / "run" / "qxvell", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
    EXPECT_EQ(host.diag()->bundleBase(), data / "data" / "tmp");
    EXPECT_EQ(fs::status(data / "data" / "tmp").permissions() & fs::perms::all, fs::perms::owner_all);

    writeBytes(Log::path(), "line\n");
    const Obj bundle = diag(host, "collect");
    EXPECT_TRUE(fs::is_directory(data / "data" / "tmp" / ("QXVell-diag-" + JSON::string(bundle, "id", ""))));
    EXPECT_TRUE(fs::is_empty(data / "elsewhere"));
}

}  // namespace
}  // namespace qxvell
