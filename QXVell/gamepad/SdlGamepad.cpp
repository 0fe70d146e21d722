#include "QXVell/gamepad/SdlGamepad.h"

#include <algorithm>
#include <utility>

#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/LogText.h"
#include "QXVellCore/viewer/PadWire.h"

namespace qxvell {

namespace {

// SDL's buttons as the pad wire's bits; the paddles and the misc button have none.
constexpr std::pair<SdlSeam::Button, uint16_t> kButtonBits[] = {
    {SdlSeam::buttonDpadUp, PadWire::dpadUp},
    {SdlSeam::buttonDpadDown, PadWire::dpadDown},
    {SdlSeam::buttonDpadLeft, PadWire::dpadLeft},
    {SdlSeam::buttonDpadRight, PadWire::dpadRight},
    {SdlSeam::buttonStart, PadWire::menu},
    {SdlSeam::buttonBack, PadWire::options},
    {SdlSeam::buttonLeftStick, PadWire::leftThumb},
    {SdlSeam::buttonRightStick, PadWire::rightThumb},
    {SdlSeam::buttonLeftShoulder, PadWire::leftShoulder},
    {SdlSeam::buttonRightShoulder, PadWire::rightShoulder},
    {SdlSeam::buttonGuide, PadWire::home},
    {SdlSeam::buttonTouchpad, PadWire::touchpad},
    {SdlSeam::buttonA, PadWire::buttonA},
    {SdlSeam::buttonB, PadWire::buttonB},
    {SdlSeam::buttonX, PadWire::buttonX},
    {SdlSeam::buttonY, PadWire::buttonY},
};

constexpr int64_t kDeadZone = 1000;

// SDL counts a stick's y downwards; the readings count it upwards, as the hosts do.
int64_t stick(int16_t value, bool y) { return PadWire::axisValue(kDeadZone, float((y ? -value : value) / 32767.0)); }

const std::string& shown(const std::string& name) {
    static const std::string fallback = "手柄";
    return name.empty() ? fallback : name;
}

}  // namespace

std::shared_ptr<SdlGamepad> SdlGamepad::create() { return create(SdlSeam::real(), Options{}); }

std::shared_ptr<SdlGamepad> SdlGamepad::create(std::unique_ptr<SdlSeam> sdl, Options options) {
    return std::make_shared<SdlGamepad>(std::move(sdl), std::move(options));
}

SdlGamepad::SdlGamepad(std::unique_ptr<SdlSeam> sdl, Options options)
    : sdl_(std::move(sdl)),
      clock_(options.clock ? std::move(options.clock) : std::function<int64_t()>([] { return Clock::ms(); })),
      pumpItself_(options.pumpItself) {
    queue_.async([this] {
        start();
        if (pumpItself_) loop();
    });
}

SdlGamepad::~SdlGamepad() {
    // Queued rather than waited for: the queue's end runs it (and nothing when its thread never ran).
    queue_.async([this] { stop(); });
}

std::string SdlGamepad::cleanName(std::string_view name) {
    std::string text = Log::printable(name);
    size_t characters = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        if ((uint8_t(text[i]) & 0xC0) == 0x80) continue;
        if (characters++ == kNameLimit) {
            text.resize(i);
            break;
        }
    }
    return text;
}

PadReading SdlGamepad::readingOf(int64_t id, const std::string& name, bool ps, const SdlSeam::State& state) {
    PadReading r;
    r.id = id;
    r.name = name;
    r.ps = ps;
    for (const auto& [button, bit] : kButtonBits)
        if (state.buttons & (1u << button)) r.buttons |= bit;
    r.lx = stick(state.axes[SdlSeam::axisLeftX], false);
    r.ly = stick(state.axes[SdlSeam::axisLeftY], true);
    r.rx = stick(state.axes[SdlSeam::axisRightX], false);
    r.ry = stick(state.axes[SdlSeam::axisRightY], true);
    r.lt = PadWire::triggerValue(float(state.axes[SdlSeam::axisTriggerLeft] / 32767.0));
    r.rt = PadWire::triggerValue(float(state.axes[SdlSeam::axisTriggerRight] / 32767.0));
    return r;
}

// ---- any thread

std::vector<PadReading> SdlGamepad::readings() {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<PadReading> out;
    out.reserve(entries_.size());
    for (const Entry& e : entries_) out.push_back(e.reading);
    return out;
}

bool SdlGamepad::active() { return active_.get(); }

void SdlGamepad::setActive(bool active) { active_.set(active); }

void SdlGamepad::rumble(int64_t id, int64_t large, int64_t small) {
    queue_.async([this, id, large, small] { applyRumble(id, large, small, clock_()); });
}

void SdlGamepad::setLight(int64_t id, int64_t red, int64_t green, int64_t blue) {
    queue_.async([this, id, red, green, blue] {
        Entry* entry = started_ ? entryWithId(id) : nullptr;
        if (!entry || !entry->led) return;
        auto byte = [](int64_t v) { return uint8_t(std::clamp<int64_t>(v, 0, 255)); };
        sdl_->setLED(entry->instance, byte(red), byte(green), byte(blue));
    });
}

int64_t SdlGamepad::pump(int64_t now) {
    int64_t next = kIdlePumpMs;
    queue_.sync([&] { next = turn(now); });
    return next;
}

// ---- the queue

void SdlGamepad::start() {
    started_ = sdl_->start();
    if (!started_) Log::write("[手柄] 没有手柄可读");
}

void SdlGamepad::stop() {
    if (!started_) return;
    // Closing a controller ends its rumble.
    {
        std::lock_guard<std::mutex> guard(lock_);
        entries_.clear();
    }
    sdl_->stop();
    started_ = false;
}

void SdlGamepad::loop() {
    const int64_t next = turn(clock_());
    if (started_) queue_.asyncAfter(next, [this] { loop(); });
}

int64_t SdlGamepad::turn(int64_t now) {
    if (!started_) return kIdlePumpMs;
    while (auto event = sdl_->poll()) handle(*event);
    for (Entry& e : entries_)
        if (e.levels != Levels{} && now - e.rumbledAt >= kRumbleAgainMs) issueRumble(e, now);
    return entries_.empty() ? kIdlePumpMs : kBusyPumpMs;
}

void SdlGamepad::handle(const SdlSeam::Event& event) {
    using Kind = SdlSeam::Event::Kind;
    switch (event.kind) {
    case Kind::added:
        adopt(event.which);
        return;
    case Kind::removed:
        remove(event.which);
        return;
    case Kind::axis:
    case Kind::button: {
        Entry* entry = entryWith(event.which);
        if (!entry) return;
        SdlSeam::State state = entry->state;
        if (event.kind == Kind::axis) {
            if (event.part < 0 || event.part >= SdlSeam::axisCount) return;
            state.axes[size_t(event.part)] = int16_t(std::clamp<int32_t>(event.value, -32768, 32767));
        } else {
            if (event.part < 0 || event.part >= SdlSeam::buttonCount) return;
            const uint32_t bit = 1u << event.part;
            state.buttons = event.value ? state.buttons | bit : state.buttons & ~bit;
        }
        PadReading reading = readingOf(entry->id, entry->name, entry->ps, state);
        std::lock_guard<std::mutex> guard(lock_);
        entry->state = state;
        entry->reading = std::move(reading);
        return;
    }
    case Kind::other:
        return;
    }
}

void SdlGamepad::adopt(int32_t deviceIndex) {
    const int32_t instance = sdl_->instanceAt(deviceIndex);
    if (instance < 0 || entryWith(instance)) return;
    auto controller = sdl_->open(deviceIndex);
    if (!controller || controller->instance < 0 || entryWith(controller->instance)) return;
    Entry entry;
    entry.name = cleanName(controller->name);
    entry.ps = controller->ps;
    entry.instance = controller->instance;
    entry.canRumble = controller->rumble;
    entry.led = controller->led;
    entry.state = controller->state;
    {
        std::lock_guard<std::mutex> guard(lock_);
        entry.id = nextId_++;
        entry.reading = readingOf(entry.id, entry.name, entry.ps, entry.state);
        entries_.push_back(entry);
    }
    Log::write("[手柄] 接上了 " + shown(entry.name) + "（" + (entry.ps ? "PS" : "Xbox") + "）");
}

void SdlGamepad::remove(int32_t instance) {
    auto at = std::find_if(entries_.begin(), entries_.end(), [&](const Entry& e) { return e.instance == instance; });
    if (at == entries_.end()) return;
    Entry entry;
    {
        std::lock_guard<std::mutex> guard(lock_);
        entry = std::move(*at);
        entries_.erase(at);
    }
    // A device that is gone usually cannot take this; one that stays (remapped) must not go on.
    if (entry.levels != Levels{}) sdl_->rumble(entry.instance, 0, 0, 0);
    sdl_->close(entry.instance);
    Log::write("[手柄] 拔掉了 " + shown(entry.name));
}

SdlGamepad::Entry* SdlGamepad::entryWith(int32_t instance) {
    for (Entry& e : entries_)
        if (e.instance == instance) return &e;
    return nullptr;
}

SdlGamepad::Entry* SdlGamepad::entryWithId(int64_t id) {
    for (Entry& e : entries_)
        if (e.id == id) return &e;
    return nullptr;
}

void SdlGamepad::applyRumble(int64_t id, int64_t large, int64_t small, int64_t now) {
    Entry* entry = started_ ? entryWithId(id) : nullptr;
    if (!entry) return;
    const Levels wanted{std::clamp<int64_t>(large, 0, 255), std::clamp<int64_t>(small, 0, 255)};
    if (!entry->motors) {
        if (wanted == Levels{}) return;
        entry->motors = entry->canRumble;
        if (!entry->canRumble) Log::write("[手柄] " + shown(entry->name) + " 没有马达");
    }
    if (!*entry->motors || wanted == entry->levels) return;
    entry->levels = wanted;
    issueRumble(*entry, now);
}

void SdlGamepad::issueRumble(Entry& entry, int64_t now) {
    // SDL takes 16-bit strengths: 255 becomes 65535. The low-frequency motor is the large one.
    auto error = sdl_->rumble(entry.instance, uint16_t(entry.levels.large * 257), uint16_t(entry.levels.small * 257),
                              uint32_t(kRumbleMs));
    entry.rumbledAt = now;
    if (!error) return;
    // Level 0, so the next request that is not (0, 0) tries again.
    entry.levels = Levels{};
    Log::write("[手柄] 震不了：" + *error);
}

}  // namespace qxvell
