// Browsing this host's folders over a live file session: the list and drives replies as a
// viewer receives them, their order and limits, failures, and who gets no answer at all.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/tools/UserDirs.h"
#include "tools/ToolsFixture.h"

namespace qxvell {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

constexpr const char* kSid = "a100000000000000";

std::vector<std::string> namesOf(const JSON::Value& reply) {
    std::vector<std::string> out;
    for (const auto& item : JSON::array(reply, "items").elements()) out.push_back(JSON::string(item, "name", ""));
    return out;
}

JSON::Value itemNamed(const JSON::Value& reply, const std::string& name) {
    for (const auto& item : JSON::array(reply, "items").elements()) {
        if (JSON::string(item, "name", "") == name) return item;
    }
    return JSON::Value();
}

void touch(const fs::path& path, size_t bytes = 0) { std::ofstream(path) << std::string(bytes, 'x'); }

class ToolsFsTest : public test::ToolsFixture {};

TEST_F(ToolsFsTest, ListCleansThePathSortsFoldersFirstAndDescribesLinks) {
    make();
    auto& c = liveSession(kSid);
    const fs::path t = data / "t";
    fs::create_directories(t / "c");
    touch(t / "b", 3);
    touch(t / "A", 5);
    touch(t / ".hidden");
    touch(data / "big", 4096);
    fs::create_directory_symlink(t / "c", t / "d-link");
    fs::create_symlink(data / "big", t / "e-link");
    fs::create_symlink(data / "gone", t / "f-dangling");

    const auto reply = ask(c, JSON::Value::object({{"op", "list"}, {"rid", 7}, {"path", "  " + t.string() + "// \n"}}));
    ASSERT_TRUE(reply);
    EXPECT_EQ(JSON::string(*reply, "op", ""), "list");
    EXPECT_EQ(JSON::int_(*reply, "rid", 0), 7);
    EXPECT_EQ(JSON::string(*reply, "path", ""), t.string());
    EXPECT_EQ(JSON::int_(*reply, "code", -1), 0);
    EXPECT_EQ(JSON::string(*reply, "error", "x"), "");
    EXPECT_EQ(JSON::int_(*reply, "total", 0), 7);
    EXPECT_FALSE(JSON::bool_(*reply, "more", true));
    EXPECT_EQ(namesOf(*reply), (std::vector<std::string>{"c", "d-link", ".hidden", "A", "b", "e-link", "f-dangling"}));

    struct Want {
        const char* name;
        bool dir, link, hidden;
        int64_t bytes;
    };
    const Want wants[] = {
        {"c", true, false, false, 0},
        {"d-link", true, true, false, 0},
        {".hidden", false, false, true, 0},
        {"A", false, false, false, 5},
        // A link to a file is as big as the link itself, not the file.
        {"e-link", false, true, false, int64_t((data / "big").string().size())},
        {"f-dangling", false, true, false, int64_t((data / "gone").string().size())},
    };
    for (const Want& w : wants) {
        SCOPED_TRACE(w.name);
        const JSON::Value item = itemNamed(*reply, w.name);
        EXPECT_EQ(JSON::bool_(item, "dir", !w.dir), w.dir);
        EXPECT_EQ(JSON::bool_(item, "link", !w.link), w.link);
        EXPECT_EQ(JSON::bool_(item, "hidden", !w.hidden), w.hidden);
        EXPECT_EQ(JSON::int_(item, "bytes", -1), w.bytes);
        EXPECT_FALSE(JSON::bool_(item, "system", true));
        EXPECT_GT(JSON::int_(item, "mtime", 0), 1600000000);
    }

    // The root folder stays "/".
    const auto root = ask(c, JSON::Value::object({{"op", "list"}, {"rid", 8}, {"path", "/"}}));
    ASSERT_TRUE(root);
    EXPECT_EQ(JSON::string(*root, "path", ""), "/");
    EXPECT_GT(JSON::int_(*root, "total", 0), 0);
}

TEST_F(ToolsFsTest, FailuresCarryTheirCodeAndNoItems) {
    make();
    auto& c = liveSession(kSid);
    touch(data / "file");
    struct Case {
        std::string path;
        int64_t code;
        const char* error;
    };
    const Case cases[] = {
        {"Documents", 123, "路径不对"},
        {"", 123, "路径不对"},
        {" \n ", 123, "路径不对"},
        {std::string("/tmp\0x", 6), 123, "路径不对"},
        {(data / "missing").string(), 2, "找不到这个文件夹"},
        {(data / "file").string(), 20, "这不是文件夹"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.path);
        const auto reply = ask(c, JSON::Value::object({{"op", "list"}, {"rid", 1}, {"path", k.path}}));
        ASSERT_TRUE(reply);
        EXPECT_EQ(JSON::int_(*reply, "code", 0), k.code);
        EXPECT_EQ(JSON::string(*reply, "error", ""), k.error);
        EXPECT_EQ(JSON::array(*reply, "items").size(), 0u);
        EXPECT_EQ(JSON::int_(*reply, "total", -1), 0);
        EXPECT_FALSE(JSON::bool_(*reply, "more", true));
    }
}

TEST(ToolsFolderError, ErrnoMapsToTheCodeAndTextShown) {
    EXPECT_EQ(Tools::folderError(EPERM), std::make_pair(std::string("没有权限打开这个文件夹"), int64_t(13)));
    EXPECT_EQ(Tools::folderError(EACCES), std::make_pair(std::string("没有权限打开这个文件夹"), int64_t(13)));
    EXPECT_EQ(Tools::folderError(ENOENT), std::make_pair(std::string("找不到这个文件夹"), int64_t(2)));
    EXPECT_EQ(Tools::folderError(ENOTDIR), std::make_pair(std::string("这不是文件夹"), int64_t(20)));
    EXPECT_EQ(Tools::folderError(EIO), std::make_pair(std::string("读不了这个文件夹"), int64_t(EIO)));
}

TEST_F(ToolsFsTest, AProtectedFolderAnswersThePermissionCode) {
    if (::geteuid() == 0) GTEST_SKIP() << "root reads every folder";
    const fs::path locked = data / "locked";
    fs::create_directory(locked);
    ::chmod(locked.c_str(), 0);
    const JSON::Value reply = Tools::listFolder(1, locked.string());
    ::chmod(locked.c_str(), 0700);
    EXPECT_EQ(JSON::int_(reply, "code", 0), 13);
}

TEST_F(ToolsFsTest, SixThousandEntriesGiveFiveThousandFoldersFirst) {
    const fs::path big = data / "big";
    fs::create_directory(big);
    for (int i = 0; i < 6000; ++i) {
        const std::string name = "e" + std::to_string(i);
        if (i % 6 == 0) {
            fs::create_directory(big / name);
        } else {
            touch(big / name);
        }
    }
    const JSON::Value reply = Tools::listFolder(3, big.string());
    EXPECT_EQ(JSON::int_(reply, "total", 0), 6000);
    EXPECT_TRUE(JSON::bool_(reply, "more", false));
    const auto items = JSON::array(reply, "items").elements();
    ASSERT_EQ(items.size(), 5000u);
    for (size_t i = 0; i < items.size(); ++i) ASSERT_EQ(JSON::bool_(items[i], "dir", false), i < 1000) << i;
}

TEST(ToolsEntryOrder, FoldersFirstThenNamesIgnoringCaseAndComposition) {
    const auto entry = [](const std::string& name, bool dir) {
        return JSON::Value::object({{"name", name}, {"dir", dir}});
    };
    EXPECT_TRUE(Tools::entryBefore(entry("z", true), entry("a", false)));
    EXPECT_FALSE(Tools::entryBefore(entry("a", false), entry("z", true)));
    EXPECT_TRUE(Tools::entryBefore(entry("alpha.txt", false), entry("Zeta.txt", false)));
    EXPECT_FALSE(Tools::entryBefore(entry("a.txt", false), entry("A.txt", false)));
    EXPECT_FALSE(Tools::entryBefore(entry("A.txt", false), entry("a.txt", false)));
    // "É" written as one character and as E with a combining accent are the same name.
    EXPECT_FALSE(Tools::entryBefore(entry("\xC3\x89t\xC3\xA9", false), entry("e\xCC\x81t\xC3\xA9", false)));
    EXPECT_FALSE(Tools::entryBefore(entry("e\xCC\x81t\xC3\xA9", false), entry("\xC3\x89t\xC3\xA9", false)));
    // Otherwise by code point: "é" comes after "f".
    EXPECT_FALSE(Tools::entryBefore(entry("\xC3\xA9", false), entry("f", false)));
    // "dir" and "name" are read leniently.
    EXPECT_TRUE(Tools::entryBefore(JSON::Value::object({{"name", 5}, {"dir", 1}}), entry("a", false)));
}

TEST(ToolsEntryOrder, EqualNamesKeepTheOrderTheFolderWasRead) {
    test::TempDir dir;
    touch(dir / "a.txt");
    touch(dir / "A.txt");
    std::vector<std::string> read;
    for (const auto& e : fs::directory_iterator(dir.path())) read.push_back(e.path().filename().string());
    EXPECT_EQ(namesOf(Tools::listFolder(1, dir.path().string())), read);
}

TEST(ToolsCleanPath, TrimsWhiteSpaceAndTrailingSlashes) {
    const std::pair<std::string, std::string> cases[] = {
        {"/", "/"},
        {"///", "/"},
        {"  /Users/me/Documents//\n", "/Users/me/Documents"},
        {"\t/a/b/ ", "/a/b"},
        {"\xE3\x80\x80/a\xC2\xA0", "/a"},     // ideographic and no-break spaces
        {"\xE2\x80\xA8/a\xC2\x85", "/a"},     // line separator, next line
        {"/a b/", "/a b"},
        {"", ""},
        {"  ", ""},
        {"/x\xFF ", "/x\xFF"},                 // a broken sequence is kept as it is
        {"relative/", "relative"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(Tools::cleanPath(in), out) << in;
}

TEST(ToolsCleanPath, ExistingFolderFollowsLinksAndRefusesTheRest) {
    test::TempDir dir;
    fs::create_directory(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "alias");
    touch(dir / "file");
    EXPECT_EQ(Tools::existingFolder(" " + (dir / "real").string() + "/"), (dir / "real").string());
    EXPECT_EQ(Tools::existingFolder((dir / "alias").string()), (dir / "alias").string());
    EXPECT_FALSE(Tools::existingFolder((dir / "file").string()));
    EXPECT_FALSE(Tools::existingFolder((dir / "none").string()));
    EXPECT_FALSE(Tools::existingFolder("real"));
    EXPECT_FALSE(Tools::existingFolder(""));
}

TEST_F(ToolsFsTest, DrivesGiveThePlatformsVolumesOrTheRootAndTheExistingPlaces) {
    const fs::path home = data / "home";
    fs::create_directories(home / "Desktop");
    fs::create_directories(home / "Documents");
    fs::create_directories(home / "Dl");
    fs::create_directories(data / "config");
    fs::create_directories(data / "recv");
    test::writeFile(data / "config" / "user-dirs.dirs", "# written by the desktop\nXDG_DOWNLOAD_DIR=\"$HOME/Dl\"\n");
    ScopedEnv homeEnv("HOME", home.string());
    ScopedEnv configEnv("XDG_CONFIG_HOME", (data / "config").string());
    ScopedEnv fake("QXVELL_FAKE_FS", std::nullopt);
    platform->configure([&](auto& a) { a.receiveDirectory = data / "recv"; });
    make();
    auto& c = liveSession(kSid);

    // No volume from the platform: the root file system, with its sizes.
    auto reply = ask(c, JSON::Value::object({{"op", "drives"}, {"rid", 4}}));
    ASSERT_TRUE(reply);
    EXPECT_EQ(JSON::string(*reply, "op", ""), "drives");
    EXPECT_EQ(JSON::int_(*reply, "rid", 0), 4);
    const auto items = JSON::array(*reply, "items").elements();
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(JSON::string(items[0], "path", ""), "/");
    EXPECT_EQ(JSON::string(items[0], "label", ""), "磁盘");
    EXPECT_EQ(JSON::string(items[0], "type", ""), "fixed");
    EXPECT_TRUE(JSON::bool_(items[0], "ready", false));
    EXPECT_GT(JSON::int_(items[0], "total", 0), 0);
    EXPECT_GE(JSON::int_(items[0], "total", 0), JSON::int_(items[0], "free", -1));
    const JSON::Value places = JSON::array(*reply, "places");
    EXPECT_EQ(places, JSON::Value::array({
                          JSON::Value::object({{"name", "桌面"}, {"path", (home / "Desktop").string()}}),
                          JSON::Value::object({{"name", "下载"}, {"path", (home / "Dl").string()}}),
                          JSON::Value::object({{"name", "文档"}, {"path", (home / "Documents").string()}}),
                          JSON::Value::object({{"name", "接收文件夹"}, {"path", (data / "recv").string()}}),
                      }));

    // The platform's volumes pass unchanged; a deleted Desktop leaves its place out.
    const JSON::Value volume = JSON::Value::object({{"path", "/mnt/usb"},
                                                    {"label", "U 盘"},
                                                    {"type", "removable"},
                                                    {"free", int64_t(1) << 40},
                                                    {"total", int64_t(1) << 41},
                                                    {"ready", true},
                                                    {"extra", "kept"}});
    agentPlatform->configure([&](auto& a) { a.volumes = {volume}; });
    fs::remove(home / "Desktop");
    reply = ask(c, JSON::Value::object({{"op", "drives"}, {"rid", 5}}));
    ASSERT_TRUE(reply);
    EXPECT_EQ(JSON::array(*reply, "items"), JSON::Value::array({volume}));
    const auto left = JSON::array(*reply, "places").elements();
    ASSERT_EQ(left.size(), 3u);
    EXPECT_EQ(JSON::string(left[0], "name", ""), "下载");
}

TEST_F(ToolsFsTest, AFakeRootIsTheOnlyDiskAndHoldsThePlaces) {
    const fs::path root = data / "fake";
    fs::create_directories(root / "Documents");
    fs::create_directories(root / "Desktop");
    ScopedEnv fake("QXVELL_FAKE_FS", root.string());
    platform->configure([&](auto& a) { a.receiveDirectory = data / "none"; });
    agentPlatform->configure([](auto& a) { a.volumes = {JSON::Value::object({{"path", "/other"}})}; });
    make();
    auto& c = liveSession(kSid);
    const auto reply = ask(c, JSON::Value::object({{"op", "drives"}, {"rid", 1}}));
    ASSERT_TRUE(reply);
    EXPECT_EQ(JSON::array(*reply, "items"),
              JSON::Value::array({JSON::Value::object({{"path", root.string()},
                                                       {"label", "测试盘"},
                                                       {"type", "fixed"},
                                                       {"free", 0},
                                                       {"total", 0},
                                                       {"ready", true}})}));
    EXPECT_EQ(JSON::array(*reply, "places"),
              JSON::Value::array({JSON::Value::object({{"name", "桌面"}, {"path", (root / "Desktop").string()}}),
                                  JSON::Value::object({{"name", "文档"}, {"path", (root / "Documents").string()}})}));
}

TEST_F(ToolsFsTest, WithoutRemoteControlBothOperationsAnswerTheRefusal) {
    make();
    auto& c = liveSession(kSid);
    host->settings()->set("allowControl", false);
    for (const char* op : {"drives", "list"}) {
        const auto reply = ask(c, JSON::Value::object({{"op", op}, {"rid", 9}, {"path", "/"}}));
        ASSERT_TRUE(reply) << op;
        EXPECT_EQ(*reply, JSON::Value::object({{"op", op}, {"rid", 9}, {"error", "对方没有开启允许被控"}}));
    }
}

// Sends the requests, then a ping: its pong comes after any answer the requests got.
std::vector<Link::Message> answersBefore(test::TestController& c, const std::vector<JSON::Value>& requests) {
    for (const auto& r : requests) EXPECT_TRUE(c.sendJSON(Msg::files, r));
    EXPECT_TRUE(c.send(Msg::ping, Bytes{1}));
    std::vector<Link::Message> seen;
    while (auto m = c.next(10000)) {
        if (m->kind == Msg::pong) return seen;
        if (m->kind == Msg::files) seen.push_back(*m);
    }
    ADD_FAILURE() << "no pong";
    return seen;
}

TEST_F(ToolsFsTest, AViewSessionAnUnknownOpAndTheLoginWindowGetNoAnswer) {
    make();
    auto& view = liveSession(kSid, "view");
    EXPECT_TRUE(answersBefore(view, {JSON::Value::object({{"op", "drives"}, {"rid", 1}})}).empty());
    // The same request on a file session is served; other ops and broken bodies are not.
    auto& file = liveSession("a200000000000000");
    for (const auto& r : {JSON::Value::object({{"op", "nope"}, {"rid", 2}}), JSON::Value::array({"drives"}),
                          JSON::Value::object({{"op", "drives"}, {"rid", 3}}), JSON::Value::object({{"op", "drives"}, {"rid", 4}})}) {
        ASSERT_TRUE(file.sendJSON(Msg::files, r));
    }
    std::set<int64_t> rids;
    while (rids.size() < 2) {
        auto m = file.nextOfKind(Msg::files, 10000);
        ASSERT_TRUE(m);
        rids.insert(JSON::int_(*JSON::parseObject(m->body), "rid", 0));
    }
    EXPECT_EQ(rids, (std::set<int64_t>{3, 4}));
    EXPECT_TRUE(answersBefore(file, {}).empty());
}

TEST_F(ToolsFsTest, TheLoginWindowAgentTakesNoToolMessage) {
    make(/*loginWindow=*/true);
    auto& c = liveSession(kSid);
    EXPECT_TRUE(answersBefore(c, {JSON::Value::object({{"op", "drives"}, {"rid", 1}})}).empty());
    std::lock_guard<std::mutex> guard(tools().lock);
    EXPECT_TRUE(tools().agentStates.empty());
}

TEST(ToolsUserDirs, ParsesTheDesktopsFolderFile) {
    const std::string text =
        "# comment\n"
        "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
        "XDG_DOWNLOAD_DIR=\"/data/dl/\"\n"
        "XDG_DOCUMENTS_DIR=\"$HOME\"\n"
        "XDG_MUSIC_DIR=\"$HOME/My \\\"Music\\\"\"\n"
        "XDG_VIDEOS_DIR=relative\n"
        "XDG_PICTURES_DIR=\"Pictures\"\n"
        "XDG_TEMPLATES_DIR=\"$HOME/T\" trailing\n"
        "  XDG_PUBLICSHARE_DIR = \"$HOME/Public\"  \r\n"
        "NOT_A_DIR=\"/x\"\n"
        "XDG_DIR=\"/y\"\n";
    const auto dirs = UserDirs::parse(text, "/home/me/");
    EXPECT_EQ(dirs, (std::map<std::string, std::string>{{"DESKTOP", "/home/me/Schreibtisch"},
                                                        {"DOWNLOAD", "/data/dl"},
                                                        {"MUSIC", "/home/me/My \"Music\""},
                                                        {"PUBLICSHARE", "/home/me/Public"}}));
}

TEST(ToolsUserDirs, PlacesFallBackToTheUsualFolders) {
    test::TempDir dir;
    ScopedEnv home("HOME", (dir / "me").string());
    ScopedEnv config("XDG_CONFIG_HOME", (dir / "cfg").string());
    UserDirs::Places places = UserDirs::places();
    EXPECT_EQ(places.desktop, (dir / "me" / "Desktop").string());
    EXPECT_EQ(places.download, (dir / "me" / "Downloads").string());
    EXPECT_EQ(places.documents, (dir / "me" / "Documents").string());
    fs::create_directories(dir / "cfg");
    test::writeFile(dir / "cfg" / "user-dirs.dirs", "XDG_DOCUMENTS_DIR=\"$HOME/Docs\"\n");
    places = UserDirs::places();
    EXPECT_EQ(places.documents, (dir / "me" / "Docs").string());
    EXPECT_EQ(places.desktop, (dir / "me" / "Desktop").string());
}

}  // namespace
}  // namespace qxvell
