#pragma once
// The desktop program once GTK is up: it builds the page's view, the two platforms, the host
// service, the main window and the status item in a fixed order, reacts to the window, the menu,
// reopening, system wake and stop signals, and turns every quit into a question to the page unless
// the quit was confirmed or is forced by the system. GUI thread only.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "QXVell/shell/Launch.h"
#include "QXVellCore/foundation/JSON.h"

typedef struct _AppIndicator AppIndicator;
typedef struct _GtkWidget GtkWidget;
typedef struct _GApplication GApplication;

namespace qxvell {

class AgentPlatform;
class DevEval;
class LinuxHostPlatform;
class MainWindow;
class VellHost;
class WebHost;
class WakeWatch;

class AppDelegate : public std::enable_shared_from_this<AppDelegate> {
public:
    enum class QuitCause {
        User,      // the status item, the keyboard, a window command
        Signal,    // SIGTERM or SIGINT
        Shutdown,  // the system is shutting down or restarting
    };
    struct Options {
        bool quiet = false;                   // started with "--autostart"
        std::filesystem::path dataDirectory;  // claimed already
        bool registerApplication = true;      // hold the application id on the session bus
    };

    static std::shared_ptr<AppDelegate> create(Options options);
    ~AppDelegate();

    // The launch sequence, then the main loop until the program ends, then the ending; the exit
    // status.
    int run();

    // The quit decision: ends the program or asks the page.
    void shouldTerminate(QuitCause cause);
    // After sleep or on returning to this session: captures and the rendezvous are checked afresh.
    void wake();
    // Shows the main window and brings it forward.
    void openMain();
    // The status item's line of who is connected, and its attention while anyone views or
    // controls this device.
    void showConnected(const JSON::Value& viewers);
    // Whether the status item asks for attention now.
    bool askingAttention() const;

    // Set by the launch sequence.
    const std::shared_ptr<VellHost>& host() const { return host_; }
    const std::shared_ptr<LinuxHostPlatform>& platform() const { return platform_; }
    const std::shared_ptr<MainWindow>& window() const { return window_; }
    const std::shared_ptr<WebHost>& webHost() const { return webHost_; }
    // The status item's menu: where no tray shows the item, tests use the menu itself.
    GtkWidget* statusMenu() const { return menu_; }

private:
    explicit AppDelegate(Options options);
    void launch();
    void terminate();
    void windowStateChanged();
    bool windowShouldClose();
    void buildStatusItem();
    void openConnected();
    void registerApplication();
    void permissionCheck();
    // Builds the self-updater and, unless it is off, starts its periodic check.
    void startUpdater(bool dev, const Launch::Environment& env);

    const Options options_;
    const bool quiet_;

    std::shared_ptr<WebHost> webHost_;
    std::shared_ptr<LinuxHostPlatform> platform_;
    std::shared_ptr<AgentPlatform> agentPlatform_;
    std::shared_ptr<VellHost> host_;
    std::shared_ptr<MainWindow> window_;
    AppIndicator* statusItem_ = nullptr;
    GtkWidget* menu_ = nullptr;
    GtkWidget* connectedItem_ = nullptr;
    GtkWidget* connectedSeparator_ = nullptr;
    GApplication* application_ = nullptr;
    std::vector<unsigned> signalSources_;
    // The system's wake, session and shutdown notices.
    std::unique_ptr<WakeWatch> powerObservers_;
    bool terminating_ = false;
    std::unique_ptr<DevEval> devEval_;  // developer builds only
};

}  // namespace qxvell
