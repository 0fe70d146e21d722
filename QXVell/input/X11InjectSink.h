#pragma once
// The injector's way to an X server: its own connection, input posted through XTEST, Caps Lock
// through XKB, and the keyboard map read again whenever the server says it changed.
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include "QXVell/input/InjectSink.h"

namespace qxvell {

class X11Connection;

class X11InjectSink : public InjectSink {
public:
    // An empty name means $DISPLAY. Nothing is opened before the first connect.
    explicit X11InjectSink(std::string displayName);
    ~X11InjectSink() override;

    Link connect() override;
    bool lost() const override;
    bool refreshKeymap() override;
    uint32_t keycodeOf(uint32_t keysym) override;
    uint32_t keysymAt(uint32_t keycode) override;
    std::optional<TypedKey> typedKey(uint32_t keysym) override;
    std::vector<uint32_t> emptyKeycodes() override;
    void mapKeycodes(const std::vector<KeyMapping>& mappings) override;
    bool caseless(uint32_t keysym) override;
    void key(uint32_t keycode, bool down) override;
    void button(uint32_t button, bool down) override;
    void motion(int64_t x, int64_t y) override;
    std::optional<std::pair<double, double>> pointer() override;
    bool capsLock() override;
    void setCapsLock(bool on) override;
    Levels levels() override;
    bool keyRepeats(uint32_t keycode) override;
    void setKeyRepeat(uint32_t keycode, bool on) override;
    std::vector<X11Displays::Info> monitors() override;
    void flush() override;
    int64_t now() override;
    void sleepUntil(int64_t ms) override;
    uint64_t ping() override;
    bool answered(uint64_t token) override;
    void sleepUntilAnswer(int64_t ms, uint64_t token) override;

private:
    bool live() const;
    void readKeymap();
    void index();
    // The top-level window of the client that takes the keys, when it takes part in pings.
    unsigned long pingWindow();
    bool takesPings(unsigned long window);
    // Under pongMu_: reads the answers that came.
    void takeAnswers();
    void listen(bool on);

    const std::string displayName_;
    std::unique_ptr<X11Connection> conn_;
    uint32_t minCode_ = 0, maxCode_ = 0, perCode_ = 0;
    std::vector<uint32_t> map_;  // (keycode - minCode_) * perCode_ + level
    std::unordered_map<uint32_t, uint32_t> byKeysym_;
    std::unordered_map<uint32_t, TypedKey> typed_;  // keysyms on the first two levels of host keys
    std::set<uint32_t> ours_;  // keycodes this sink put a keysym on; not the host's keys

    // Answers to pings come to the root window, read on a connection of their own: a wait for one
    // takes no lock the injector holds.
    std::mutex pongMu_;
    std::unique_ptr<X11Connection> pongs_;
    unsigned long wmProtocols_ = 0, netWmPing_ = 0;
    struct Ping {
        unsigned long window = 0;
        uint64_t token = 0;
        int64_t at = 0;
    };
    Ping lastPing_;              // under pongMu_
    uint64_t answeredToken_ = 0;  // under pongMu_
    bool listening_ = false;      // under pongMu_
    uint64_t nextToken_ = 0;
    std::set<unsigned long> silent_;  // windows that left a ping unanswered
};

}  // namespace qxvell
