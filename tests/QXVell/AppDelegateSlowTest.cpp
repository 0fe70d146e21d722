// The desktop program's delegate in this process on a private desktop: the quit decision as the
// status item, the page's confirmation and the system reach it.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <thread>

#include "QXVell/shell/AppDelegate.h"
#include "QXVell/shell/MainThread.h"
#include "QXVell/shell/MainWindow.h"
#include "QXVell/shell/StopWatchdog.h"
#include "QXVell/shell/WebHost.h"
#include "QXVell/shell/platform/LinuxHostPlatform.h"
#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/host/VellHost.h"
#include "support/DesktopSession.h"
#include "support/TempDir.h"

namespace qxvell {
namespace {

class Delegate : public ::testing::Test {
protected:
    void SetUp() override {
        session = test::DesktopSession::start();
        ASSERT_TRUE(session);
        session->exportEnvironment();
        setenv("QXVELL_DATA_DIR", data.path().c_str(), 1);
        setenv("QXVELL_NO_GUIDE", "1", 1);
        setenv("QXVELL_NO_AUTOSTART", "1", 1);
        ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
        MainThread::adopt();
        AppDelegate::Options options;
        options.dataDirectory = data.path();
        options.registerApplication = false;
        delegate = AppDelegate::create(options);
    }
    // As the program does once its delegate is gone: the stop signals' watchdog stands down, so
    // that the end of this process (a sanitizer's leak check on a loaded machine) is not cut short.
    void TearDown() override {
        delegate.reset();
        StopWatchdog::finished();
    }

    // Runs `step` on the main loop once the launch is done (the guard ends a run that never stops).
    int runWith(std::function<void()> step) {
        MainThread::post(std::move(step));
        g_timeout_add_seconds(120, [](gpointer) -> gboolean {
            ADD_FAILURE() << "the program did not end";
            gtk_main_quit();
            return G_SOURCE_REMOVE;
        }, nullptr);
        return delegate->run();
    }

    // Runs a script in the main window's page (an async function body) on the main loop; its
    // value as JSON text, or "" when it gave none within the guard.
    std::string pageScript(const std::string& body, int seconds = 60) {
        auto web = delegate->webHost();
        if (!web) return "";
        const gint64 deadline = g_get_monotonic_time() + seconds * G_USEC_PER_SEC;
        while (!web->ready() && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, TRUE);
        bool done = false;
        struct Call {
            bool* done;
            std::string* answer;
        };
        std::string answer;
        Call call{&done, &answer};
        webkit_web_view_call_async_javascript_function(
            web->webView(), body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
            +[](GObject* view, GAsyncResult* result, gpointer data) {
                auto* c = static_cast<Call*>(data);
                JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
                if (value) {
                    char* json = jsc_value_to_json(value, 0);
                    *c->answer = json ? json : "";
                    g_free(json);
                    g_object_unref(value);
                }
                *c->done = true;
            },
            &call);
        while (!done && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, TRUE);
        // A late answer must not write into this frame.
        if (!done) std::abort();
        return answer;
    }

    // Turns the main loop until the page's expression holds.
    bool pageWaitFor(const std::string& expression, int seconds = 90) {
        const gint64 deadline = g_get_monotonic_time() + seconds * G_USEC_PER_SEC;
        while (g_get_monotonic_time() < deadline) {
            if (pageScript("return !!(" + expression + ");") == "true") return true;
            const gint64 pause = g_get_monotonic_time() + 100000;
            while (g_get_monotonic_time() < pause) g_main_context_iteration(nullptr, FALSE);
        }
        return false;
    }

    static GtkWidget* firstItem(GtkWidget* menu) {
        GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
        GtkWidget* first = items ? GTK_WIDGET(items->data) : nullptr;
        g_list_free(items);
        return first;
    }

    static void activate(GtkWidget* menu, const std::string& title) {
        GList* items = gtk_container_get_children(GTK_CONTAINER(menu));
        bool found = false;
        for (GList* i = items; i; i = i->next) {
            if (!GTK_IS_MENU_ITEM(i->data)) continue;
            const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(i->data));
            if (label && title == label) {
                gtk_menu_item_activate(GTK_MENU_ITEM(i->data));
                found = true;
            }
        }
        g_list_free(items);
        EXPECT_TRUE(found) << title;
    }

    std::unique_ptr<test::DesktopSession> session;
    test::TempDir data;
    std::shared_ptr<AppDelegate> delegate;
};

TEST_F(Delegate, StatusMenuHasItsItemsInOrderAndOnlyCtrlShiftQQuitsFromTheKeyboard) {
    runWith([&] {
        GObject* window = G_OBJECT(delegate->window()->widget());
        // Plain Ctrl+letter keys belong to the page and the controlled device.
        EXPECT_FALSE(gtk_accel_groups_activate(window, GDK_KEY_q, GDK_CONTROL_MASK));
        EXPECT_FALSE(delegate->host()->quitPending());
        EXPECT_TRUE(gtk_accel_groups_activate(window, GDK_KEY_q, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK)));
        EXPECT_TRUE(delegate->host()->quitPending());

        std::vector<std::string> labels;
        GList* items = gtk_container_get_children(GTK_CONTAINER(delegate->statusMenu()));
        for (GList* i = items; i; i = i->next) {
            // The line of who is connected shows only while someone is.
            if (!gtk_widget_get_visible(GTK_WIDGET(i->data))) continue;
            const char* label = GTK_IS_SEPARATOR_MENU_ITEM(i->data) ? "-" : gtk_menu_item_get_label(GTK_MENU_ITEM(i->data));
            labels.emplace_back(label ? label : "");
        }
        g_list_free(items);
        EXPECT_EQ(labels, (std::vector<std::string>{"打开 QXVell", "授权引导…", "登录界面也能控制…", "-", "退出 QXVell"}));
        delegate->shouldTerminate(AppDelegate::QuitCause::Signal);
    });
}

TEST_F(Delegate, QuitFromTheMenuAsksThePageAndTheConfirmationEndsTheProgram) {
    std::thread router;
    const int status = runWith([&] {
        // Hidden first: asking to quit brings the window back so that the question can be answered.
        delegate->window()->hide();
        activate(delegate->statusMenu(), "退出 QXVell");
        EXPECT_TRUE(delegate->host()->quitPending());
        EXPECT_TRUE(delegate->window()->isVisible());
        EXPECT_FALSE(delegate->platform()->confirmedQuit());
        // The page confirms through the local API, which runs on the router's thread.
        router = std::thread([platform = delegate->platform()] { platform->mainWindowCommand("quitConfirmed"); });
    });
    router.join();
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(delegate->platform()->confirmedQuit());
    const std::string log = test::readFile(data / "logs" / "QXVell.log");
    EXPECT_NE(log.find("[退出] 正常退出"), std::string::npos) << log;
}

TEST_F(Delegate, TheStatusItemSaysWhoIsConnectedAndAsksForAttentionWhileWatched) {
    const int status = runWith([&] {
        GtkWidget* line = firstItem(delegate->statusMenu());
        ASSERT_TRUE(line);
        EXPECT_FALSE(gtk_widget_get_visible(line));
        EXPECT_FALSE(delegate->askingAttention());
        // The host publishes its viewers from its own threads.
        const auto publish = [&](const char* list) {
            std::thread([platform = delegate->platform(), list] {
                platform->emit("agent-sessions", JSON::parseText(list).value());
            }).join();
            const gint64 deadline = g_get_monotonic_time() + 30 * G_USEC_PER_SEC;
            while (g_main_context_pending(nullptr) && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, FALSE);
        };
        publish(R"([{"peer":"p1","name":"书房","mode":"view","control":true,"sid":"s1","path":"lan"}])");
        EXPECT_TRUE(gtk_widget_get_visible(line));
        EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(line)), "书房 正在控制本机");
        EXPECT_TRUE(delegate->askingAttention());
        // Files only: named, but nobody watches the screen.
        publish(R"([{"peer":"p1","name":"书房","mode":"file","sid":"s2","path":"relay"}])");
        EXPECT_STREQ(gtk_menu_item_get_label(GTK_MENU_ITEM(line)), "书房 在用本机的文件或终端");
        EXPECT_FALSE(delegate->askingAttention());
        publish("[]");
        EXPECT_FALSE(gtk_widget_get_visible(line));
        EXPECT_FALSE(delegate->askingAttention());
        raise(SIGTERM);
    });
    EXPECT_EQ(status, 0);
}

TEST_F(Delegate, QuitFromTheStatusMenuIsConfirmedInThePageAndEndsTheProgram) {
    const int status = runWith([&] {
        ASSERT_TRUE(pageWaitFor("document.documentElement.dataset.ready === '1'"));
        activate(delegate->statusMenu(), "退出 QXVell");
        // The page asks, saying what quitting ends.
        ASSERT_TRUE(pageWaitFor("document.querySelector('#quit-dialog')"));
        const std::string text = pageScript("return document.querySelector('#quit-dialog').textContent;");
        EXPECT_NE(text.find("退出后本机就下线了"), std::string::npos) << text;
        // Cancelled: the program runs on and the question is gone.
        pageScript("document.querySelector('#quit-dialog .dialog-actions button:not(.primary)').click(); return true;");
        ASSERT_TRUE(pageWaitFor("!document.querySelector('#quit-dialog')"));
        const gint64 settle = g_get_monotonic_time() + 3 * G_USEC_PER_SEC;
        while (delegate->host()->quitPending() && g_get_monotonic_time() < settle) g_main_context_iteration(nullptr, FALSE);
        EXPECT_FALSE(delegate->host()->quitPending());
        // Asked again and confirmed: the program ends.
        activate(delegate->statusMenu(), "退出 QXVell");
        ASSERT_TRUE(pageWaitFor("document.querySelector('#quit-dialog')"));
        pageScript("document.querySelector('#quit-dialog button.primary').click(); return true;");
    });
    EXPECT_EQ(status, 0);
    EXPECT_TRUE(delegate->platform()->confirmedQuit());
    const std::string log = test::readFile(data / "logs" / "QXVell.log");
    EXPECT_NE(log.find("[退出] 正常退出"), std::string::npos) << log;
}

TEST_F(Delegate, TheMainWindowsPageReachesTheRouterThroughItsBridge) {
    std::string answer;
    const int status = runWith([&] {
        auto web = delegate->webHost();
        ASSERT_TRUE(web);
        // The window shows the web host's widgets, and its page is the main page.
        EXPECT_EQ(gtk_bin_get_child(GTK_BIN(delegate->window()->widget())), web->containerView());
        const gint64 deadline = g_get_monotonic_time() + 60 * G_USEC_PER_SEC;
        while (!web->ready() && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, TRUE);
        ASSERT_TRUE(web->ready());
        bool done = false;
        struct Call {
            bool* done;
            std::string* answer;
        } call{&done, &answer};
        webkit_web_view_call_async_javascript_function(
            web->webView(),
            "const r = await RuelGUI.call('bridge', {method: 'GET', path: '/api/app/state'});"
            " return [r.status, JSON.parse(r.body).platform, location.search];",
            -1, nullptr, nullptr, nullptr, nullptr,
            +[](GObject* view, GAsyncResult* result, gpointer data) {
                auto* c = static_cast<Call*>(data);
                JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, nullptr);
                if (value) {
                    char* json = jsc_value_to_json(value, 0);
                    *c->answer = json ? json : "";
                    g_free(json);
                    g_object_unref(value);
                }
                *c->done = true;
            },
            &call);
        while (!done && g_get_monotonic_time() < deadline) g_main_context_iteration(nullptr, TRUE);
        raise(SIGTERM);
    });
    EXPECT_EQ(status, 0);
    EXPECT_EQ(answer, R"([200,"linux","?qxWindow=main"])");
}

TEST_F(Delegate, StopSignalsEndTheProgramWithoutAsking) {
    const int status = runWith([&] { raise(SIGTERM); });
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(delegate->host()->quitPending());
    const std::string log = test::readFile(data / "logs" / "QXVell.log");
    EXPECT_NE(log.find("[退出] 正常退出"), std::string::npos) << log;
}

TEST_F(Delegate, AnImminentShutdownEndsTheProgramWithoutAsking) {
    QXVELL_REQUIRE_PRIVATE_SYSTEM_BUS();
    const int status = runWith([&] {
        // Told from outside the main loop, as the login manager does.
        std::thread([logind = session->logind()] {
            EXPECT_TRUE(logind->emitPrepareForShutdown(false));
            EXPECT_TRUE(logind->emitPrepareForShutdown(true));
        }).detach();
    });
    EXPECT_EQ(status, 0);
    EXPECT_FALSE(delegate->host()->quitPending());
    const std::string log = test::readFile(data / "logs" / "QXVell.log");
    EXPECT_NE(log.find("[退出] 正常退出"), std::string::npos) << log;
}

}  // namespace
}  // namespace qxvell
