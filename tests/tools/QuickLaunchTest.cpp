// Quick launch between two instances: B's applications listed for A with names and icons, and
// opened on B by the ids B handed out.
#include <cstdio>

#include "QXVellCore/foundation/Hash.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/tools/Tools.h"
#include "tools/LaunchPowerFixture.h"

namespace qxvell::test {
namespace {

std::string idOf(const std::string& path) { return Hash::sha256Hex(path).substr(0, 16); }

std::string named(int i) {
    char text[16];
    std::snprintf(text, sizeof text, "%s %03d", i % 2 ? "app" : "App", i);
    return text;
}

JSON::Value app(const std::string& path, JSON::Value name) {
    return JSON::Value::object({{"path", path}, {"name", std::move(name)}});
}

class QuickLaunchTest : public LaunchPowerFixture {};

TEST_F(QuickLaunchTest, BListsItsApplicationsOnceEachAndOpensThemById) {
    // 350 applications in reverse order, a second one of an earlier name, and entries without a
    // path or a name.
    std::vector<JSON::Value> installed;
    for (int i = 349; i >= 0; --i) installed.push_back(app("/apps/" + std::to_string(i), named(i)));
    installed.push_back(app("/apps/second-7", named(7)));
    installed.push_back(app("", "Nameless path"));
    installed.push_back(app("/apps/unnamed", JSON::Value()));
    start();
    auto& b = *pair->b().agentPlatform;
    b.configure([&](auto& a) {
        a.installedApps = installed;
        a.appIcons = {{"/apps/0", Bytes{1, 2, 3}}, {"/apps/1", std::nullopt}};
        a.appIcon = Bytes{9};
        a.launchWorks = true;
    });

    const auto list = apps(JSON::Value::object({{"op", "list"}}));
    ASSERT_EQ(JSON::string(list, "op", ""), "list") << list;
    EXPECT_EQ(JSON::string(list, "error", "x"), "");
    EXPECT_FALSE(JSON::has(list, "ok"));
    EXPECT_GT(JSON::int_(list, "rid", 0), 0);
    const auto entries = JSON::array(list, "apps").elements();
    ASSERT_EQ(entries.size(), 300u);
    for (int i = 0; i < 300; ++i) {
        EXPECT_EQ(JSON::string(entries[size_t(i)], "name", ""), named(i));
        EXPECT_EQ(JSON::string(entries[size_t(i)], "id", ""), idOf("/apps/" + std::to_string(i))) << i;
    }
    EXPECT_EQ(JSON::string(entries[0], "icon", ""), "AQID");
    EXPECT_EQ(JSON::string(entries[1], "icon", "x"), "");
    EXPECT_EQ(JSON::string(entries[2], "icon", ""), "CQ==");
    EXPECT_EQ(b.callsNamed("appIcon").size(), 300u);

    // Icons are fetched once per path, an empty one included.
    const auto again = apps(JSON::Value::object({{"op", "list"}}));
    EXPECT_EQ(JSON::array(again, "apps").elements(), entries);
    EXPECT_EQ(b.callsNamed("appIcon").size(), 300u);

    const auto opened = apps(JSON::Value::object({{"op", "launch"}, {"id", idOf("/apps/7")}}));
    EXPECT_TRUE(JSON::bool_(opened, "ok", false)) << opened;
    EXPECT_EQ(JSON::string(opened, "error", "x"), "");
    ASSERT_EQ(b.callsNamed("launchApp").size(), 1u);
    EXPECT_EQ(b.callsNamed("launchApp")[0].args, JSON::Value::array({"/apps/7"}));

    // An application installed since the last list is found by one rebuild.
    installed.push_back(app("/apps/new", "AAA new"));
    b.configure([&](auto& a) { a.installedApps = installed; });
    EXPECT_TRUE(JSON::bool_(apps(JSON::Value::object({{"op", "launch"}, {"id", idOf("/apps/new")}})), "ok", false));
    // One removed since is not, even after the rebuild.
    installed.erase(installed.begin() + 349);  // "/apps/0"
    b.configure([&](auto& a) {
        a.installedApps = installed;
        a.launchWorks = false;
    });
    apps(JSON::Value::object({{"op", "list"}}));
    const auto gone = apps(JSON::Value::object({{"op", "launch"}, {"id", idOf("/apps/0")}}));
    EXPECT_FALSE(JSON::bool_(gone, "ok", true));
    EXPECT_EQ(JSON::string(gone, "error", ""), "找不到这个应用（可能已经删了）");
    const auto failed = apps(JSON::Value::object({{"op", "launch"}, {"id", idOf("/apps/2")}}));
    EXPECT_EQ(JSON::string(failed, "error", ""), "打不开 App 002");
    EXPECT_EQ(b.callsNamed("launchApp").size(), 3u) << "only ids of B's own list reach the platform";

    EXPECT_EQ(apps(JSON::Value::object({{"op", "remove"}})),
              JSON::Value::object({{"success", false}, {"message", "不认识的操作"}}));
}

TEST_F(QuickLaunchTest, BWithRemoteControlOffRefusesTheList) {
    start();
    // B admits no new connection with control off: it is switched off on an open tool connection.
    ASSERT_EQ(JSON::string(apps(JSON::Value::object({{"op", "list"}})), "error", "x"), "");
    pair->hostB().settings()->set("allowControl", false);
    const auto list = apps(JSON::Value::object({{"op", "list"}}));
    EXPECT_EQ(JSON::string(list, "op", ""), "list");
    EXPECT_GT(JSON::int_(list, "rid", 0), 0);
    EXPECT_FALSE(JSON::bool_(list, "ok", true));
    EXPECT_EQ(JSON::text(JSON::array(list, "apps")), "[]");
    EXPECT_EQ(JSON::string(list, "error", ""), "对方没有开启允许被控");
}

}  // namespace
}  // namespace qxvell::test
