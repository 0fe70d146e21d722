#include "QXVell/shell/AppDelegate.h"

#include <glib-unix.h>
#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>
#include <webkit2/webkit2.h>

#include <csignal>

#include "QXVell/gamepad/SdlGamepad.h"
#include "QXVell/shell/ConnectedLine.h"
#include "QXVell/shell/DevEval.h"
#include "QXVell/shell/LoginServicePrompt.h"
#include "QXVell/shell/MainThread.h"
#include "QXVell/shell/MainWindow.h"
#include "QXVell/shell/PermissionGuide.h"
#include "QXVell/shell/WebHost.h"
#include "QXVell/shell/WakeWatch.h"
#include "QXVell/shell/update/Updater.h"
#include "QXVell/system/Logind.h"
#include "QXVell/shell/platform/LinuxHostPlatform.h"
#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/host/VellHost.h"

namespace qxvell {

namespace {

// A menu item or signal handler holding the delegate weakly: nothing once it is gone.
struct Weak {
    std::weak_ptr<AppDelegate> delegate;
    std::function<void(AppDelegate&)> action;
};

void runWeak(Weak* weak) {
    if (auto delegate = weak->delegate.lock()) weak->action(*delegate);
}

void dropWeak(gpointer data, GClosure*) { delete static_cast<Weak*>(data); }

void freeWeak(gpointer data) { delete static_cast<Weak*>(data); }

void addItem(GtkWidget* menu, const std::string& title, Weak* weak) {
    GtkWidget* item = gtk_menu_item_new_with_label(title.c_str());
    g_signal_connect_data(item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                              runWeak(static_cast<Weak*>(data));
                          }),
                          weak, dropWeak, GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), item);
}

}  // namespace

std::shared_ptr<AppDelegate> AppDelegate::create(Options options) {
    return std::shared_ptr<AppDelegate>(new AppDelegate(std::move(options)));
}

AppDelegate::AppDelegate(Options options) : options_(std::move(options)), quiet_(options_.quiet) {}

AppDelegate::~AppDelegate() {
    for (unsigned id : signalSources_) g_source_remove(id);
    if (application_) g_object_unref(application_);
    if (statusItem_) g_object_unref(statusItem_);
    if (menu_) g_object_unref(menu_);
    if (webHost_) webHost_->detach();
    window_.reset();
    webHost_.reset();
}

int AppDelegate::run() {
    launch();
    gtk_main();
    devEval_.reset();
    // A download or installation under way ends before the host and the platform it reports to.
    if (auto updater = platform_ ? platform_->updater() : nullptr) updater->stop();
    // Ending: the notices go, then every caller waiting on this thread is let go before the host
    // joins the threads it runs.
    if (window_) window_->saveFrame();
    powerObservers_.reset();
    MainThread::close();
    if (host_) host_->stop();
    return 0;
}

void AppDelegate::launch() {
    const bool dev = Launch::isDevBuild();
    const auto env = Launch::processEnvironment();
    // The page's view with its script bridge; the host reaches it through the platform. The
    // platform name is the one the core reports for this system.
    webHost_ = WebHost::create("linux", dev, false);
    platform_ = LinuxHostPlatform::create(webHost_, options_.dataDirectory, Launch::receiveDirectory(), nullptr,
                                          SdlGamepad::create());
    agentPlatform_ = Launch::agentPlatform();
    const auto choices = Launch::choices(dev, env, true);
    host_ = VellHost::create(Launch::hostConfig(dev, choices), platform_, agentPlatform_);
    platform_->setHost(host_);
    Launch::connectDisplayChanges(agentPlatform_, host_);
    webHost_->attachHost(host_);

    std::weak_ptr<AppDelegate> weak = weak_from_this();
    MainWindow::Hooks hooks;
    hooks.close = [weak] {
        auto self = weak.lock();
        return self ? self->windowShouldClose() : true;
    };
    hooks.stateChanged = [weak] {
        if (auto self = weak.lock()) self->windowStateChanged();
    };
    window_ = std::make_shared<MainWindow>(Launch::kAppName, webHost_->containerView(), host_->settings(),
                                           std::move(hooks));
    // The page's own title bar moves the window and zooms it.
    webHost_->onDrag = [weak] {
        if (auto self = weak.lock()) self->webHost_->beginWindowDrag();
    };
    webHost_->onZoom = [weak] {
        auto self = weak.lock();
        if (!self) return;
        if (self->window_->isMaximized()) {
            gtk_window_unmaximize(GTK_WINDOW(self->window_->widget()));
        } else {
            self->window_->maximize();
        }
    };
    platform_->setWindow(window_);
    platform_->setTerminate([weak] {
        if (auto self = weak.lock()) self->shouldTerminate(QuitCause::User);
    });

    {
        // The start waits for the UI server's thread: nobody may wait for this thread meanwhile.
        MainThread::Blocking waiting;
        host_->start();
    }
    if (host_->uiPort() > 0) {
        Log::write("[界面] 界面地址 " + host_->uiBase() + "/");
    } else {
        Log::write("[界面] 界面服务没能起来");
    }

    // Stop signals end the program without asking the page.
    for (int signal : {SIGTERM, SIGINT}) {
        signalSources_.push_back(g_unix_signal_add_full(
            G_PRIORITY_DEFAULT, signal,
            [](gpointer data) -> gboolean {
                runWeak(static_cast<Weak*>(data));
                return G_SOURCE_CONTINUE;
            },
            new Weak{weak, [](AppDelegate& self) { self.shouldTerminate(QuitCause::Signal); }}, freeWeak));
    }
    registerApplication();
    WakeWatch::Hooks notices;
    notices.wake = [weak] {
        if (auto self = weak.lock()) self->wake();
    };
    notices.shutdown = [weak] {
        if (auto self = weak.lock()) self->shouldTerminate(QuitCause::Shutdown);
    };
    powerObservers_ = std::make_unique<WakeWatch>(Logind::shared(), std::move(notices), g_main_context_default());
    startUpdater(dev, env);

    webHost_->load(host_->uiURL("index.html", "qxWindow=main"));
    buildStatusItem();
    if (!quiet_) window_->present(true);
    devEval_ = DevEval::start(webHost_->webView(), options_.dataDirectory);
    platform_->scheduleFeedbackSelfTest();

    if (choices.permissionCheck) {
        g_timeout_add_full(G_PRIORITY_DEFAULT, 1500,
                           [](gpointer data) -> gboolean {
                               runWeak(static_cast<Weak*>(data));
                               return G_SOURCE_REMOVE;
                           },
                           new Weak{weak, [](AppDelegate& self) { self.permissionCheck(); }}, freeWeak);
    }
    if (Launch::choices(dev, env, host_->settings()->bool_("autostart", true)).loginItem) {
        platform_->setLaunchAtLogin(true);
    }
    LoginServicePrompt::attach(host_);
}

void AppDelegate::startUpdater(bool dev, const Launch::Environment& env) {
    std::weak_ptr<LinuxHostPlatform> platform = platform_;
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    Updater::Hooks hooks;
    hooks.emit = [platform](const std::string& name, const JSON::Value& payload) {
        if (auto p = platform.lock()) p->emit(name, payload);
    };
    // The quit decision lets a restart through; it runs on this thread.
    hooks.terminate = [weak] {
        MainThread::post([weak] {
            if (auto self = weak.lock()) self->shouldTerminate(QuitCause::User);
        });
    };
    auto updater = std::make_shared<Updater>(Updater::configure(dev, env, host_->config().version), std::move(hooks));
    platform_->setUpdater(updater);
    if (updater->off()) return;
    std::weak_ptr<Updater> checked = updater;
    if (!host_->workers().start("update-check",
                                [checked](std::stop_token stop) { Updater::checkLoop(checked, stop); }))
        Log::write("[更新] 检查更新的线程起不来");
}

void AppDelegate::permissionCheck() { PermissionGuide::shared()->showIfNeeded(); }

void AppDelegate::registerApplication() {
    if (!options_.registerApplication) return;
    application_ = g_application_new(Launch::kApplicationId, G_APPLICATION_DEFAULT_FLAGS);
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    g_signal_connect_data(application_, "activate", G_CALLBACK(+[](GApplication*, gpointer data) {
                              runWeak(static_cast<Weak*>(data));
                          }),
                          new Weak{weak, [](AppDelegate& self) { self.openMain(); }}, dropWeak, GConnectFlags(0));
    GError* error = nullptr;
    if (!g_application_register(application_, nullptr, &error)) {
        Log::write(std::string("[窗口] 会话总线上登记不了程序：") + (error ? error->message : ""));
        g_clear_error(&error);
    }
}

void AppDelegate::buildStatusItem() {
    std::weak_ptr<AppDelegate> weak = weak_from_this();
    menu_ = gtk_menu_new();
    g_object_ref_sink(menu_);
    const std::string app = Launch::kAppName;
    // Who is connected, while anyone is: it opens the window, where they can be disconnected.
    connectedItem_ = gtk_menu_item_new_with_label("");
    g_signal_connect_data(connectedItem_, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
                              runWeak(static_cast<Weak*>(data));
                          }),
                          new Weak{weak, [](AppDelegate& self) { self.openConnected(); }}, dropWeak, GConnectFlags(0));
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), connectedItem_);
    connectedSeparator_ = gtk_separator_menu_item_new();
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), connectedSeparator_);
    addItem(menu_, "打开 " + app, new Weak{weak, [](AppDelegate& self) { self.openMain(); }});
    addItem(menu_, "授权引导…", new Weak{weak, [](AppDelegate&) { PermissionGuide::shared()->show(); }});
    addItem(menu_, "登录界面也能控制…",
            new Weak{weak, [](AppDelegate& self) { LoginServicePrompt::promptLoginWindowService(self.host_); }});
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
    addItem(menu_, "退出 " + app,
            new Weak{weak, [](AppDelegate& self) { self.shouldTerminate(QuitCause::User); }});
    gtk_widget_show_all(menu_);

    statusItem_ = app_indicator_new("qxvell", "video-display", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
    app_indicator_set_title(statusItem_, Launch::kAppName);
    app_indicator_set_attention_icon_full(statusItem_, "dialog-warning", "有设备连着本机");
    app_indicator_set_menu(statusItem_, GTK_MENU(menu_));
    app_indicator_set_status(statusItem_, APP_INDICATOR_STATUS_ACTIVE);
    // The host publishes its viewers on its own threads; the menu changes on this one.
    platform_->setViewersObserver([weak](const JSON::Value& viewers) {
        MainThread::post([weak, viewers] {
            if (auto self = weak.lock()) self->showConnected(viewers);
        });
    });
    showConnected(host_->agent()->viewerList());

    // The keyboard's quit; plain Ctrl+letter keys stay with the page and the controlled device.
    GtkAccelGroup* keys = gtk_accel_group_new();
    GClosure* quit = g_cclosure_new(G_CALLBACK(+[](GtkAccelGroup*, GObject*, guint, GdkModifierType, gpointer data) {
                                        runWeak(static_cast<Weak*>(data));
                                        return TRUE;
                                    }),
                                    new Weak{weak, [](AppDelegate& self) { self.shouldTerminate(QuitCause::User); }},
                                    dropWeak);
    gtk_accel_group_connect(keys, GDK_KEY_q, GdkModifierType(GDK_CONTROL_MASK | GDK_SHIFT_MASK), GtkAccelFlags(0),
                            quit);
    gtk_window_add_accel_group(GTK_WINDOW(window_->widget()), keys);
    g_object_unref(keys);
}

void AppDelegate::openMain() {
    if (window_) window_->present(true);
}

void AppDelegate::openConnected() {
    openMain();
    if (webHost_) webkit_web_view_evaluate_javascript(webHost_->webView(), "location.hash = 'this-device'", -1, nullptr, nullptr, nullptr, nullptr, nullptr);
}

bool AppDelegate::askingAttention() const {
    return statusItem_ && app_indicator_get_status(statusItem_) == APP_INDICATOR_STATUS_ATTENTION;
}

void AppDelegate::showConnected(const JSON::Value& viewers) {
    if (!connectedItem_ || !statusItem_) return;
    const std::string line = ConnectedLine::of(viewers);
    gtk_menu_item_set_label(GTK_MENU_ITEM(connectedItem_), line.c_str());
    gtk_widget_set_visible(connectedItem_, !line.empty());
    gtk_widget_set_visible(connectedSeparator_, !line.empty());
    app_indicator_set_status(statusItem_, ConnectedLine::watched(viewers) ? APP_INDICATOR_STATUS_ATTENTION : APP_INDICATOR_STATUS_ACTIVE);
}

bool AppDelegate::windowShouldClose() {
    // Closing keeps the program running, as hiding it from the page does.
    platform_->runWindowCommand("hide");
    return true;
}

void AppDelegate::windowStateChanged() {
    if (host_) platform_->emit("window-state", platform_->mainWindowState());
}

void AppDelegate::shouldTerminate(QuitCause cause) {
    if (terminating_) return;
    const auto updater = platform_->updater();
    const bool now = platform_->confirmedQuit() || (updater && updater->state() == "restarting") ||
                     cause == QuitCause::Signal || cause == QuitCause::Shutdown;
    if (now) return terminate();
    openMain();
    host_->requestQuit();
}

void AppDelegate::terminate() {
    terminating_ = true;
    gtk_main_quit();
}

void AppDelegate::wake() { WakeWatch::wakeUp(host_); }

}  // namespace qxvell
