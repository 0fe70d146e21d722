#pragma once
// The tests' fake desktop platform with a tap on the main window's events: the benchmarks see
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
    using Tap = std::function<bool(const std::string& name, const JSON::Value& payload)>;

    void setTap(Tap tap) {
        std::lock_guard<std::mutex> guard(tapLock_);
        tap_ = std::move(tap);
    }
    void emit(const std::string& name, const JSON::Value& payload) override {
        Tap tap;
        {
            std::lock_guard<std::mutex> guard(tapLock_);
            tap = tap_;
        }
        if (tap && tap(name, payload)) return;
        FakeHostPlatform::emit(name, payload);
    }

private:
    std::mutex tapLock_;
    Tap tap_;
};

}  // namespace qxvell::bench
