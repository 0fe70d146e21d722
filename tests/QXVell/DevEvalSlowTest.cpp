// The developer script endpoint over a real loopback socket, in this process, with real web views
// on the tests' private desktop: what a token holder gets, what everyone else gets, and which
// variable values start nothing.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "EnvGuard.h"
#include "QXVell/shell/DevEval.h"
#include "QXVell/shell/MainThread.h"
#include "QXVellCore/foundation/Log.h"
#include "support/DesktopSession.h"
#include "support/QXVellWindow.h"
#include "support/TempDir.h"

namespace qxvell {
namespace {

using test::QXVellWindow;

class DevEvalEndpoint : public ::testing::Test {
protected:
    void SetUp() override {
        session = test::DesktopSession::start(test::DesktopSession::Options{1280, 800, false, false});
        ASSERT_TRUE(session);
        for (const auto& entry : session->environment()) {
            const size_t eq = entry.find('=');
            setenv(entry.substr(0, eq).c_str(), entry.substr(eq + 1).c_str(), 1);
        }
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        MainThread::adopt();
        Log::setPath((dir / "log.txt").string());
        window = gtk_offscreen_window_new();
        GtkWidget* box = gtk_box_new(GTK_ORIENTATION_VERTICAL, 0);
        gtk_container_add(GTK_CONTAINER(window), box);
        mainView = page(box, "main");
        termView = page(box, "term");
        gtk_widget_show_all(window);
    }
    void TearDown() override {
        DevEval::removePage("term-3");
        if (window) gtk_widget_destroy(window);
        Log::resetForTesting();
    }

    WebKitWebView* page(GtkWidget* box, const std::string& title) {
        auto* view = WEBKIT_WEB_VIEW(webkit_web_view_new());
        gtk_widget_set_size_request(GTK_WIDGET(view), 300, 200);
        gtk_box_pack_start(GTK_BOX(box), GTK_WIDGET(view), TRUE, TRUE, 0);
        const std::string html = "<!doctype html><title>" + title + "</title><body>" + title + "</body>";
        webkit_web_view_load_html(view, html.c_str(), "http://127.0.0.1/");
        return view;
    }

    // The client runs on its own thread while this one turns the main loop for the pages.
    void withLoop(const std::function<void()>& client) {
        std::thread thread([&] {
            client();
            MainThread::post([] { gtk_main_quit(); });
        });
        const guint guard = g_timeout_add_seconds(240, [](gpointer) -> gboolean {
            ADD_FAILURE() << "the client did not finish";
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        }, nullptr);
        gtk_main();
        g_source_remove(guard);
        thread.join();
    }

    std::string head(const std::string& path, const std::string& lines) const {
        return "POST " + path + " HTTP/1.1\r\n" + lines + "\r\n";
    }
    std::string host() const { return "Host: 127.0.0.1:" + std::to_string(endpoint->port()) + "\r\n"; }
    std::string tokenLine() const { return "X-QXVell-Token: " + token + "\r\n"; }
    std::string body(const std::string& script) const {
        return "Content-Length: " + std::to_string(script.size()) + "\r\n\r\n" + script;
    }
    std::optional<QXVellWindow::Answer> send(const std::vector<std::string>& pieces) {
        auto reply = QXVellWindow::exchange(endpoint->port(), pieces, 60000);
        if (!reply) return std::nullopt;
        return QXVellWindow::answerOf(*reply);
    }
    std::optional<QXVellWindow::Answer> run(const std::string& script, const std::string& query = "") {
        return send({"POST /eval" + query + " HTTP/1.1\r\n" + host() + tokenLine() + body(script)});
    }
    // Waits until the named page has its document (the loads run on the main loop).
    void waitForPage(const std::string& title, const std::string& query = "") {
        for (int i = 0; i < 600; ++i) {
            auto answer = run("return document.title;", query);
            if (answer && answer->document.get("result") == JSON::Value(title)) return;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ADD_FAILURE() << "the page " << title << " did not load";
    }

    void startEndpoint() {
        test::EnvGuard port(DevEval::kPortVariable, "0");
        endpoint = DevEval::start(mainView, dir.path());
        ASSERT_TRUE(endpoint);
        ASSERT_GT(endpoint->port(), 0);
        token = test::readFile(dir / DevEval::kTokenFile);
        ASSERT_EQ(token.size(), 64u);
    }

    std::unique_ptr<test::DesktopSession> session;
    test::TempDir dir;
    GtkWidget* window = nullptr;
    WebKitWebView* mainView = nullptr;
    WebKitWebView* termView = nullptr;
    std::unique_ptr<DevEval> endpoint;
    std::string token;
};

TEST_F(DevEvalEndpoint, TokenHolderRunsScriptInTheMainOrANamedPage) {
    startEndpoint();
    DevEval::addPage("term-3", termView);
    EXPECT_NE(test::readFile(dir / "log.txt").find("[开发] 页面脚本接口 http://127.0.0.1:" +
                                                   std::to_string(endpoint->port()) + "/eval"),
              std::string::npos);
    EXPECT_EQ(std::filesystem::status(dir / DevEval::kTokenFile).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(test::readFile(dir / "log.txt").find(token), std::string::npos);
    withLoop([&] {
        waitForPage("main");
        waitForPage("term", "?win=term-3&x=1");
        struct Case {
            std::string query, script;
            int status;
            std::string document;
        };
        const Case cases[] = {
            {"", "return 1+1", 200, R"({"ok":true,"result":2})"},
            {"", "", 200, R"({"ok":true,"result":null})"},
            {"", "return {b: [1, 'x'], a: null};", 200, R"({"ok":true,"result":{"a":null,"b":[1,"x"]}})"},
            {"", "await new Promise(r => setTimeout(r, 1)); return 'later';", 200, R"({"ok":true,"result":"later"})"},
            {"?win=term-3&x=1", "return document.title", 200, R"({"ok":true,"result":"term"})"},
            {"?win=", "return document.title", 200, R"({"ok":true,"result":"main"})"},
            {"?win=nope", "return 1", 500, R"({"error":"没有页面 nope","ok":false})"},
        };
        for (const auto& c : cases) {
            const auto answer = run(c.script, c.query);
            ASSERT_TRUE(answer) << c.script;
            EXPECT_EQ(answer->status, c.status) << c.script;
            EXPECT_EQ(JSON::text(answer->document), c.document) << c.script;
        }
        const auto thrown = run("throw new Error('boom-42');");
        ASSERT_TRUE(thrown);
        EXPECT_EQ(thrown->status, 500);
        EXPECT_EQ(thrown->document.get("ok"), JSON::Value(false));
        EXPECT_NE(JSON::toString(*thrown->document.get("error"), "").find("boom-42"), std::string::npos)
            << thrown->document;

        // A header in three pieces, then the body: evaluated once.
        const std::string script = "window.count = (window.count || 0) + 1; return window.count;";
        const auto pieces = send({"POST /eval HTTP/1.1\r\n" + host(), tokenLine() + "Content-Len",
                                  "gth: " + std::to_string(script.size()) + "\r\n\r\n", script});
        ASSERT_TRUE(pieces);
        EXPECT_EQ(JSON::text(pieces->document), R"({"ok":true,"result":1})");
        EXPECT_EQ(JSON::text(run("return window.count")->document), R"({"ok":true,"result":1})");
    });
}

TEST_F(DevEvalEndpoint, EveryoneElseIsRefusedAndNothingRuns) {
    startEndpoint();
    withLoop([&] {
        waitForPage("main");
        const std::string marker = "window.marker = 1; return 1;";
        const std::string port = std::to_string(endpoint->port());
        // Whole requests, each with the marker as its body.
        const std::string length = "Content-Length: " + std::to_string(marker.size()) + "\r\n";
        const std::pair<std::string, int> cases[] = {
            {head("/eval", host() + length), 403},
            {head("/eval", host() + "X-QXVell-Token: " + std::string(64, '0') + "\r\n" + length), 403},
            {head("/eval", host() + tokenLine() + "Origin: http://127.0.0.1:" + port + "\r\n" + length), 403},
            {head("/eval", "Host: localhost:" + port + "\r\n" + tokenLine() + length), 403},
            {head("/eval", host() + tokenLine() + "Content-Length: -1\r\n"), 400},
        };
        for (const auto& [request, status] : cases) {
            const auto answer = send({request + marker});
            ASSERT_TRUE(answer) << request;
            EXPECT_EQ(answer->status, status) << request;
            EXPECT_EQ(answer->document.get("ok"), JSON::Value(false)) << request;
        }
        // Nine MiB, sent whole: refused as soon as the header shows it, the rest read and dropped.
        const std::string big(9 * 1048576, ' ');
        const auto large = send({"POST /eval HTTP/1.1\r\n" + host() + tokenLine() + body(big + marker)});
        ASSERT_TRUE(large);
        EXPECT_EQ(large->status, 400);
        EXPECT_EQ(JSON::text(run("return window.marker === undefined")->document), R"({"ok":true,"result":true})");
        // A request that stops halfway is closed once idle, without a reply (60 s: a hang guard).
        const auto idle = QXVellWindow::exchange(endpoint->port(), {"POST /eval HTTP/1.1\r\n" + host()}, 60000);
        ASSERT_TRUE(idle);
        EXPECT_EQ(*idle, "");
    });
}

TEST_F(DevEvalEndpoint, VariablesThatNameNoPortStartNothingAndLogNothing) {
    for (const char* value : {"70000", "abc", "", "-1", static_cast<const char*>(nullptr)}) {
        test::EnvGuard port(DevEval::kPortVariable, value);
        EXPECT_FALSE(DevEval::start(mainView, dir.path())) << (value ? value : "unset");
    }
    EXPECT_FALSE(std::filesystem::exists(dir / DevEval::kTokenFile));
    EXPECT_EQ(test::readFile(dir / "log.txt"), "");
}

}  // namespace
}  // namespace qxvell
