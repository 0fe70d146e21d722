#pragma once
// The host's own extra screen: a RandR monitor of the size a viewer asked for, placed beside the
// real ones, and the headless policy that gives a machine without a monitor one by itself. Every
// change runs on the work queue, so creating, resizing, removing and the headless check never
// overlap; readers on other threads only take the state lock.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "QXVellCore/foundation/JSON.h"

namespace qxvell {

class SerialQueue;
class X11Leftovers;

class X11VirtualDisplay {
public:
    // What the manager needs of the X server; tests and the fuzz target put a fake in its place.
    class Backend {
    public:
        enum class Outcome { placed, tooLarge, refused, noId };
        struct Placed {
            Outcome outcome = Outcome::refused;
            uint32_t id = 0;  // the monitor's display id when placed
        };
        virtual ~Backend() = default;
        virtual bool supported() = 0;
        // An output is connected or shows something.
        virtual bool physicalDisplay() = 0;
        // Some monitor, ours included, is at least 64×64.
        virtual bool usableDisplay() = 0;
        // Sets the monitor of that name to width×height right of every other monitor, growing the
        // framebuffer within the server's maximum when needed. Whatever fails leaves neither the
        // monitor's new size nor a framebuffer grown by this call behind.
        virtual Placed place(const std::string& name, int64_t width, int64_t height) = 0;
        // The listed monitor's width and height.
        virtual std::optional<std::pair<int64_t, int64_t>> size(const std::string& name) = 0;
        // Deletes the monitor and gives back the framebuffer that placing it grew.
        virtual void remove(const std::string& name) = 0;
        // Calls changed for every screen, output or monitor change from now on, on a thread of the
        // backend's own. An empty function ends that thread and returns once no call is running.
        virtual void watch(std::function<void()> changed) = 0;
    };

    struct State {
        uint32_t displayID = 0;
        int64_t width = 0, height = 0;
        int64_t hz = 0;
        int64_t scale = 0;  // 100, or 200 for a HiDPI display
        std::string autoReason;
        bool operator==(const State&) const = default;
    };

    // A request after the limits: even sizes within 640..7680 × 480..4320, 30..120 Hz.
    struct Settings {
        int64_t width = 0, height = 0, hz = 0, scale = 0;
        bool hiDPI = false;
        int64_t logicalWidth = 0, logicalHeight = 0;
        bool operator==(const Settings&) const = default;
    };
    static Settings normalise(int64_t width, int64_t height, int64_t hz, int64_t scale);

    using Environment = std::function<std::optional<std::string>(const char*)>;
    // env is read only in developer builds (for "QXVELL_FAKE_NODISPLAY").
    X11VirtualDisplay(std::unique_ptr<Backend> backend, bool devBuild, Environment env);
    // The monitor goes with its manager: the server would keep it after the process ended.
    ~X11VirtualDisplay();
    X11VirtualDisplay(const X11VirtualDisplay&) = delete;
    X11VirtualDisplay& operator=(const X11VirtualDisplay&) = delete;

    // Before the first change: the monitor is noted there while it exists.
    void noteLeftoversIn(std::shared_ptr<X11Leftovers> leftovers);

    // RandR 1.5 on the display, asked once.
    bool isSupported();
    // Once: the changes the backend reports run the headless check, and onReconfigured (on the
    // callback queue) follows every check that changed something. One check runs at once.
    void startWatching(std::function<void()> onReconfigured);
    std::optional<JSON::Value> status();
    // The agent platform's creation request: "width", "height", "hz", "scale" with defaults
    // 1920, 1080, 60, 100; an error text, empty on success.
    std::string create(const JSON::Value& request);
    // Runs on the work queue and waits for it; an error text, empty on success.
    std::string apply(int64_t width, int64_t height, int64_t hz, int64_t scale, const std::string& reason);
    void remove();
    // On the work queue and waits for it: whether it created or removed the automatic display.
    bool headlessCheck();

    bool noPhysicalDisplay();
    bool hasUsableDisplay();
    std::optional<State> active() const;

    // Then a token of the run and a number: "QXVD-1a2b3c4d-1".
    static constexpr const char* kNamePrefix = "QXVD-";

private:
    std::string applyHere(int64_t width, int64_t height, int64_t hz, int64_t scale, const std::string& reason);
    bool headlessCheckHere();
    void tearDown();
    void changed();

    std::unique_ptr<Backend> backend_;
    const bool devBuild_;
    const Environment env_;
    std::once_flag supportedOnce_;
    bool supported_ = false;

    mutable std::mutex stateLock_;
    std::optional<State> active_;
    std::optional<std::string> object_;  // the name of our monitor on the server
    std::shared_ptr<X11Leftovers> leftovers_;
    bool observing_ = false;
    std::function<void()> onReconfigured_;

    std::unique_ptr<SerialQueue> workQueue_;
    std::unique_ptr<SerialQueue> callbackQueue_;
};

}  // namespace qxvell
