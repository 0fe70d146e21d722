#pragma once
// A window over the whole X screen that holds the keyboard focus and records the input it gets:
// keys as keysyms (its keymap read again after each MappingNotify), buttons and pointer positions.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

typedef struct _XDisplay Display;

namespace qxvell::test {

class X11InputRecorder {
public:
    struct Event {
        enum Type { KeyDown, KeyUp, ButtonDown, ButtonUp, Motion } type = Motion;
        uint32_t keysym = 0;  // with the event's modifiers applied
        uint32_t keycode = 0;
        unsigned state = 0;
        uint32_t button = 0;
        int x = 0, y = 0;  // root position
        bool operator==(const Event&) const = default;
    };

    // None when the display cannot be opened or the window never shows. A core client reads the
    // keyboard map through the core protocol alone, as clients without the keyboard extension do:
    // lazily, at the first key after the server said it changed. A recorder that answers pings
    // does so as toolkits do, in turn with the events before them; one may also say it takes part
    // and then never answer, as a hung client.
    enum class Pings { NotTaken, Answered, Ignored };
    static std::unique_ptr<X11InputRecorder> start(const std::string& display, int width, int height,
                                                   bool coreClient = false, Pings pings = Pings::NotTaken);
    // Pings answered so far.
    int pongs();
    ~X11InputRecorder();

    std::vector<Event> events();
    void clear();
    // Waits up to timeoutMs until the recorded events satisfy the test; true when they did.
    bool waitFor(const std::function<bool(const std::vector<Event>&)>& test, int64_t timeoutMs = 10000);
    // Waits for a release of that keysym: events before it are all in.
    bool waitForKeyUp(uint32_t keysym, int64_t timeoutMs = 10000);

    // The server's view, through the recorder's own connection.
    bool anyKeyDown();
    bool capsLocked();
    unsigned buttonMask();
    // The keyboard's repeat as `xset q` shows it: on or off, delay, rate and the per-key bits.
    std::string repeatSettings();
    bool repeats(uint32_t keycode);

private:
    X11InputRecorder() = default;
    void loop();

    Display* display_ = nullptr;
    unsigned long window_ = 0;
    std::mutex lock_;  // guards events_ and the display once the thread runs
    std::condition_variable changed_;
    std::vector<Event> events_;
    unsigned long wmProtocols_ = 0, netWmPing_ = 0;
    int pongs_ = 0;
    bool answers_ = false;
    std::atomic<bool> running_{true};
    std::thread thread_;
};

}  // namespace qxvell::test
