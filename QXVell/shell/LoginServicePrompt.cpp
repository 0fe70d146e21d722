#include "QXVell/shell/LoginServicePrompt.h"

#include <gtk/gtk.h>

#include "QXVell/login/LoginService.h"
#include "QXVell/shell/MainThread.h"
#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/WorkerSet.h"
#include "QXVellCore/host/VellHost.h"

namespace qxvell::LoginServicePrompt {

namespace {

// Installs or removes on a worker: the host's stop ends a password prompt still open.
void change(const std::shared_ptr<VellHost>& host, bool install) {
    VellHost* h = host.get();
    const bool started = host->workers().start("login-service", [h, install](std::stop_token stop) {
        auto context = LoginService::machine();
        context.adminShell = [stop](const std::vector<std::string>& argv) {
            return LoginService::runCommand(argv, LoginService::kAdminLimitMs, stop);
        };
        const auto outcome = install ? LoginService::installLoginWindowService(*h, context)
                                     : LoginService::uninstallLoginWindowService(context);
        // The settings page shows how it went, a refusal included.
        h->emit("login-service", JSON::Value::object({{"ok", outcome.ok},
                                                      {"install", install},
                                                      {"message", outcome.text},
                                                      {"service", LoginService::lockServiceState(LoginService::machinePaths())}}));
    });
    if (!started) Log::write("[锁屏服务] 安装 / 卸载的线程起不来");
}

}  // namespace

void promptLoginWindowService(const std::shared_ptr<VellHost>& host) {
    const bool installed = LoginService::installed(LoginService::machinePaths());
    const auto texts = LoginService::promptTexts(installed);
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_QUESTION, GTK_BUTTONS_NONE, "%s",
                                               texts.message.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", texts.detail.c_str());
    gtk_dialog_add_button(GTK_DIALOG(dialog), texts.first.c_str(), 1);
    gtk_dialog_add_button(GTK_DIALOG(dialog), texts.second.c_str(), 2);
    gtk_dialog_set_default_response(GTK_DIALOG(dialog), 1);
    gtk_window_set_keep_above(GTK_WINDOW(dialog), TRUE);
    const int answer = gtk_dialog_run(GTK_DIALOG(dialog));
    gtk_widget_destroy(dialog);
    if (answer != (texts.secondActs ? 2 : 1)) return;
    change(host, !installed);
}

void attach(const std::shared_ptr<VellHost>& host) {
    host->setLockService([] { return LoginService::lockServiceState(LoginService::machinePaths()); });
    std::weak_ptr<VellHost> weak = host;
    host->setOnSettingsChanged([weak](const JSON::Value& before, const JSON::Value& after) {
        const bool was = JSON::bool_(before, "lockService", true);
        const bool now = JSON::bool_(after, "lockService", true);
        if (was == now) return;
        MainThread::post([weak, now] {
            auto h = weak.lock();
            if (!h) return;
            const bool installed = LoginService::installed(LoginService::machinePaths());
            if (now && !installed) promptLoginWindowService(h);
            if (!now && installed) change(h, false);
        });
    });
    VellHost* h = host.get();
    if (!host->workers().start("loginwindow-sync", [h](std::stop_token stop) {
            LoginService::loginWindowSyncLoop(*h, LoginService::machine(), stop);
        }))
        Log::write("[锁屏服务] 同步凭证的线程起不来");
}

}  // namespace qxvell::LoginServicePrompt
