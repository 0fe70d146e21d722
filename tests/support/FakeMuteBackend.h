#pragma once
// Outputs kept in memory for the local mute: each has a name, a unique id, its mute switches
// (settable or not) and their states. Calls are counted; a switch can be made to refuse writes.
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "QXVell/audio/PulseLocalMute.h"

namespace qxvell::test {

class FakeMuteBackend : public MuteBackend {
public:
    struct Output {
        std::string name;
        std::string uid;
        std::map<uint32_t, bool> switches;  // element → muted; only settable switches are listed
        bool refuses = false;               // writes fail
    };

    // What the test reads and changes; hold it through `with`.
    struct State {
        bool answers = true;
        uint32_t defaultOutput = 0;
        std::map<uint32_t, Output> outputs;
        int writes = 0;
    };

    template <typename Body>
    auto with(Body&& body) {
        std::lock_guard<std::mutex> guard(lock_);
        return body(state_);
    }
    void setMuted(uint32_t device, bool on) {
        with([&](State& s) {
            for (auto& [element, muted] : s.outputs[device].switches) muted = on;
        });
    }
    // Every switch of the device muted; none when it has no switch.
    std::optional<bool> allMuted(uint32_t device) {
        return with([&](State& s) -> std::optional<bool> {
            auto it = s.outputs.find(device);
            if (it == s.outputs.end() || it->second.switches.empty()) return std::nullopt;
            for (const auto& [element, muted] : it->second.switches)
                if (!muted) return false;
            return true;
        });
    }

    bool answers() override {
        return with([](State& s) { return s.answers; });
    }
    uint32_t defaultOutput() override {
        return with([](State& s) { return s.answers ? s.defaultOutput : 0u; });
    }
    std::vector<uint32_t> muteElements(uint32_t device) override {
        return with([&](State& s) {
            std::vector<uint32_t> out;
            auto it = s.outputs.find(device);
            if (!s.answers || it == s.outputs.end()) return out;
            // The main switch alone when there is one.
            if (it->second.switches.count(0)) return std::vector<uint32_t>{0};
            for (const uint32_t e : {1u, 2u})
                if (it->second.switches.count(e)) out.push_back(e);
            return out;
        });
    }
    std::optional<bool> muted(uint32_t device, uint32_t element) override {
        return with([&](State& s) -> std::optional<bool> {
            auto it = s.outputs.find(device);
            if (!s.answers || it == s.outputs.end() || !it->second.switches.count(element)) return std::nullopt;
            return it->second.switches[element];
        });
    }
    bool setMuted(uint32_t device, uint32_t element, bool on) override {
        return with([&](State& s) {
            auto it = s.outputs.find(device);
            if (!s.answers || it == s.outputs.end() || it->second.refuses || !it->second.switches.count(element)) return false;
            it->second.switches[element] = on;
            ++s.writes;
            return true;
        });
    }
    std::string name(uint32_t device) override {
        return with([&](State& s) { return s.answers && s.outputs.count(device) ? s.outputs[device].name : ""; });
    }
    std::string uid(uint32_t device) override {
        return with([&](State& s) { return s.answers && s.outputs.count(device) ? s.outputs[device].uid : ""; });
    }
    std::vector<uint32_t> allDevices() override {
        return with([](State& s) {
            std::vector<uint32_t> out;
            if (!s.answers) return out;
            for (const auto& [device, output] : s.outputs) out.push_back(device);
            return out;
        });
    }

private:
    std::mutex lock_;
    State state_;
};

}  // namespace qxvell::test
