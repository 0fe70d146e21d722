#include "QXVell/shell/ProgramMain.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <gdk/gdkx.h>
#include <gtk/gtk.h>
#include <pthread.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <csignal>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "QXVell/DataFolder.h"
#include "QXVell/HeadlessHostPlatform.h"
#include "QXVell/login/LoginAgent.h"
#include "QXVell/login/LoginService.h"
#include "QXVell/shell/AppDelegate.h"
#include "QXVell/shell/Launch.h"
#include "QXVell/shell/MainThread.h"
#include "QXVell/shell/PermissionGuide.h"
#include "QXVell/shell/StopWatchdog.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/host/VellHost.h"

namespace qxvell {

namespace {

namespace fs = std::filesystem;

int ignoreXError(Display*, XErrorEvent*) { return 0; }

// The toolkit's own connection: without its X server the windows are gone and the program cannot
// go on. Xlib ends the process after this; the log says why first.
void windowsLost(Display* display, void*) {
    Log::write(std::string("[界面] 跟 X 显示 ") + (DisplayString(display) ? DisplayString(display) : "") +
               " 的连接断了（X 服务器退出了或崩了），窗口都没了，程序退出");
    _exit(1);
}

// Reaching the session bus without starting one: GLib would otherwise launch a bus of its own for
// a session that has none.
bool hasSessionBus() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    if (address && *address) return true;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    std::error_code ec;
    return runtime && *runtime && fs::exists(fs::path(runtime) / "bus", ec);
}

// Another copy holds the folder: it is asked to show its window.
void activateRunningCopy() {
    GApplication* app = g_application_new(Launch::kApplicationId, G_APPLICATION_DEFAULT_FLAGS);
    if (g_application_register(app, nullptr, nullptr) && g_application_get_is_remote(app)) {
        g_application_activate(app);
        if (GDBusConnection* bus = g_application_get_dbus_connection(app))
            g_dbus_connection_flush_sync(bus, nullptr, nullptr);
    }
    g_object_unref(app);
}

// The program without windows: the host serves the bundled UI until SIGINT or SIGTERM.
int runWindowless(const fs::path& data, const sigset_t& stopSignals) {
    const bool dev = Launch::isDevBuild();
    const auto choices = Launch::choices(dev, Launch::processEnvironment(), true);
    auto platform = std::make_shared<HeadlessHostPlatform>(data, "", Launch::receiveDirectory());
    auto agentPlatform = Launch::agentPlatform(data);
    auto host = VellHost::create(Launch::hostConfig(dev, choices), platform, agentPlatform);
    Launch::connectDisplayChanges(agentPlatform, host);
    host->start();
    int status = 0;
    if (host->uiPort() > 0) {
        Log::write("[界面] 界面地址 " + host->uiBase() + "/");
        int signal = 0;
        sigwait(&stopSignals, &signal);
        // The host's stop may wait for an X server that stopped answering.
        StopWatchdog::stopping();
    } else {
        Log::write("[界面] 界面服务没能起来");
        status = 1;
    }
    host->stop();
    StopWatchdog::finished();
    return status;
}

int runDesktop(int argc, char** argv, const std::vector<std::string>& args, std::vector<std::string> notes) {
    // Block the stop signals before any thread starts: the windowless host waits for them with
    // sigwait, the desktop program takes them on its main loop.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);

    const bool dev = Launch::isDevBuild();
    const auto env = Launch::processEnvironment();
    const fs::path data = Launch::dataDirectory(dev, env);
    // Owner-only, trusted and ours alone before anything in it is read.
    const bool sessionBus = hasSessionBus();
    // Copies with folders of their own must not answer for each other.
    const bool applicationId = sessionBus && !(dev && env("QXVELL_DATA_DIR").value_or("") != "");
    const auto folder = DataFolder::claim(data);
    if (!folder.claim.held()) {
        if (folder.exitCode == DataFolder::kExitAlreadyRunning && applicationId) activateRunningCopy();
        return folder.exitCode;
    }
    // Accessibility lives on the session bus; without one, GTK's bridge would start a bus of its
    // own that outlives the program.
    if (!sessionBus) setenv("NO_AT_BRIDGE", "1", 1);
    // Helpers the toolkit starts while it comes up must not inherit blocked stop signals, or they
    // would outlive the program. From here on threads may take the signals too: the main loop's
    // handler gets them wherever they land.
    pthread_sigmask(SIG_UNBLOCK, &stopSignals, nullptr);
    // The toolkit builds each frame of a window in a back buffer; by default the X server makes
    // it and frees it after the frame, 8 MB for a 1080p picture, and a server whose allocator takes
    // fresh pages for it then answered a frame in 25 ms instead of 3 and dropped every fifteenth
    // picture. Built in our own memory, the frame goes to the server in one copy. Whoever chose
    // a way keeps it.
    setenv("GDK_RENDERING", "image", 0);
    if (!gtk_init_check(&argc, &argv)) {
        pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
        return runWindowless(data, stopSignals);
    }
    if (GdkDisplay* display = gdk_display_get_default(); display && GDK_IS_X11_DISPLAY(display))
        XSetIOErrorExitHandler(gdk_x11_display_get_xdisplay(display), windowsLost, nullptr);
    MainThread::adopt();
    AppDelegate::Options options;
    options.quiet = Launch::hasArgument(args, "--autostart");
    options.dataDirectory = data;
    options.registerApplication = applicationId;
    options.notes = std::move(notes);
    int status = 0;
    {
        auto delegate = AppDelegate::create(options);
        status = delegate->run();
    }
    // The windows went with the delegate; only the process's own exit is left.
    StopWatchdog::finished();
    return status;
}

}  // namespace

bool screenAccess() {
    // A server that accepts the connection and then says nothing would hold the probe forever.
    auto answer = std::async(std::launch::async, [] {
        XSetErrorHandler(ignoreXError);
        Display* display = XOpenDisplay(nullptr);
        if (!display) return false;
        XImage* image = XGetImage(display, DefaultRootWindow(display), 0, 0, 1, 1, AllPlanes, ZPixmap);
        const bool ok = image != nullptr;
        if (image) XDestroyImage(image);
        XCloseDisplay(display);
        return ok;
    });
    if (answer.wait_for(std::chrono::seconds(2)) != std::future_status::ready) {
        // The stuck thread cannot be joined: the probe ends the process from here, saying that
        // the server did not answer (which tells nothing of the rights).
        _exit(kProbeNoAnswer);
    }
    return answer.get();
}

int programMain(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    // Before anything can start WebKit, in every mode; a web process inherits what is left.
    std::vector<std::string> inspectorNotes = Launch::guardInspector(Launch::isDevBuild());
    switch (Launch::modeOf(args)) {
    case Launch::Mode::Help:
        std::fputs(Launch::helpText().c_str(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    case Launch::Mode::Version:
        std::fputs(Launch::versionText().c_str(), stdout);
        return std::fflush(stdout) == 0 ? 0 : 1;
    case Launch::Mode::ScreenProbe:
        return screenAccess() ? 0 : 1;
    case Launch::Mode::LoginAgent:
        return loginAgentMain();
    case Launch::Mode::InstallLoginService:
        return LoginService::privilegedMain(true);
    case Launch::Mode::RemoveLoginService:
        return LoginService::privilegedMain(false);
    case Launch::Mode::Desktop:
        break;
    }
    return runDesktop(argc, argv, args, std::move(inspectorNotes));
}

}  // namespace qxvell
