#pragma once
// The detached screen and terminal windows by name: one GTK window each with its own page, opened,
// closed, focused and commanded for the core, which learns when one opened or is gone. Their pages
// hear one window's events, or the events every window hears, and reload together; each window
// has a mask tracker the core asks from its own threads.
//
// The windows themselves live on the GUI thread; the pages and the trackers by name may be read
// from any thread.
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/host/PlatformTypes.h"

typedef struct _GtkWidget GtkWidget;

namespace qxvell {

class HostPlatform;
class MainWindow;
class MonitorProvider;
class PageHost;
class VellHost;
class WebHost;
class X11MaskTracker;

class ScreenWindowRegistry : public std::enable_shared_from_this<ScreenWindowRegistry> {
public:
    static constexpr int kScreenMinWidth = 320, kScreenMinHeight = 200;
    static constexpr int kTermMinWidth = 720, kTermMinHeight = 320;
    // The window's top edge this far above the pointer when it opens at the cursor.
    static constexpr int kAbovePointer = 16;

    // How the registry reaches the core; the defaults go through the core host given to setHost
    // and do nothing once it is gone.
    struct Calls {
        std::function<std::optional<std::string>(const std::string& query)> pageURL;  // none: no core
        std::function<void(const std::string& name)> opened;  // the screen windows' registry
        std::function<void(const std::string& name)> closed;  // the terminal or screen windows' registry
    };

    struct Rect {
        int x = 0, y = 0, width = 0, height = 0;
        bool operator==(const Rect&) const = default;
    };
    // Root coordinates of a window of (width × height) opening at the pointer: inside the work
    // area, its size clamped to it, its top edge 16 above the pointer where that fits.
    static Rect atPointer(int px, int py, const Rect& workArea, int width, int height);

    // Events about one window itself (its frame, its terminal's stream): only that window hears them.
    static bool windowOnly(const std::string& event);

    ScreenWindowRegistry();
    // Windows still open are destroyed on the GUI thread.
    ~ScreenWindowRegistry();
    ScreenWindowRegistry(const ScreenWindowRegistry&) = delete;
    ScreenWindowRegistry& operator=(const ScreenWindowRegistry&) = delete;

    // The platform that owns the registry, held weakly.
    void setOwner(std::weak_ptr<HostPlatform> owner);
    std::shared_ptr<HostPlatform> owner() const;
    // Before any window opens: the core host (the default calls, the pages' bridge) and the main
    // window (placement).
    void setHost(std::weak_ptr<VellHost> host);
    void setCalls(Calls calls);
    void setMainWindow(std::weak_ptr<MainWindow> window);
    // Where the monitors are (GUI thread), for placing windows.
    void setMonitors(std::shared_ptr<MonitorProvider> monitors);

    // GUI thread.
    void open(const ScreenWinOpen& request);
    void close(const std::string& name);
    void focus(const std::string& name);
    JSON::Value command(const std::string& name, const std::string& command);
    JSON::Value state(const std::string& name) const;
    std::optional<ScreenWinGeometry> geometry(const std::string& name) const;
    // The window, or none.
    GtkWidget* window(const std::string& name) const;

    // Any thread.
    void add(const std::string& name, std::shared_ptr<PageHost> page);
    void remove(const std::string& name);
    // Names it does not hold are ignored.
    void emitTo(const std::string& name, const std::string& event, const JSON::Value& payload);
    // Every window, except the window-only events.
    void broadcast(const std::string& event, const JSON::Value& payload);
    // Every window loads its page again.
    void reloadAll();
    std::optional<MaskPlacement> maskPlacement(const std::string& name);

    struct Entry;

private:
    std::vector<std::shared_ptr<PageHost>> pages() const;
    // Where the window goes; the work area it must stay in, when there is one.
    std::optional<Rect> place(GtkWidget* window, const ScreenWinOpen& request) const;
    // Once the window manager has framed the window: frame and all inside that work area.
    void fit(Entry& entry);
    void closing(const std::string& name);
    void stateChanged(const std::string& name);
    Entry* find(const std::string& name) const;

    mutable std::mutex lock_;
    std::weak_ptr<HostPlatform> owner_;  // under lock_
    std::weak_ptr<VellHost> host_;       // under lock_
    Calls calls_;                        // under lock_
    std::map<std::string, std::shared_ptr<PageHost>> pages_;                 // under lock_
    std::map<std::string, std::shared_ptr<X11MaskTracker>> masks_;           // under lock_

    // GUI thread.
    std::weak_ptr<MainWindow> main_;
    std::shared_ptr<MonitorProvider> monitors_;
    std::map<std::string, std::unique_ptr<Entry>> entries_;
};

}  // namespace qxvell
