#include "QXVellCore/viewer/Pads.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/foundation/WorkerSet.h"
#include "QXVellCore/host/HostPlatform.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/host/VellHostJournal.h"
#include "QXVellCore/viewer/PadWire.h"
#include "QXVellCore/viewer/Viewer.h"

namespace qxvell {

namespace {

constexpr int64_t kFullResendMs = 5000;
// Stick noise below this many steps is not worth a record; the next full resend carries it.
constexpr int64_t kAxisStep = 192;
constexpr int64_t kBusyPassMs = 4;
constexpr int64_t kIdlePassMs = 100;
constexpr size_t kSlots = 4;

bool axisChanged(int64_t now, int64_t sent) {
    if (now == sent) return false;
    const int64_t moved = now > sent ? now - sent : sent - now;
    return now == 0 || moved >= kAxisStep;
}

int64_t byte(int64_t v) { return std::clamp<int64_t>(v, 0, 255); }

}  // namespace

Pads::Pads(VellHost& host) : source(host.platform()->padSource()), host_(host) { host_.journal().add("Pads.init"); }

void Pads::start() {
    host_.journal().add("Pads.start");
    if (!source) return;
    const bool already = running.withLock([](bool& value) { return std::exchange(value, true); });
    if (already) return;
    if (!host_.workers().start("pad-in", [this](std::stop_token stop) { runLoop(stop); })) {
        running.set(false);
        Log::write("[手柄] 开不了 pad-in 线程");
    }
}

void Pads::runLoop(const std::stop_token& stop) {
    while (running.get() && !stop.stop_requested()) {
        const bool present = tick(Clock::ms());
        if (!WorkerSet::pause(stop, present ? kBusyPassMs : kIdlePassMs)) return;
    }
}

bool Pads::tick(int64_t now) {
    if (!source) return false;
    const std::vector<PadReading> readings = source->readings();
    const bool forward = host_.settings()->bool_("padForward", true);
    const bool rumble = host_.settings()->bool_("padRumble", true);
    const bool active = forward && host_.controlsPeers() && source->active();
    // Asked before our lock is taken: the viewer's lock and ours are never held together.
    std::pair<int64_t, int64_t> counts{0, 0};
    if (active) counts = host_.viewer()->padStatus();

    Bytes records;
    std::vector<Effect> effects;
    std::optional<JSON::Value> status;
    bool present = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        if (!active) counts = {targets.ready, targets.missing};
        syncPads(readings);
        records = buildRecords(active, counts.first, counts.second, now);
        effects = collectEffects(rumble && sending);
        std::string summary;
        summary.reserve(64);
        summary += sending ? '1' : '0';
        summary += forward ? '1' : '0';
        summary += rumble ? '1' : '0';
        summary += ' ' + std::to_string(targets.ready) + ' ' + std::to_string(targets.missing);
        for (const Pad& pad : pads) {
            summary += '|' + std::to_string(pad.index) + (pad.ps ? 'p' : 'x');
            summary += pad.name;
        }
        if (summary != statusSig) {
            statusSig = std::move(summary);
            status = statusJSON(forward, rumble);
        }
        present = !pads.empty();
    }

    if (records.size() >= PadWire::recordSize) host_.viewer()->sendPadRecord(records);
    for (const Effect& e : effects) {
        if (e.kind == Effect::Kind::rumble) {
            source->rumble(e.pad, e.a, e.b);
        } else {
            source->setLight(e.pad, e.a, e.b, e.c);
        }
    }
    if (status) host_.emit("pads", *status);
    return present;
}

void Pads::syncPads(const std::vector<PadReading>& readings) {
    auto listed = [&](int64_t id) {
        return std::any_of(readings.begin(), readings.end(), [&](const PadReading& r) { return r.id == id; });
    };
    for (const Pad& pad : pads) {
        if (listed(pad.id)) continue;
        Log::write("[手柄] 拔掉了 " + pad.name);
        if (pad.sent) gone.push_back(pad.index | (pad.ps ? 8 : 0));
        wantRumble[size_t(pad.index)] = 0;
        wantLight[size_t(pad.index)] = -1;
    }
    std::erase_if(pads, [&](const Pad& pad) { return !listed(pad.id); });

    for (const PadReading& reading : readings) {
        auto known = std::find_if(pads.begin(), pads.end(), [&](const Pad& pad) { return pad.id == reading.id; });
        if (known != pads.end()) {
            known->now = reading;
            continue;
        }
        if (pads.size() >= kSlots) continue;
        int64_t slot = 0;
        while (std::any_of(pads.begin(), pads.end(), [&](const Pad& pad) { return pad.index == slot; })) ++slot;
        Pad pad;
        pad.id = reading.id;
        pad.index = slot;
        pad.name = reading.name.empty() ? "手柄" : reading.name;
        pad.ps = reading.ps;
        pad.now = reading;
        Log::write("[手柄] 接上了 " + pad.name + "（" + (pad.ps ? "PS" : "Xbox") + "，手柄号 " + std::to_string(slot) + "）");
        pads.push_back(std::move(pad));
    }
}

Bytes Pads::buildRecords(bool active, int64_t ready, int64_t missing, int64_t now) {
    Bytes out;
    if (active) {
        if (!sending) {
            sending = true;
            resendAt = now;
        }
        bool full = true;
        if (targetsKnown && ready == targets.ready) {
            const bool sameMissing = missing == targets.missing;
            targets.missing = missing;
            if (sameMissing && now < resendAt) full = false;
        } else {
            targets = {ready, missing};
            targetsKnown = true;
        }
        if (full) resendAt = now + kFullResendMs;

        for (const int64_t entry : gone) Data::append(out, PadWire::removedRecord(entry & 3, (entry & 8) != 0));
        gone.clear();

        for (Pad& pad : pads) {
            const PadReading& r = pad.now;
            const bool all = full || !pad.sent;
            if (all || r.buttons != pad.sent10.buttons || r.lt != pad.sent10.lt || r.rt != pad.sent10.rt) {
                Data::append(out, PadWire::buttonsRecord(pad.index, pad.ps, r.buttons, r.lt, r.rt, true));
                pad.sent10 = r;
            }
            const PadReading& s = pad.sent11;
            if (all || axisChanged(r.lx, s.lx) || axisChanged(r.ly, s.ly) || axisChanged(r.rx, s.rx) ||
                axisChanged(r.ry, s.ry)) {
                Data::append(out, PadWire::sticksRecord(pad.index, pad.ps, r.lx, r.ly, r.rx, r.ry));
                pad.sent11 = r;
            }
            pad.sent = true;
        }
    } else if (sending) {
        // Forwarding just stopped: whatever the hosts hold is released and centred.
        for (Pad& pad : pads) {
            if (!pad.sent) continue;
            Data::append(out, PadWire::neutralRecords(pad.index, pad.ps));
            pad.sent = false;
            wantRumble[size_t(pad.index)] = 0;
        }
        sending = false;
        gone.clear();
    }
    return out;
}

std::vector<Pads::Effect> Pads::collectEffects(bool rumbleOn) {
    std::vector<Effect> effects;
    for (Pad& pad : pads) {
        const int64_t level = rumbleOn ? wantRumble[size_t(pad.index)] : 0;
        if (level != pad.rumbleApplied) {
            pad.rumbleApplied = level;
            effects.push_back({Effect::Kind::rumble, pad.id, level & 255, (level >> 8) & 255, 0});
        }
        if (!pad.ps) continue;  // only a ps controller has a light to colour
        const int64_t colour = wantLight[size_t(pad.index)];
        if (colour >= 0 && colour != pad.lightApplied) {
            pad.lightApplied = colour;
            effects.push_back({Effect::Kind::light, pad.id, colour & 255, (colour >> 8) & 255, (colour >> 16) & 255});
        }
    }
    return effects;
}

void Pads::handleFeedback(ByteView body) {
    if (!source) return;
    const auto feedback = PadWire::parseFeedback(body);
    if (!feedback) return;
    const size_t slot = size_t(feedback->index & 3);
    std::lock_guard<std::mutex> guard(lock);
    wantRumble[slot] = byte(feedback->large) | byte(feedback->small) << 8;
    if (feedback->light && feedback->light->size() >= 3) {
        const auto& c = *feedback->light;
        wantLight[slot] = byte(c[0]) | byte(c[1]) << 8 | byte(c[2]) << 16;
    }
}

JSON::Value Pads::status() {
    const bool forward = host_.settings()->bool_("padForward", true);
    const bool rumble = host_.settings()->bool_("padRumble", true);
    std::lock_guard<std::mutex> guard(lock);
    return statusJSON(forward, rumble);
}

JSON::Value Pads::statusJSON(bool forward, bool rumble) const {
    std::vector<const Pad*> bySlot;
    bySlot.reserve(pads.size());
    for (const Pad& pad : pads) bySlot.push_back(&pad);
    std::sort(bySlot.begin(), bySlot.end(), [](const Pad* a, const Pad* b) { return a->index < b->index; });
    JSON::Value list = JSON::Value::array();
    for (const Pad* pad : bySlot) {
        list.push(JSON::Value::object({{"index", pad->index}, {"name", pad->name}, {"ps", pad->ps}}));
    }
    return JSON::Value::object(
        {{"pads", list},
         {"sending", sending},
         {"targets", JSON::Value::object({{"ready", targets.ready}, {"missing", targets.missing}})},
         {"forward", forward},
         {"rumble", rumble}});
}

}  // namespace qxvell
