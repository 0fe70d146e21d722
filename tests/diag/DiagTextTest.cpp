// The pure pieces of the status document and the reports: what may be shown of the settings,
// how the platform's report merges, and the small texts of the device report.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "QXVell/EnvGuard.h"
#include "QXVellCore/diag/Diag.h"
#include "QXVellCore/diag/SystemFacts.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/host/PlatformTypes.h"

namespace qxvell {
namespace {

using test::EnvGuard;

TEST(DiagSettingsTest, OnlyShortPlainValuesWithoutSecretsOrPathsAreShown) {
    const std::string text80(80, 'a');
    const std::string chinese80 = [] {
        std::string s;
        for (int i = 0; i < 80; ++i) s += "字";
        return s;
    }();
    const JSON::Value hotkeys = JSON::Value::object({{"release", "ctrl+alt"}});
    struct Case {
        std::string key;
        JSON::Value value;
        bool shown;
    };
    // Each alone in its snapshot: the rules for a known setting.
    const std::vector<Case> cases = {
        {"deviceName", text80, true},
        {"deviceName", text80 + "a", false},
        {"deviceName", chinese80, true},
        {"deviceName", chinese80 + "字", false},
        {"deviceName", "/home/u/x", false},
        {"deviceName", "~/x", false},
        {"deviceName", "a/b", true},
        {"deviceName", nullptr, false},
        {"allowPassword", true, false},
        {"encoder", "auto", false},
        {"hotkeys", hotkeys, true},
        {"hotkeys", "ctrl+alt", true},  // as a text, only a text
        {"hotkeys", "/etc/hotkeys", false},
        {"hotkeyMods", "ctrl+shift", true},
        {"receiveDir", "downloads", false},
        {"portMaps", JSON::Value::array({JSON::Value::object({{"port", 1}})}), false},
        {"quality", 1.5, true},
        {"vellColumns", -3, true},
        {"theme", JSON::Value::object({{"a", 1}}), false},
        {"apiBase", "https://api.example", true},
        {"apiCaFile", "/etc/ca.pem", false},
    };
    for (const auto& c : cases) {
        const JSON::Value shown = Diag::settingsSubsection(JSON::Value::object({{c.key, c.value}}));
        EXPECT_EQ(shown.contains(c.key), c.shown) << c.key << " " << JSON::text(c.value);
        if (c.shown) EXPECT_EQ(*shown.get(c.key), c.value) << c.key;
        EXPECT_FALSE(shown.contains(Diag::kUnlistedSettings)) << c.key;
    }
}

TEST(DiagSettingsTest, UnknownKeysAreNamedOnlyAndAddressesLoseTheirUserAndPassword) {
    JSON::Value snapshot = JSON::Value::object({
        {"apiBase", "https://admin:hunter22@api.example:8443/base"},
        {"theme", "tide"},
        {"deviceName", "lab password=letmein1"},
        {"mirrorHost", "x7Hq-short"},  // a key of some other program or a later version
        {"legacyFlag", true},
        {"notes", JSON::Value::object({{"a", "b"}})},
        {"deviceToken", "s3cret"},  // secret-looking names stay left out altogether
        {"privacyImageX", "x"},
        {std::string(81, 'k'), 1},
    });
    const JSON::Value shown = Diag::settingsSubsection(snapshot);
    EXPECT_EQ(JSON::string(shown, "apiBase", ""), "https://***@api.example:8443/base");
    EXPECT_EQ(JSON::string(shown, "theme", ""), "tide");
    EXPECT_EQ(JSON::string(shown, "deviceName", ""), "lab password=***");
    EXPECT_EQ(JSON::text(*shown.get(Diag::kUnlistedSettings)), R"(["legacyFlag","mirrorHost","notes"])");
    for (const char* hidden : {"mirrorHost", "legacyFlag", "notes", "deviceToken", "privacyImageX"})
        EXPECT_FALSE(shown.contains(hidden)) << hidden;
    const std::string text = JSON::text(shown);
    for (const char* secret : {"hunter22", "admin", "letmein1", "x7Hq-short", "s3cret"})
        EXPECT_EQ(text.find(secret), std::string::npos) << secret;
    for (const auto& [key, value] : Settings::defaults()) EXPECT_TRUE(Diag::isKnownSetting(key)) << key;
}

TEST(DiagMergeTest, PlatformValuesWinAndObjectsMerge) {
    const JSON::Value core = JSON::Value::object(
        {{"system", JSON::Value::object({{"cpu", JSON::Value::object({{"threads", 8}, {"active", 8}})}, {"locale", "zh_CN"}})},
         {"errors", JSON::Value::array({"core"})}});
    const JSON::Value platform = JSON::Value::object(
        {{"system", JSON::Value::object({{"cpu", JSON::Value::object({{"name", "Test CPU"}, {"active", 6}})}, {"locale", 5}})},
         {"extra", JSON::Value::object({{"a", 1}})},
         {"errors", "platform"}});
    const JSON::Value merged = Diag::mergeDocument(core, platform);
    EXPECT_EQ(merged, JSON::Value::object(
                          {{"system", JSON::Value::object({{"cpu", JSON::Value::object({{"threads", 8}, {"active", 6}, {"name", "Test CPU"}})},
                                                           {"locale", 5}})},
                           {"extra", JSON::Value::object({{"a", 1}})},
                           {"errors", "platform"}}));
    // An object replaces a value that is not one, and the other way round.
    EXPECT_EQ(Diag::mergeDocument(JSON::Value::object({{"a", 1}}), JSON::Value::object({{"a", JSON::Value::object()}})),
              JSON::Value::object({{"a", JSON::Value::object()}}));
    EXPECT_EQ(Diag::mergeDocument(JSON::Value::object({{"a", JSON::Value::object({{"b", 1}})}}), JSON::Value::object({{"a", 2}})),
              JSON::Value::object({{"a", 2}}));
}

TEST(DiagTextTest, DurationsPermissionsAndDisplays) {
    EXPECT_EQ(Diag::durationText(0), "0 分钟");
    EXPECT_EQ(Diag::durationText(59), "0 分钟");
    EXPECT_EQ(Diag::durationText(3599), "59 分钟");
    EXPECT_EQ(Diag::durationText(3600), "1 小时 0 分");
    EXPECT_EQ(Diag::durationText(90061), "1 天 1 小时");

    const std::vector<std::pair<std::optional<JSON::Value>, std::string>> permissions = {
        {JSON::Value(true), "有"},           {JSON::Value("granted"), "有"},     {JSON::Value("authorized"), "有"},
        {JSON::Value(false), "没有"},        {JSON::Value("denied"), "没有"},    {JSON::Value("restricted"), "被限制"},
        {JSON::Value("unknown"), "没问过"},  {JSON::Value("notDetermined"), "没问过"},
        {std::nullopt, "?"},                 {JSON::Value(""), "?"},             {JSON::Value(1), "?"},
        {JSON::Value(), "?"},                {JSON::Value("limited"), "limited"},
    };
    for (const auto& [value, text] : permissions) {
        EXPECT_EQ(Diag::permissionText(value), text) << (value ? JSON::text(*value) : "missing");
    }

    EXPECT_EQ(Diag::monitorLine(MonitorInfo{0, 0, 0, 1920, 1080, true, "左边", 60, 1, false, ""}.json()), "左边 1920×1080@60Hz（主）");
    EXPECT_EQ(Diag::monitorLine(JSON::Value::object()), "? 0×0@0Hz");
    EXPECT_EQ(Diag::screenLine(JSON::Value::object({{"name", "内建屏"},
                                                     {"points", JSON::Value::object({{"w", 1512}, {"h", 982}})},
                                                     {"pixels", JSON::Value::object({{"w", 3024}, {"h", 1964}})},
                                                     {"scale", 2.0},
                                                     {"maxFps", 120},
                                                     {"primary", true},
                                                     {"builtin", true},
                                                     {"edr", true}})),
              "内建屏 1512×982 点（3024×1964 像素，×2，120 Hz，主，内建，EDR）");
    EXPECT_EQ(Diag::screenLine(JSON::Value::object({{"scale", 1.5}})), "? 0×0 点（0×0 像素，×1.5，0 Hz）");
}

TEST(DiagTextTest, UtcOffsetFollowsTheTimeZone) {
    EXPECT_EQ(Diag::utcOffsetText(8 * 3600), "+0800");
    EXPECT_EQ(Diag::utcOffsetText(-(3 * 3600 + 1800)), "-0330");
    EXPECT_EQ(Diag::utcOffsetText(0), "+0000");
    {
        EnvGuard tz("TZ", "Asia/Shanghai");
        EXPECT_EQ(Diag::utcOffsetText(), "+0800");
    }
    {
        // Newfoundland keeps half hours, and summer time moves them by one.
        EnvGuard tz("TZ", "America/St_Johns");
        const std::string offset = Diag::utcOffsetText();
        EXPECT_TRUE(offset == "-0330" || offset == "-0230") << offset;
    }
    {
        EnvGuard tz("TZ", "UTC");
        EXPECT_EQ(Diag::utcOffsetText(), "+0000");
    }
    tzset();
}

TEST(DiagTextTest, HomeFolderIsShortenedOnlyAtAFolderBoundary) {
    {
        EnvGuard home("HOME", "/");
        EXPECT_EQ(Diag::abbreviateHome("/home/u/.local/share/QXVell"), "/home/u/.local/share/QXVell");
    }
    {
        EnvGuard home("HOME", "/home/u");
        EXPECT_EQ(Diag::abbreviateHome("/home/u/.local/share/QXVell"), "~/.local/share/QXVell");
        EXPECT_EQ(Diag::abbreviateHome("/home/u"), "~");
        EXPECT_EQ(Diag::abbreviateHome("/home/user2/data"), "/home/user2/data");
        EXPECT_EQ(Diag::abbreviateHome("/var/lib/QXVell"), "/var/lib/QXVell");
    }
    {
        EnvGuard home("HOME", nullptr);
        EXPECT_EQ(Diag::abbreviateHome("/home/u/x"), "/home/u/x");
    }
}

TEST(SystemFactsTest, ParsesTheSystemsTexts) {
    EXPECT_EQ(SystemFacts::memTotalMb("MemTotal:       16318412 kB\nMemFree: 1 kB\n"), 15935);
    EXPECT_EQ(SystemFacts::memTotalMb("MemFree:  1 kB\n"), std::nullopt);
    EXPECT_EQ(SystemFacts::memTotalMb("MemTotal: lots kB\n"), std::nullopt);
    EXPECT_EQ(SystemFacts::uptimeSec("93061.57 370000.11\n"), 93061);
    EXPECT_EQ(SystemFacts::uptimeSec("12 3"), 12);
    EXPECT_EQ(SystemFacts::uptimeSec("-5.0 1"), std::nullopt);
    EXPECT_EQ(SystemFacts::uptimeSec(""), std::nullopt);
    EXPECT_EQ(SystemFacts::prettyName("NAME=\"Debian\"\nPRETTY_NAME=\"Debian GNU/Linux 12 (bookworm)\"\n"),
              "Debian GNU/Linux 12 (bookworm)");
    EXPECT_EQ(SystemFacts::prettyName("PRETTY_NAME='A \\\"b\\\"'"), "A \"b\"");
    EXPECT_EQ(SystemFacts::prettyName("PRETTY_NAME=Plain"), "Plain");
    EXPECT_EQ(SystemFacts::prettyName("NAME=x"), "");
    EXPECT_EQ(SystemFacts::localeId("zh_CN.UTF-8"), "zh_CN");
    EXPECT_EQ(SystemFacts::localeId("de_DE@euro"), "de_DE");
    EXPECT_EQ(SystemFacts::localeId("C"), "C");
    EXPECT_EQ(SystemFacts::languageList("zh_CN:en_US:de::fr:ja"), (std::vector<std::string>{"zh_CN", "en_US", "de", "fr"}));
    EXPECT_EQ(SystemFacts::languageList("a:b:c:d"), (std::vector<std::string>{"a", "b", "c", "d"}));
    EXPECT_EQ(SystemFacts::languageList(""), std::vector<std::string>{});
    EXPECT_EQ(SystemFacts::zoneName("/usr/share/zoneinfo/Asia/Shanghai"), "Asia/Shanghai");
    EXPECT_EQ(SystemFacts::zoneName(":/usr/share/zoneinfo/Etc/UTC"), "Etc/UTC");
    EXPECT_EQ(SystemFacts::zoneName("America/St_Johns"), "America/St_Johns");
}

TEST(SystemFactsTest, ReadsThisMachine) {
    EnvGuard lang("LANGUAGE", "zh_CN:en:de:fr:ja");
    EnvGuard all("LC_ALL", nullptr);
    EnvGuard messages("LC_MESSAGES", "zh_CN.UTF-8");
    EnvGuard tz("TZ", "Asia/Shanghai");
    const JSON::Value facts = SystemFacts::read("/definitely/not/here/QXVell");
    const JSON::Value cpu = *JSON::dict(facts, "cpu");
    EXPECT_GE(JSON::int_(cpu, "threads", 0), JSON::int_(cpu, "active", 0));
    EXPECT_GT(JSON::int_(cpu, "active", 0), 0);
    EXPECT_GT(JSON::int_(*JSON::dict(facts, "memory"), "totalMb", 0), 0);
    EXPECT_GT(JSON::int_(facts, "uptimeSec", 0), 0);
    EXPECT_EQ(JSON::string(facts, "locale", ""), "zh_CN");
    EXPECT_EQ(JSON::strings(facts, "languages"), (std::vector<std::string>{"zh_CN", "en", "de", "fr"}));
    EXPECT_EQ(JSON::string(facts, "timezone", ""), "Asia/Shanghai");
    EXPECT_FALSE(JSON::string(*JSON::dict(facts, "os"), "arch", "").empty());
    // A data folder that does not exist yet is on the volume of the folder above it.
    const auto disk = JSON::dict(facts, "disk");
    ASSERT_TRUE(disk);
    EXPECT_GT(JSON::int_(*disk, "totalMb", 0), 0);
    EXPECT_LE(JSON::int_(*disk, "freeMb", -1), JSON::int_(*disk, "totalMb", 0));
}

}  // namespace
}  // namespace qxvell
