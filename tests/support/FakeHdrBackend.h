#pragma once
// Displays with HDR kept in memory: which support it, which have it on, and every switch made.
#include <map>
#include <mutex>
#include <utility>
#include <vector>

#include "QXVell/capture/HdrSwitch.h"

namespace qxvell::test {

class FakeHdrBackend : public HdrBackend {
public:
    struct Display {
        bool supports = false;
        bool enabled = false;
        bool refuses = false;  // switches fail
    };

    void add(uint32_t id, Display display) {
        std::lock_guard<std::mutex> guard(lock_);
        displays_[id] = display;
    }
    bool enabled(uint32_t id) {
        std::lock_guard<std::mutex> guard(lock_);
        return displays_[id].enabled;
    }
    // (display, on) of every switch made, in order.
    std::vector<std::pair<uint32_t, bool>> switches() {
        std::lock_guard<std::mutex> guard(lock_);
        return switches_;
    }

    bool supports(uint32_t id) override {
        std::lock_guard<std::mutex> guard(lock_);
        return displays_.count(id) && displays_[id].supports;
    }
    bool isEnabled(uint32_t id) override {
        std::lock_guard<std::mutex> guard(lock_);
        return displays_.count(id) && displays_[id].enabled;
    }
    bool set(uint32_t id, bool on) override {
        std::lock_guard<std::mutex> guard(lock_);
        if (!displays_.count(id) || displays_[id].refuses) return false;
        displays_[id].enabled = on;
        switches_.emplace_back(id, on);
        return true;
    }

private:
    std::mutex lock_;
    std::map<uint32_t, Display> displays_;
    std::vector<std::pair<uint32_t, bool>> switches_;
};

}  // namespace qxvell::test
