// What a start decides from its command line, build and environment, and where a saved window
// frame is usable.
#include <gtest/gtest.h>

#include <map>

#include "QXVell/shell/Launch.h"
#include "QXVell/shell/MainWindow.h"

namespace qxvell {
namespace {

TEST(Launch, ModeComesFromExactArgumentsAnywhereInTheList) {
    using M = Launch::Mode;
    const std::pair<std::vector<std::string>, M> cases[] = {
        {{"qxvell"}, M::Desktop},
        {{"qxvell", "--check-screen-access"}, M::ScreenProbe},
        {{"qxvell", "a", "b", "--check-screen-access"}, M::ScreenProbe},
        {{"qxvell", "--login-agent"}, M::LoginAgent},
        {{"qxvell", "--login-agent", "--check-screen-access"}, M::ScreenProbe},
        {{"--check-screen-access"}, M::ScreenProbe},  // even as the program path
        {{"qxvell", "--Check-Screen-Access"}, M::Desktop},
        {{"qxvell", "-login-agent"}, M::Desktop},
        {{"qxvell", "--login-agent="}, M::Desktop},
        {{"qxvell", "--install-login-service"}, M::InstallLoginService},
        {{"qxvell", "--remove-login-service"}, M::RemoveLoginService},
        // The agent never turns into a privileged step.
        {{"qxvell", "--remove-login-service", "--login-agent"}, M::LoginAgent},
        {{"qxvell", "--install-login-service=1"}, M::Desktop},
    };
    for (const auto& [args, mode] : cases) EXPECT_EQ(Launch::modeOf(args), mode) << args.back();
    EXPECT_TRUE(Launch::hasArgument({"qxvell", "x", "--autostart"}, "--autostart"));
    for (const char* near : {"--Autostart", "-autostart", "---autostart", "autostart", "--autostart "})
        EXPECT_FALSE(Launch::hasArgument({"qxvell", near}, "--autostart")) << near;
}

TEST(Launch, InspectorVariablesStayOnlyInADeveloperBuildWithItsSwitchAndALoopbackAddress) {
    using Env = std::vector<std::string>;
    const Env every = {"WEBKIT_INSPECTOR_SERVER=127.0.0.1:9222", "WEBKIT_INSPECTOR_HTTP_SERVER=127.0.0.1:9223",
                       "WEBKIT_INSPECTOR_SOMETHING_NEW=127.0.0.1:9224", "HOME=/home/u"};
    auto kept = [](bool dev, const Env& env) {
        std::vector<std::string> out;
        for (const auto& v : Launch::inspectorVariables(dev, env)) out.push_back(v.name + (v.kept ? "+" : "-"));
        return out;
    };
    const std::vector<std::string> none = {"WEBKIT_INSPECTOR_SERVER-", "WEBKIT_INSPECTOR_HTTP_SERVER-",
                                           "WEBKIT_INSPECTOR_SOMETHING_NEW-"};
    Env switched = every;
    switched.push_back("QXVELL_DEV_INSPECTOR=1");
    // A release build drops them all, the developer switch or not.
    EXPECT_EQ(kept(false, every), none);
    EXPECT_EQ(kept(false, switched), none);
    // A developer build keeps them only with its switch, exactly "1".
    EXPECT_EQ(kept(true, every), none);
    for (const char* near : {"QXVELL_DEV_INSPECTOR=true", "QXVELL_DEV_INSPECTOR=1 ", "QXVELL_DEV_INSPECTOR="}) {
        Env env = every;
        env.push_back(near);
        EXPECT_EQ(kept(true, env), none) << near;
    }
    EXPECT_EQ(kept(true, switched), (std::vector<std::string>{"WEBKIT_INSPECTOR_SERVER+", "WEBKIT_INSPECTOR_HTTP_SERVER+",
                                                              "WEBKIT_INSPECTOR_SOMETHING_NEW+"}));
    // And only for a loopback address.
    const std::pair<const char*, bool> addresses[] = {
        {"127.0.0.1:9222", true}, {"127.1.2.3:1", true},   {"[::1]:9222", true},       {"0.0.0.0:9222", false},
        {"192.0.2.7:9222", false}, {"localhost:9222", false}, {"127.0.0.1", false},     {"127.0.0.1:0", false},
        {"127.0.0.1:65536", false}, {"[::]:9222", false},   {"127.0.0.1.5:80", false}, {"", false},
    };
    for (const auto& [address, loopback] : addresses) {
        const auto v = Launch::inspectorVariables(true, {std::string("WEBKIT_INSPECTOR_SERVER=") + address,
                                                         "QXVELL_DEV_INSPECTOR=1"});
        ASSERT_EQ(v.size(), 1u);
        EXPECT_EQ(v[0].kept, loopback) << address;
    }
}

TEST(Launch, EnvironmentOverridesCountOnlyInADeveloperBuild) {
    struct Case {
        std::map<std::string, std::string> env;
        bool dev;
        std::string api, manifest;
        bool check, loginItem;
    };
    const Case cases[] = {
        {{}, false, "", "", true, true},
        {{}, true, "", "", true, true},
        {{{"QXVELL_API", "http://127.0.0.1:9"}, {"QXVELL_UI_MANIFEST", "http://m"}, {"QXVELL_NO_GUIDE", "1"},
          {"QXVELL_NO_AUTOSTART", "1"}},
         false, "", "", true, true},
        {{{"QXVELL_API", "http://127.0.0.1:9"}, {"QXVELL_UI_MANIFEST", "http://m"}, {"QXVELL_NO_GUIDE", "1"},
          {"QXVELL_NO_AUTOSTART", "1"}},
         true, "http://127.0.0.1:9", "http://m", false, false},
        // An empty API address is no address; an empty manifest is one (the empty one).
        {{{"QXVELL_API", ""}, {"QXVELL_UI_MANIFEST", ""}}, true, "", "", true, true},
        // Exactly "1".
        {{{"QXVELL_NO_GUIDE", "true"}, {"QXVELL_NO_AUTOSTART", "yes"}}, true, "", "", true, true},
        {{{"QXVELL_NO_GUIDE", "1 "}, {"QXVELL_NO_AUTOSTART", "01"}}, true, "", "", true, true},
    };
    for (const auto& c : cases) {
        auto env = [&](const char* name) -> std::optional<std::string> {
            auto it = c.env.find(name);
            if (it == c.env.end()) return std::nullopt;
            return it->second;
        };
        const auto choices = Launch::choices(c.dev, env, true);
        EXPECT_EQ(choices.apiBase, c.api) << c.dev;
        EXPECT_EQ(choices.uiManifest, c.manifest) << c.dev;
        EXPECT_EQ(choices.permissionCheck, c.check) << c.dev;
        EXPECT_EQ(choices.loginItem, c.loginItem) << c.dev;
        // The "autostart" setting switched off registers nothing, whatever the build.
        EXPECT_FALSE(Launch::choices(c.dev, env, false).loginItem);
    }
    // The manifest variable set but empty replaces nothing visible, but a set value does.
    auto onlyManifest = [](const char* name) -> std::optional<std::string> {
        if (std::string(name) == "QXVELL_UI_MANIFEST") return std::string("https://pack");
        return std::nullopt;
    };
    EXPECT_EQ(Launch::choices(true, onlyManifest, true).uiManifest, "https://pack");
    EXPECT_EQ(Launch::choices(false, onlyManifest, true).uiManifest, "");
}

TEST(Launch, DataFolderFromTheDeveloperVariableOrTheBaseDirectories) {
    auto env = [](std::map<std::string, std::string> values) {
        return [values](const char* name) -> std::optional<std::string> {
            auto it = values.find(name);
            if (it == values.end()) return std::nullopt;
            return it->second;
        };
    };
    EXPECT_EQ(Launch::dataDirectory(true, env({{"QXVELL_DATA_DIR", "/d"}, {"XDG_DATA_HOME", "/x"}})), "/d");
    EXPECT_EQ(Launch::dataDirectory(false, env({{"QXVELL_DATA_DIR", "/d"}, {"XDG_DATA_HOME", "/x"}})), "/x/QXVell");
    EXPECT_EQ(Launch::dataDirectory(true, env({{"QXVELL_DATA_DIR", ""}, {"XDG_DATA_HOME", "/x"}})), "/x/QXVell");
    EXPECT_EQ(Launch::dataDirectory(false, env({{"HOME", "/h"}, {"XDG_DATA_HOME", "rel"}})).filename(), "QXVell");
    EXPECT_NE(Launch::dataDirectory(false, env({{"XDG_DATA_HOME", "rel"}})).string().rfind("rel", 0), 0u);
}

TEST(MainWindowFrame, ASavedFrameIsUsedOnlyAtFullSizeAndOnAMonitor) {
    using F = MainWindow::Frame;
    const std::vector<F> monitors{{0, 0, 1920, 1080}, {1920, 0, 1280, 1024}};
    const std::pair<F, bool> cases[] = {
        {{100, 100, 960, 600}, true},
        {{2000, 100, 1200, 800}, true},      // the second monitor
        {{1800, 900, 1000, 700}, true},      // partly off, still meets one
        {{100, 100, 959, 600}, false},       // below the minimum
        {{100, 100, 960, 599}, false},
        {{5000, 5000, 1000, 700}, false},    // on no monitor
        {{-1000, 100, 1000, 700}, false},    // ends where the first begins
        {{3200, 0, 1000, 700}, false},
    };
    for (const auto& [frame, usable] : cases)
        EXPECT_EQ(MainWindow::usable(frame, monitors), usable) << MainWindow::frameText(frame);

    const auto parsed = MainWindow::parseFrame(MainWindow::frameText({-20, 30, 1000, 700}));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->x, -20);
    EXPECT_EQ(parsed->height, 700);
    for (const char* bad : {"", "1 2 3", "1 2 3 4 5", "a b c d", "1 2 3 4x"})
        EXPECT_FALSE(MainWindow::parseFrame(bad)) << bad;
}

}  // namespace
}  // namespace qxvell
