#pragma once
// Turns a viewer's 12-byte input records into X input through a sink: keys by keysym through the
// host's keymap (or a scratch keycode), pointer moves, buttons, wheel clicks and typed text. It
// remembers everything it holds down so that one call releases all of it, and keeps the server
// from repeating a key it holds: repeats come only from the viewer's own repeated key-downs.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "QXVell/capture/X11Displays.h"
#include "QXVell/input/InjectSink.h"
#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/host/PlatformTypes.h"

namespace qxvell {

class X11Injector {
public:
    // Taken in the order asked for, so that a batch that yields lets every waiting caller in first.
    class TicketLock {
    public:
        void lock();
        void unlock();
        // Someone waits while the holder runs.
        bool contended();

    private:
        std::mutex mu_;
        std::condition_variable turn_;
        uint64_t next_ = 0;
        std::atomic<uint64_t> serving_{0};  // written under mu_
    };

    // Every keycode the map leaves empty, up to this many, carries characters no key types, two
    // to a keycode (the second typed with Shift); each is changed again only once the client that
    // takes the keys answered a ping sent after its last press, or, from a client that does not
    // answer, once clients had time to read what it typed. A text changes many of them at once, in one burst of requests (one
    // per run of adjacent keycodes), and the next burst waits as long. Typical servers leave a
    // score empty: a paste in a script without keys runs at about twice that many characters per
    // reuse time.
    static constexpr int kScratchKeycodes = 64;
    static constexpr int64_t kScratchReuseMs = 200;
    // How much longer the wait gets for each millisecond the injector woke late from its last one,
    // and the most lateness counted.
    static constexpr int64_t kLateFactor = 4;
    static constexpr int64_t kMaxLateMs = 500;
    static constexpr int kMaxWheelClicks = 100;

    explicit X11Injector(std::unique_ptr<InjectSink> sink);
    // Releases what it holds, hands back the keys' repeat and empties the scratch keycodes.
    ~X11Injector();
    X11Injector(const X11Injector&) = delete;
    X11Injector& operator=(const X11Injector&) = delete;

    // Whole records from offset 0; a shorter tail is ignored. A long batch lets other callers in
    // between its records, and waits for a scratch keycode without holding the lock.
    void apply(ByteView records, const MonitorInfo& monitor);
    // Every key, media key, button and modifier held, in that order (modifiers last); the keys
    // repeat as the host had them again.
    void releaseAll();
    // Told, under the injector's lock, the keycodes whose repeat is off after every change.
    void noteRepeatIn(std::function<void(const std::set<uint32_t>&)> note);
    // Told, under the injector's lock, the empty keycodes it has put keysyms on, before the server
    // has a new one and after it emptied them at the end.
    void noteScratchIn(std::function<void(const std::set<uint32_t>&)> note);

    int64_t wheelSpeed();
    void setWheelSpeed(int64_t percent);  // clamped to 20..300
    void modifyWheelSpeed(const std::function<void(int64_t&)>& change);

    // What is held down (tests and fuzzing).
    bool holdsNothing();

private:
    struct Scratch {
        uint32_t code = 0;
        uint32_t syms[2] = {0, 0};  // without Shift and with it; the same on both when Shift must not matter
        int64_t usedAt = -1000000;  // last changed or pressed
        uint64_t epoch = 0;         // the ping epoch of that
        bool held = false;
    };
    using Held = std::map<uint32_t, uint32_t>;  // keysym -> keycode

    using Guard = std::unique_lock<TicketLock>;

    bool checkConnection();
    void startConnection();
    bool letOthersIn(Guard& guard);
    bool waitForKeycode(Guard& guard, int64_t readyAt);
    // The key handlers answer 0 when done, or when a scratch keycode is ready to be taken again.
    int64_t key(uint32_t vk, uint32_t scan, bool down, bool extended);
    void toggleCapsLock();
    uint32_t keycodeFor(uint32_t keysym, bool hold, int64_t& readyAt);
    int64_t reuseMs() const;
    // Notes a scratch keycode changed or pressed now, in this ping epoch.
    void stamp(Scratch& s);
    // Takes the answer to the ping awaited, or gives it up after the time it had.
    void checkPing();
    // About to wait until readyAt: pings the client first when keys went out since the last ping,
    // and answers when to wake.
    int64_t pingOr(int64_t readyAt);
    Scratch* scratchOf(uint32_t code);
    void touch(uint32_t code, std::optional<bool> held);
    Scratch* scratchFor(uint32_t keysym, int64_t& readyAt);
    void mapScratch(const std::vector<InjectSink::KeyMapping>& mappings);
    uint32_t textShiftKey();
    bool typeableOn(const Scratch& s, uint32_t keysym);
    bool typeOnScratch(uint32_t keysym);
    int64_t mapText(uint32_t keysym, ByteView records, size_t next);
    bool holding(uint32_t code) const;
    void stopRepeat(uint32_t code);
    void restoreRepeat(uint32_t code);
    std::optional<uint32_t> textCodePoint(uint16_t unit);
    // `records` from `next` on are looked at for more characters to put on keycodes at once.
    int64_t typeText(uint32_t codePoint, ByteView records, size_t next);
    bool typeOnHostKey(uint32_t keysym);
    std::optional<X11Displays::Info> displayFor(const MonitorInfo& monitor);
    const std::vector<X11Displays::Info>& monitors();
    void moveTo(int64_t x, int64_t y, const MonitorInfo& monitor);
    void moveBy(int64_t dx, int64_t dy);
    std::pair<double, double> clampToDisplays(std::pair<double, double> p);
    void postMove(std::pair<double, double> target);
    void button(uint32_t number, bool down);
    void wheel(int64_t amount, bool vertical);
    void releaseAllLocked();

    TicketLock lock_;
    std::unique_ptr<InjectSink> sink_;
    int64_t wheelSpeedPct_ = 100;
    int64_t wheelScaleRestV_ = 0, wheelScaleRestH_ = 0;
    Held heldKeys_, heldModifiers_, heldMedia_;
    std::set<uint32_t> heldButtons_;  // record numbers 0..4
    bool capsOn_ = false;
    uint16_t pendingHigh_ = 0;
    bool lastWasCr_ = false;  // a line feed right after a carriage return ends the same line
    std::set<uint32_t> repeatStopped_;  // held keycodes whose repeat the host had on
    std::function<void(const std::set<uint32_t>&)> noteRepeat_;  // told every change of the set
    std::function<void(const std::set<uint32_t>&)> noteScratch_;
    std::set<uint32_t> scratchNoted_;
    std::optional<InjectSink::Levels> levels_;  // read once per run of text
    std::optional<std::pair<double, double>> lastPosted_;
    int64_t lastPostedAt_ = -1000000;
    int64_t wheelResidual_ = 0, hwheelResidual_ = 0;
    int64_t wheelPixels_ = 0, hwheelPixels_ = 0;  // pixels not yet a whole click
    bool trusted_ = false;
    int64_t trustedAt_ = -1000000;
    bool warned_ = false;
    std::vector<X11Displays::Info> monitors_;
    int64_t monitorsAt_ = -1000000;
    std::vector<Scratch> scratch_;
    int64_t mappedAt_ = -1000000;  // the last change of a scratch keycode
    int64_t lateMs_ = 0;           // how late the last waits woke, halved at each wait on time
    // Keys and changes belong to the ping epoch they were made in; a ping ends an epoch, and its
    // answer says the client handled everything of that epoch and before.
    uint64_t epoch_ = 1;
    bool pressedInEpoch_ = false;
    uint64_t handled_ = 0;
    uint64_t mapEpoch_ = 0;   // of the last change
    uint64_t pingToken_ = 0;  // the ping awaited (it ended epoch_ - 1), 0 for none
    int64_t pingedAt_ = 0;
};

}  // namespace qxvell
