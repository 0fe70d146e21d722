// The gamepad source fed random SDL-shaped event sequences (controllers added and removed, axes
// and buttons, with any ids and values) and random rumble and light requests, against a stand-in
// for SDL: its controller table, the readings it builds and its rumble bookkeeping.
#include <atomic>
#include <cstdlib>
#include <deque>
#include <map>
#include <mutex>
#include <set>

#include "QXVell/gamepad/SdlGamepad.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/LogText.h"

using namespace qxvell;

namespace {

struct Input {
    const uint8_t* data;
    size_t size;
    size_t at = 0;
    bool more() const { return at < size; }
    uint8_t byte() { return at < size ? data[at++] : 0; }
    int32_t i32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) v = v << 8 | byte();
        return int32_t(v);
    }
    std::string text() {
        const size_t n = std::min<size_t>(byte() * 2, size - std::min(at, size));
        std::string out(reinterpret_cast<const char*>(data + at), n);
        at += n;
        return out;
    }
};

// SDL as the input scripts it. The source calls it on its queue; the driver fills it in between.
class ScriptedSdl : public SdlSeam {
public:
    std::mutex mu;
    std::deque<Event> pending;
    std::map<int32_t, Controller> devices;  // by device index
    std::set<int32_t> opened;
    bool failRumble = false;
    int64_t rumbleOfUnopened = 0;

    bool start() override { return true; }
    void stop() override {
        std::lock_guard<std::mutex> guard(mu);
        opened.clear();
    }
    std::optional<Event> poll() override {
        std::lock_guard<std::mutex> guard(mu);
        if (pending.empty()) return std::nullopt;
        Event e = pending.front();
        pending.pop_front();
        return e;
    }
    int32_t instanceAt(int32_t index) override {
        std::lock_guard<std::mutex> guard(mu);
        auto at = devices.find(index);
        return at == devices.end() ? -1 : at->second.instance;
    }
    std::optional<Controller> open(int32_t index) override {
        std::lock_guard<std::mutex> guard(mu);
        auto at = devices.find(index);
        if (at == devices.end()) return std::nullopt;
        opened.insert(at->second.instance);
        return at->second;
    }
    void close(int32_t instance) override {
        std::lock_guard<std::mutex> guard(mu);
        opened.erase(instance);
    }
    std::optional<std::string> rumble(int32_t instance, uint16_t, uint16_t, uint32_t) override {
        std::lock_guard<std::mutex> guard(mu);
        if (!opened.count(instance)) ++rumbleOfUnopened;
        if (failRumble) return std::string("fuzzed \x01 failure");
        return std::nullopt;
    }
    void setLED(int32_t instance, uint8_t, uint8_t, uint8_t) override {
        std::lock_guard<std::mutex> guard(mu);
        if (!opened.count(instance)) ++rumbleOfUnopened;
    }
};

// Ids in the order the controllers came; a new one above every id before it, a gone one never back.
struct Ids {
    std::set<int64_t> now, gone;
    int64_t highest = 0;
};

void check(const std::vector<PadReading>& readings, Ids& ids) {
    int64_t last = 0;
    std::set<int64_t> present;
    for (const PadReading& r : readings) {
        if (r.id <= last || ids.gone.count(r.id)) __builtin_trap();
        last = r.id;
        if (!ids.now.count(r.id)) {
            if (r.id <= ids.highest) __builtin_trap();
            ids.highest = r.id;
        }
        present.insert(r.id);
        if (r.buttons < 0 || r.buttons > 0xFFFF) __builtin_trap();
        if (r.lt < 0 || r.lt > 255 || r.rt < 0 || r.rt > 255) __builtin_trap();
        for (int64_t axis : {r.lx, r.ly, r.rx, r.ry})
            if (axis < -32768 || axis > 32767 || (axis != 0 && std::abs(axis) < 1000)) __builtin_trap();
        if (Log::printable(r.name) != r.name || SdlGamepad::cleanName(r.name) != r.name) __builtin_trap();
    }
    for (int64_t id : ids.now)
        if (!present.count(id)) ids.gone.insert(id);
    ids.now = std::move(present);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool quiet = [] {
        Log::setPath("/dev/null");
        return true;
    }();
    (void)quiet;
    Input in{data, size};
    auto owned = std::make_unique<ScriptedSdl>();
    ScriptedSdl& sdl = *owned;
    std::atomic<int64_t> now{0};
    SdlGamepad::Options options;
    options.clock = [&now] { return now.load(); };
    options.pumpItself = false;
    auto gamepad = SdlGamepad::create(std::move(owned), options);
    int32_t nextInstance = 0;
    Ids ids;
    while (in.more()) {
        const uint8_t op = in.byte();
        switch (op % 8) {
        case 0: {  // a device appears at an index: a new controller, or one SDL announces again
            const int32_t index = in.byte() % 8;
            std::lock_guard<std::mutex> guard(sdl.mu);
            if (op & 0x80 || !sdl.devices.count(index)) {
                SdlSeam::Controller c;
                c.instance = op & 0x40 ? in.byte() % 16 : nextInstance++;
                c.name = in.text();
                c.ps = op & 0x10;
                c.rumble = op & 0x20;
                c.led = op & 0x08;
                for (auto& axis : c.state.axes) axis = int16_t(in.i32());
                c.state.buttons = uint32_t(in.i32());
                sdl.devices[index] = c;
            }
            sdl.pending.push_back({SdlSeam::Event::Kind::added, index, 0, 0});
            break;
        }
        case 1: {
            std::lock_guard<std::mutex> guard(sdl.mu);
            sdl.pending.push_back({SdlSeam::Event::Kind::removed, int32_t(in.byte() % 16), 0, 0});
            break;
        }
        case 2:
        case 3: {
            const auto kind = op % 8 == 2 ? SdlSeam::Event::Kind::axis : SdlSeam::Event::Kind::button;
            const int32_t which = in.byte() % 16;
            const int32_t part = int8_t(in.byte());
            const int32_t value = in.i32();
            std::lock_guard<std::mutex> guard(sdl.mu);
            sdl.pending.push_back({kind, which, part, value});
            break;
        }
        case 4: {
            const int64_t id = in.byte() % 8;
            const int64_t large = in.i32(), small = in.i32();
            {
                std::lock_guard<std::mutex> guard(sdl.mu);
                sdl.failRumble = op & 0x80;
            }
            gamepad->rumble(id, large, small);
            break;
        }
        case 5:
            gamepad->setLight(in.byte() % 8, in.i32(), in.i32(), in.i32());
            break;
        case 6:
            now += int64_t(in.byte()) * 64;
            [[fallthrough]];
        default: {
            const int64_t next = gamepad->pump(now);
            const auto readings = gamepad->readings();
            check(readings, ids);
            if (next != (readings.empty() ? SdlGamepad::kIdlePumpMs : SdlGamepad::kBusyPumpMs)) __builtin_trap();
        }
        }
    }
    gamepad->pump(now);
    check(gamepad->readings(), ids);
    {
        std::lock_guard<std::mutex> guard(sdl.mu);
        if (sdl.rumbleOfUnopened != 0) __builtin_trap();  // rumble and light only reach open controllers
    }
    gamepad.reset();  // and with it the stand-in
    return 0;
}
