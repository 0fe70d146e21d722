#pragma once
// The tests' fake desktop platform with a tap on the events of every window: the benchmarks see
// each event as it is emitted, and the events they take are not kept (a long stream of terminal
// output would otherwise pile up in memory).
#include <functional>
#include <mutex>
#include <string>

#include "support/FakeHostPlatform.h"

namespace qxvell::bench {

class TappedPlatform : public test::FakeHostPlatform {
public:
    // Answers true for an event it took.
    using Tap = std::function<bool(const std::string& window, const std::string& name, const JSON::Value& payload)>;

    void setTap(Tap tap) {
        std::lock_guard<std::mutex> guard(tapLock_);
        tap_ = std::move(tap);
    }
    void emit(const std::string& name, const JSON::Value& payload) override {
        if (!tapped("main", name, payload)) FakeHostPlatform::emit(name, payload);
    }
    void emitToWindow(const std::string& window, const std::string& name, const JSON::Value& payload) override {
        if (!tapped(window, name, payload)) FakeHostPlatform::emitToWindow(window, name, payload);
    }

private:
    bool tapped(const std::string& window, const std::string& name, const JSON::Value& payload) {
        Tap tap;
        {
            std::lock_guard<std::mutex> guard(tapLock_);
            tap = tap_;
        }
        return tap && tap(window, name, payload);
    }

    std::mutex tapLock_;
    Tap tap_;
};

}  // namespace qxvell::bench
