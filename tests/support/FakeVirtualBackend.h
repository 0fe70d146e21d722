#pragma once
// A virtual-display backend without an X server: a framebuffer with a maximum, named monitors in
// it, and switches for the server's refusals, shared with the test that drives the manager.
#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "QXVell/capture/X11VirtualDisplay.h"

namespace qxvell::test {

class FakeVirtualBackend : public X11VirtualDisplay::Backend {
public:
    struct Monitor {
        int64_t x = 0, y = 0, w = 0, h = 0;
    };
    struct World {
        std::mutex lock;
        bool supported = true, physical = true;
        bool refuse = false, noId = false;
        int64_t screenW = 3840, screenH = 1080, maxW = 8192, maxH = 8192;
        std::map<std::string, Monitor> monitors;  // the real ones and ours
        int places = 0, removes = 0;
        std::function<void()> changed;
    };

    explicit FakeVirtualBackend(std::shared_ptr<World> world) : world_(std::move(world)) {}

    template <typename F>
    auto locked(F f) {
        std::lock_guard<std::mutex> guard(world_->lock);
        return f(*world_);
    }

    // A change report as the server's notifications would give it.
    static void fire(World& w) {
        std::function<void()> changed;
        {
            std::lock_guard<std::mutex> guard(w.lock);
            changed = w.changed;
        }
        if (changed) changed();
    }

    bool supported() override { return locked([](World& w) { return w.supported; }); }
    bool physicalDisplay() override { return locked([](World& w) { return w.physical; }); }
    bool usableDisplay() override {
        return locked([](World& w) {
            for (const auto& [name, m] : w.monitors)
                if (m.w >= 64 && m.h >= 64) return true;
            return false;
        });
    }
    Placed place(const std::string& name, int64_t width, int64_t height) override {
        return locked([&](World& w) -> Placed {
            ++w.places;
            if (w.noId) return {Outcome::noId, 0};
            int64_t x = 0;
            for (const auto& [other, m] : w.monitors)
                if (other != name) x = std::max(x, m.x + m.w);
            if (x + width > w.maxW || height > w.maxH) return {Outcome::tooLarge, 0};
            if (w.refuse) return {Outcome::refused, 0};
            w.screenW = std::max(w.screenW, x + width);
            w.screenH = std::max(w.screenH, height);
            w.monitors[name] = {x, 0, width, height};
            return {Outcome::placed, static_cast<uint32_t>(std::hash<std::string>()(name) | 1)};
        });
    }
    std::optional<std::pair<int64_t, int64_t>> size(const std::string& name) override {
        return locked([&](World& w) -> std::optional<std::pair<int64_t, int64_t>> {
            auto it = w.monitors.find(name);
            if (it == w.monitors.end()) return std::nullopt;
            return std::make_pair(it->second.w, it->second.h);
        });
    }
    void remove(const std::string& name) override {
        locked([&](World& w) {
            ++w.removes;
            return w.monitors.erase(name);
        });
    }
    void watch(std::function<void()> changed) override {
        locked([&](World& w) {
            w.changed = std::move(changed);
            return 0;
        });
    }

private:
    std::shared_ptr<World> world_;
};

}  // namespace qxvell::test
