#include "QXVellCore/agent/VellMask.h"

#include <cmath>

#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/agent/MaskMath.h"
#include "QXVellCore/host/AgentPlatform.h"
#include "QXVellCore/host/HostPlatform.h"
#include "QXVellCore/host/VellHost.h"

namespace qxvell {

namespace {

size_t characterCount(const std::string& text) {
    size_t n = 0;
    for (char c : text) n += (uint8_t(c) & 0xC0) != 0x80;
    return n;
}

bool isMain(const std::string& window) { return window.empty() || window == "main"; }

// Rounded half away from zero to two decimals, as the diagnostics page shows coordinates.
double twoPlaces(double v) { return std::round(v * 100) / 100; }

JSON::Value itemsJson(const std::vector<MaskItem>& list) {
    JSON::Value out = JSON::Value::array();
    for (const auto& item : list) {
        out.push(JSON::Value::object({{"id", item.id},
                                      {"x", twoPlaces(item.rect.x)},
                                      {"y", twoPlaces(item.rect.y)},
                                      {"w", twoPlaces(item.rect.w)},
                                      {"h", twoPlaces(item.rect.h)}}));
    }
    return out;
}

JSON::Value cornersJson(const std::vector<MaskRect>& list) {
    JSON::Value out = JSON::Value::array();
    for (const auto& r : list) {
        out.push(JSON::Value::array({twoPlaces(r.x), twoPlaces(r.y), twoPlaces(r.maxX()), twoPlaces(r.maxY())}));
    }
    return out;
}

JSON::Value placementJson(const MaskPlacement& p) {
    return JSON::Value::object(
        {{"x", twoPlaces(p.originX)}, {"y", twoPlaces(p.originY)}, {"scale", p.scale}, {"visible", p.visible}});
}

std::vector<MaskRect> rectsOf(const std::vector<MaskItem>& list, const std::string& id) {
    std::vector<MaskRect> out;
    for (const auto& item : list) {
        if (item.id == id) out.push_back(item.rect);
    }
    return out;
}

}  // namespace

VellMask::VellMask(VellHost& host) : host_(host) { host_.journal().add("VellMask.init"); }

VellMask::Report VellMask::parseReport(const JSON::Value& body) {
    Report report;
    const double dpr = JSON::double_(body, "dpr", 1);
    report.dpr = dpr >= kDprMin && dpr <= kDprMax ? dpr : 1;
    for (const auto& entry : JSON::array(body, "rects").elements()) {
        if (!entry.isObject()) continue;
        if (report.rects.size() >= kMaxRects) break;
        std::string id = JSON::string(entry, "id", "");
        if (id.empty() || characterCount(id) > kMaxIdCharacters) continue;
        const double x = JSON::double_(entry, "x", 0), y = JSON::double_(entry, "y", 0);
        const double w = JSON::double_(entry, "w", 0), h = JSON::double_(entry, "h", 0);
        if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(w) || !std::isfinite(h)) continue;
        // Parts above or left of the page cannot be on the screen; the rest is kept as reported.
        const double left = x >= 0 ? x : 0, top = y >= 0 ? y : 0;
        const double width = w + x - left, height = h + y - top;
        if (!(width >= 1) || !(height >= 1)) continue;
        report.rects.push_back({std::move(id), {left, top, width, height}});
    }
    return report;
}

bool VellMask::supported() {
    const auto& config = host_.config();
    return config.webUI && !config.loginWindow && host_.platform()->supportsMask() &&
           host_.agentPlatform()->supportsMask() && host_.agentPlatform()->supportsControl();
}

JSON::Value VellMask::setRects(const JSON::Value& body, const std::string& window) {
    host_.journal().add(journalEntry("VellMask.setRects", body, window));
    Report report = parseReport(body);
    const size_t kept = report.rects.size();
    {
        std::lock_guard<std::mutex> guard(lock);
        reportedFlag = true;
        if (isMain(window)) {
            dpr = report.dpr;
            items = std::move(report.rects);
        } else if (report.rects.empty()) {
            others.erase(window);
        } else {
            others[window] = std::move(report.rects);
        }
    }
    // The first question about a window starts the platform's tracking of it; the answer waits
    // for the evaluations.
    if (kept > 0 && supported()) {
        if (isMain(window)) {
            (void)host_.platform()->maskPlacement();
        } else {
            (void)host_.platform()->windowMaskPlacement(window);
        }
    }
    return JSON::Value::object({{"success", true}, {"rects", int64_t(kept)}});
}

void VellMask::clearWindow(const std::string& window) {
    std::lock_guard<std::mutex> guard(lock);
    others.erase(window);
}

bool VellMask::reported() {
    std::lock_guard<std::mutex> guard(lock);
    return reportedFlag;
}

bool VellMask::active() { return supported() && reported(); }

std::pair<std::vector<MaskRect>, VellMask::WindowRects> VellMask::rectsWithId(const std::string& id) {
    std::lock_guard<std::mutex> guard(lock);
    WindowRects windows;
    for (const auto& [name, list] : others) {
        auto rects = rectsOf(list, id);
        if (!rects.empty()) windows.emplace_back(name, std::move(rects));
    }
    return {rectsOf(items, id), std::move(windows)};
}

std::vector<MaskRect> VellMask::screenRects(const std::string& id) {
    if (id.empty() || !supported()) return {};
    const auto [main, windows] = rectsWithId(id);
    auto& platform = *host_.platform();
    std::vector<MaskRect> out;
    if (!main.empty()) out = MaskMath::place(main, platform.maskPlacement());
    for (const auto& [name, rects] : windows) {
        const auto placed = MaskMath::place(rects, platform.windowMaskPlacement(name));
        out.insert(out.end(), placed.begin(), placed.end());
    }
    return out;
}

std::vector<MaskRect> VellMask::displayRects(const std::string& id, const MonitorInfo& monitor) {
    const auto rects = screenRects(id);
    if (rects.empty()) return {};
    const auto bounds = host_.agentPlatform()->displayBounds(monitor);
    if (!bounds) return {};
    return MaskMath::normalized(rects, bounds->x, bounds->y, bounds->w, bounds->h);
}

JSON::Value VellMask::status(const std::string& peer) {
    host_.journal().add(journalEntry("VellMask.status", peer));
    double shownDpr = 1;
    std::vector<MaskItem> main;
    std::map<std::string, std::vector<MaskItem>> windows;
    bool flag = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        shownDpr = dpr;
        main = items;
        windows = others;
        flag = reportedFlag;
    }
    const bool isSupported = supported();
    auto& platform = *host_.platform();
    JSON::Value doc = JSON::Value::object({{"reported", flag},
                                           {"supported", isSupported},
                                           {"viewingOk", isSupported && flag},
                                           {"main", JSON::Value::object({{"dpr", shownDpr}, {"rects", itemsJson(main)}})}});
    if (const auto placement = platform.maskPlacement()) {
        JSON::Value window = placementJson(*placement);
        window.set("covers", cornersJson(placement->covers));
        doc.set("window", window);
    }
    JSON::Value screens = JSON::Value::array();
    for (const auto& [name, list] : windows) {
        JSON::Value entry = JSON::Value::object({{"win", name}, {"rects", itemsJson(list)}});
        if (const auto placement = platform.windowMaskPlacement(name)) entry.set("window", placementJson(*placement));
        screens.push(entry);
    }
    doc.set("screens", screens);
    if (!peer.empty()) doc.set("screen", cornersJson(screenRects(peer)));
    doc.set("streams", host_.agent()->maskStatus());
    return doc;
}

}  // namespace qxvell
