#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Settings.h"
#include "support/TempDir.h"

using namespace qxvell;
namespace fs = std::filesystem;

namespace {

JSON::Value object(const std::string& text) {
    auto v = JSON::parseObjectText(text);
    EXPECT_TRUE(v) << text;
    return v.value_or(JSON::Value::object());
}

JSON::Value defaultsWithSchema() {
    JSON::Value v = JSON::Value::object();
    for (const auto& [key, value] : Settings::defaults()) v.set(key, value);
    v.set("schema", 3);
    return v;
}

// The defaults after a damaged file with no good copy: nothing lets anybody in.
JSON::Value safeDefaults() {
    JSON::Value v = defaultsWithSchema();
    for (const auto& key : Settings::letInKeys()) v.set(key, false);
    return v;
}

unsigned modeOf(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

class SettingsTest : public ::testing::Test {
protected:
    test::TempDir root;
    fs::path dir = root / "data";
    fs::path file = dir / "settings.json";

    JSON::Value stored() { return object(test::readFile(file)); }
};

}  // namespace

TEST_F(SettingsTest, WithoutAFileTheDefaultsHoldAndNothingIsWritten) {
    const fs::path nested = root / "a" / "b" / "data";
    Settings s(nested, "machine");
    EXPECT_EQ(Settings::defaults().size(), 32u);
    EXPECT_EQ(Settings::defaults().front().first, "deviceName");
    EXPECT_EQ(Settings::defaults().back().first, "portMaps");
    EXPECT_EQ(s.snapshot(), defaultsWithSchema());
    EXPECT_EQ(s.int_("wheelSpeed", 0), 100);
    EXPECT_TRUE(s.bool_("allowControl", false));
    EXPECT_EQ(s.string("theme", ""), "tide");
    EXPECT_EQ(modeOf(nested), 0700u);
    EXPECT_EQ(modeOf(root / "a"), 0700u);
    EXPECT_TRUE(fs::is_empty(nested));

    for (std::string bad : {"", "[1,2]", "{broken", "\"text\""}) {
        test::writeFile(nested / "settings.json", bad);
        EXPECT_EQ(Settings(nested, "machine").snapshot(), safeDefaults()) << bad;
    }
}

// The damaged copies beside the settings file, by name.
std::vector<fs::path> damagedCopies(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::directory_iterator(dir)) {
        if (entry.path().filename().string().rfind("settings.json.damaged-", 0) == 0) out.push_back(entry.path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

TEST_F(SettingsTest, ADamagedFileIsSetAsideWholeBeforeTheDefaultsReplaceIt) {
    struct Case {
        std::string bytes, reason;
    };
    const Case cases[] = {
        {"", "是空的"},
        {R"({"allowControl":false,"uiPort":41)", "不是完整的 JSON"},
        {"\xff\xfe\x00garbage", "不是完整的 JSON"},
        {"[1,2]", "不是 JSON 对象"},
        {"\"text\"", "不是 JSON 对象"},
        {"null", "不是 JSON 对象"},
    };
    for (const auto& c : cases) {
        test::TempDir where;
        const fs::path data = where / "data";
        fs::create_directories(data);
        test::writeFile(data / "settings.json", c.bytes);
        Log::setPath((where / "log.txt").string());
        {
            Settings s(data, "machine");
            EXPECT_EQ(s.snapshot(), safeDefaults()) << c.reason;
            EXPECT_EQ(s.loadNote(), "reset") << c.reason;
            s.set("uiPort", 5000);  // the save that used to destroy the user's file
        }
        Log::resetForTesting();
        const auto copies = damagedCopies(data);
        ASSERT_EQ(copies.size(), 1u) << c.reason;
        EXPECT_EQ(test::readFile(copies[0]), c.bytes) << c.reason;
        EXPECT_EQ(modeOf(copies[0]), 0600u);
        EXPECT_EQ(JSON::int_(object(test::readFile(data / "settings.json")), "uiPort", 0), 5000);
        const std::string log = test::readFile(where / "log.txt");
        EXPECT_NE(log.find("[设置] settings.json " + c.reason + "，原样挪到 " + copies[0].filename().string()),
                  std::string::npos)
            << log;

        // Damaged again within the same second: a new copy, the first one untouched.
        test::writeFile(data / "settings.json", "{");
        Settings again(data, "machine");
        const auto both = damagedCopies(data);
        ASSERT_EQ(both.size(), 2u);
        EXPECT_EQ(test::readFile(copies[0]), c.bytes);
    }
    // A missing file is no damage.
    test::TempDir fresh;
    Settings s(fresh / "data", "machine");
    EXPECT_TRUE(damagedCopies(fresh / "data").empty());
}

TEST_F(SettingsTest, ADamagedFileWithControlOffStartsWithControlOff) {
    const std::string damaged[] = {R"({"allowControl":false,"allowPower":fal)", std::string("{\"allowControl\":false}\0", 21)};
    for (const auto& bytes : damaged) {
        // The last good copy: written beside the file by every save, and taken whole.
        {
            test::TempDir where;
            const fs::path data = where / "data";
            {
                Settings s(data, "machine");
                s.applyUpdate(object(R"({"allowControl":false,"theme":"dusk"})"));
                s.set("uiPort", 4321);
            }
            EXPECT_EQ(test::readFile(data / "settings.json.good"), test::readFile(data / "settings.json"));
            EXPECT_EQ(modeOf(data / "settings.json.good"), 0600u);
            test::writeFile(data / "settings.json", bytes);
            Settings s(data, "machine");
            EXPECT_EQ(s.loadNote(), "restored");
            EXPECT_FALSE(s.bool_("allowControl", true));
            EXPECT_TRUE(s.bool_("allowTerminal", false));
            EXPECT_EQ(s.string("theme", ""), "dusk");
            EXPECT_EQ(s.int_("uiPort", 0), 4321);
            // Saved at once, so the next start reads it as usual.
            EXPECT_FALSE(JSON::bool_(object(test::readFile(data / "settings.json")), "allowControl", true));
            EXPECT_EQ(Settings(data, "machine").loadNote(), "");
        }
        // No copy: every permission that lets others in starts off, and stays off on the next start.
        {
            test::TempDir where;
            const fs::path data = where / "data";
            fs::create_directories(data);
            test::writeFile(data / "settings.json", bytes);
            {
                Settings s(data, "machine");
                EXPECT_EQ(s.loadNote(), "reset");
                EXPECT_EQ(s.snapshot(), safeDefaults());
            }
            Settings again(data, "machine");
            EXPECT_EQ(again.loadNote(), "");
            for (const auto& key : Settings::letInKeys()) EXPECT_FALSE(again.bool_(key, true)) << key;
            // The user turns control on again; that holds.
            again.applyUpdate(object(R"({"allowControl":true})"));
            EXPECT_TRUE(Settings(data, "machine").bool_("allowControl", false));
        }
    }
    // A file the user removed is a fresh start, as before: the defaults, the copy left alone.
    test::TempDir where;
    const fs::path data = where / "data";
    Settings(data, "machine").applyUpdate(object(R"({"allowControl":false})"));
    fs::remove(data / "settings.json");
    Settings s(data, "machine");
    EXPECT_EQ(s.loadNote(), "");
    EXPECT_EQ(s.snapshot(), defaultsWithSchema());
    // A damaged good copy is no copy; a file that loads puts a sound one back.
    test::writeFile(data / "settings.json.good", "{");
    test::writeFile(data / "settings.json", "{");
    EXPECT_EQ(Settings(data, "machine").loadNote(), "reset");
    test::writeFile(data / "settings.json.good", "{");
    test::writeFile(data / "settings.json", R"({"theme":"x"})");
    EXPECT_EQ(Settings(data, "machine").loadNote(), "");
    EXPECT_EQ(test::readFile(data / "settings.json.good"), R"({"theme":"x"})");
}

TEST_F(SettingsTest, FilesBeforeSchemaThreeLoseThePrivacyShield) {
    struct Case {
        std::string file;
        bool privacyAuto;
    };
    for (const Case& c : std::vector<Case>{{R"({"privacyAuto":true})", false},
                                           {R"({"privacyAuto":true,"schema":2})", false},
                                           {R"({"privacyAuto":true,"schema":3})", true},
                                           {R"({"privacyAuto":true,"schema":"3"})", true}}) {
        fs::create_directories(dir);
        test::writeFile(file, c.file);
        Settings s(dir, "machine");
        EXPECT_EQ(s.bool_("privacyAuto", !c.privacyAuto), c.privacyAuto) << c.file;
        EXPECT_EQ(s.int_("schema", 0), 3);
    }
}

TEST_F(SettingsTest, HiddenKeysStayOutOfTheSnapshotButAreWrittenBack) {
    fs::create_directories(dir);
    test::writeFile(file, R"({"uiPort":5123,"wsPort":1,"custom":{"x":[1]},"vellFps":999,"schema":3})");
    Settings s(dir, "machine");
    JSON::Value snap = s.snapshot();
    EXPECT_FALSE(snap.contains("uiPort"));
    EXPECT_FALSE(snap.contains("wsPort"));
    EXPECT_EQ(snap.get("custom"), object(R"({"x":[1]})"));
    EXPECT_EQ(JSON::int_(snap, "vellFps", 0), 999);  // nothing is validated on loading
    EXPECT_EQ(s.int_("uiPort", 0), 5123);

    s.set("tcpPort", 40123);
    JSON::Value expected = defaultsWithSchema();
    for (auto [k, v] : std::vector<std::pair<std::string, JSON::Value>>{
             {"uiPort", 5123}, {"wsPort", 1}, {"custom", object(R"({"x":[1]})")}, {"vellFps", 999}, {"tcpPort", 40123}}) {
        expected.set(k, v);
    }
    EXPECT_EQ(test::readFile(file), JSON::text(expected));
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_FALSE(fs::exists(dir / "settings.json.tmp"));
    EXPECT_EQ(Settings(dir, "machine").snapshot(), s.snapshot());
}

// Every rule of an update from the UI: the stored value after the update, read from the result.
TEST_F(SettingsTest, UpdatesAreValidatedKeyByKey) {
    struct Case {
        std::string update;
        std::string key;
        std::string expected;  // JSON of the stored value
    };
    const std::string fifty(50, 'n');
    const std::vector<Case> cases = {
        {R"({"vellFps":0})", "vellFps", "1"},
        {R"({"vellFps":"fast"})", "vellFps", "8"},
        {R"({"vellFps":500})", "vellFps", "60"},
        {R"({"vellFps":7.9})", "vellFps", "7"},
        {R"({"vellFps":"24"})", "vellFps", "24"},
        {R"({"vellFps":null})", "vellFps", "15"},
        {R"({"wheelSpeed":10})", "wheelSpeed", "20"},
        {R"({"wheelSpeed":[]})", "wheelSpeed", "100"},
        {R"({"focusFps":1000})", "focusFps", "500"},
        {R"({"focusFps":"x"})", "focusFps", "30"},
        {R"({"vellColumns":-3})", "vellColumns", "0"},
        {R"({"vellColumns":13})", "vellColumns", "12"},
        {R"({"encoder":"GPU"})", "encoder", R"("auto")"},
        {R"({"encoder":"gpu"})", "encoder", R"("gpu")"},
        {R"({"accessTtl":"1d"})", "accessTtl", R"("1d")"},
        {R"({"accessTtl":"2d"})", "accessTtl", R"("once")"},
        {R"({"quality":"sharp"})", "quality", R"("sharp")"},
        {R"({"hotkeyMods":"alt+shift"})", "hotkeyMods", R"("alt+shift")"},
        {R"({"hotkeyMods":"ctrl"})", "hotkeyMods", R"("ctrl+alt")"},
        {R"({"theme":"any thing"})", "theme", R"("any thing")"},
        {R"({"theme":true})", "theme", R"("tide")"},
        {R"({"allowControl":null})", "allowControl", "true"},
        {R"({"allowControl":"1"})", "allowControl", "true"},
        {R"({"allowControl":"yes"})", "allowControl", "false"},
        {R"({"allowControl":1})", "allowControl", "true"},
        {R"({"allowControl":0})", "allowControl", "false"},
        {R"({"lockOnLeave":{}})", "lockOnLeave", "true"},
        {R"({"allowTunnel":false})", "allowTunnel", "false"},
        {R"({"privacyAuto":"true"})", "privacyAuto", "true"},
        {R"({"deviceName":"  )" + fifty + R"(  "})", "deviceName", "\"" + std::string(40, 'n') + "\""},
        {"{\"deviceName\":\"\\u3000\\t书房的电脑\\n\"}", "deviceName", R"("书房的电脑")"},
        {R"({"deviceName":42})", "deviceName", R"("42")"},
        {R"({"receiveDir":"  /home/u/收件 \n"})", "receiveDir", R"("\/home\/u\/收件")"},
        {R"({"hotkeys":{"zoom":65,"sync":200,"other":70,"prev":"112","next":36}})", "hotkeys", R"({"prev":112,"zoom":65})"},
        {R"({"hotkeys":[65]})", "hotkeys", "{}"},
        {R"({"portMaps":[{"port":1}]})", "portMaps", "[]"},
        {R"({"schema":1})", "schema", "3"},
        {R"({"unknown":1})", "unknown", "null"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.update);
        test::TempDir fresh;
        Settings s(fresh.path(), "machine");
        JSON::Value snap = s.applyUpdate(object(c.update));
        EXPECT_EQ(JSON::text(snap.get(c.key).value_or(JSON::Value())), c.expected);
        EXPECT_EQ(snap, s.snapshot());
        EXPECT_EQ(object(test::readFile(fresh / "settings.json")).get(c.key), snap.get(c.key));
    }

    // A 50-character name cut to 40 characters, not 40 bytes.
    Settings s(dir, "machine");
    std::string name;
    for (int i = 0; i < 50; ++i) name += "名";
    s.applyUpdate(JSON::Value::object({{"deviceName", name}}));
    EXPECT_EQ(s.string("deviceName", ""), name.substr(0, 40 * 3));

    // Hidden keys cannot be set from the UI.
    s.applyUpdate(object(R"({"installId":"0123456789abcdef0123456789abcdef","uiPort":1})"));
    EXPECT_EQ(s.string("installId", "none"), "none");
    EXPECT_EQ(s.string("uiPort", "none"), "none");
}

TEST_F(SettingsTest, InstallIdIsKeptWhenValidAndReplacedOtherwise) {
    struct Case {
        std::string stored;
        bool kept;
    };
    const std::vector<Case> cases = {
        {"0123456789abcdef0123456789abcdef", true},
        {"0123456789ABCDEF0123456789ABCDEF", true},
        {"0123456789abcdef0123456789abcde", false},
        {"0123456789abcdef0123456789abcdeg", false},
        {"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.stored);
        test::TempDir fresh;
        test::writeFile(fresh / "settings.json", JSON::text(JSON::Value::object({{"installId", c.stored}})));
        Settings s(fresh.path(), "machine");
        const std::string id = s.installId();
        EXPECT_EQ(id == c.stored, c.kept);
        EXPECT_EQ(id.size(), 32u);
        EXPECT_EQ(s.installId(), id);
        EXPECT_EQ(JSON::string(object(test::readFile(fresh / "settings.json")), "installId", ""), id);
    }

    Settings s(dir, "machine");
    const std::string first = s.installId();
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
    const std::string renewed = s.renewInstallId();
    EXPECT_NE(renewed, first);
    EXPECT_EQ(s.installId(), renewed);
    EXPECT_EQ(Settings(dir, "machine").installId(), renewed);
}

// Saving replaces the file in one step: a reader never finds it missing, empty or partial.
TEST_F(SettingsTest, SavingNeverLeavesTheFileMissingOrPartial) {
    Settings s(dir, "machine");
    s.set("n", 0);
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<int> bad{0};
    std::thread reader([&] {
        while (!done.load()) {
            auto v = JSON::parseObjectText(test::readFile(file));
            if (!v || !v->contains("n") || !v->contains("portMaps")) ++bad;
            ++reads;
        }
    });
    // A long value makes every write take a while.
    const std::string filler(200000, 'f');
    for (int i = 1; i <= 100; ++i) s.set("n", JSON::Value::object({{"i", i}, {"filler", filler}}));
    done = true;
    reader.join();
    EXPECT_EQ(bad.load(), 0) << "of " << reads.load() << " reads";
    EXPECT_EQ(JSON::int_(*JSON::dict(stored(), "n"), "i", 0), 100);
}

namespace {

class CredentialTest : public SettingsTest {
protected:
    fs::path auth = dir / "auth.bin";
};

// Owner-only from the moment each file exists: polls the folder while `work` runs.
void expectNoWiderModeWhile(const fs::path& folder, const std::function<void()>& work) {
    const mode_t previous = ::umask(0);  // a write-then-narrow would now show as 0666 for a moment
    std::atomic<bool> done{false};
    std::atomic<int> wide{0};
    std::atomic<int> seen{0};
    std::thread watcher([&] {
        while (!done.load()) {
            std::error_code ec;
            for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
                struct stat st {};
                if (::lstat(it->path().c_str(), &st) != 0) continue;
                ++seen;
                if (st.st_mode & 077) ++wide;
            }
        }
    });
    work();
    done = true;
    watcher.join();
    ::umask(previous);
    EXPECT_EQ(wide.load(), 0) << "of " << seen.load() << " files seen";
}

}  // namespace

TEST_F(CredentialTest, RoundTripsAndEverySaveIsFresh) {
    Settings s(dir, "machine-1");
    EXPECT_EQ(s.loadAuth(), "");
    const std::string credential = "令牌:tok-ø-✓";
    s.saveAuth(credential);
    EXPECT_EQ(s.loadAuth(), credential);
    const std::string first = test::readFile(auth);
    EXPECT_EQ(first.size(), 12 + credential.size() + 16);
    EXPECT_EQ(first.find("tok"), std::string::npos);
    EXPECT_EQ(s.authKey().size(), 32u);
    EXPECT_EQ(s.authKey(), s.authKey());

    s.saveAuth(credential);
    EXPECT_NE(test::readFile(auth), first);
    EXPECT_EQ(s.loadAuth(), credential);
    EXPECT_EQ(Settings(dir, "machine-1").loadAuth(), credential);  // the install id was saved with it
    EXPECT_EQ(Settings(dir, "machine-2").loadAuth(), "");

    s.saveAuth("");
    EXPECT_FALSE(fs::exists(auth));
    EXPECT_EQ(s.loadAuth(), "");
    s.saveAuth("");  // nothing to delete: still fine
}

TEST_F(CredentialTest, AnyChangedByteOrRenewedInstallReadsAsNothing) {
    Settings s(dir, "machine");
    s.saveAuth("x");
    const std::string genuine = test::readFile(auth);
    ASSERT_EQ(genuine.size(), 29u);  // the smallest file that holds a credential
    for (size_t i = 0; i < genuine.size(); ++i) {
        std::string changed = genuine;
        changed[i] = char(changed[i] ^ 0x01);
        test::writeFile(auth, changed);
        EXPECT_EQ(s.loadAuth(), "") << "byte " << i;
        EXPECT_EQ(test::readFile(auth), changed) << "an unreadable file stays where it is";
    }
    test::writeFile(auth, genuine.substr(0, 28));
    EXPECT_EQ(s.loadAuth(), "");
    test::writeFile(auth, genuine);
    EXPECT_EQ(s.loadAuth(), "x");

    s.renewInstallId();
    EXPECT_EQ(s.loadAuth(), "");
}

TEST_F(CredentialTest, FilesAreOwnerOnlyFromTheStart) {
    Settings s(dir, "machine");
    expectNoWiderModeWhile(dir, [&] {
        for (int i = 0; i < 100; ++i) {
            s.saveAuth("credential " + std::to_string(i));
            s.set("n", i);
        }
    });
    EXPECT_EQ(modeOf(auth), 0600u);
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(dir), 0700u);
    EXPECT_EQ(s.loadAuth(), "credential 99");
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"auth.bin", "settings.json", "settings.json.good"}))
        << "no temporary is left behind";
    EXPECT_EQ(modeOf(dir / "settings.json.good"), 0600u);
}
