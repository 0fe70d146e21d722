#include "QXVell/capture/X11Displays.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <cmath>
#include <memory>

#include "QXVell/capture/Edid.h"
#include "QXVell/capture/X11VirtualDisplay.h"

namespace qxvell::X11Displays {

namespace {

struct OutputFacts {
    std::string name;
    std::optional<std::string> edidName;
    Bytes edidIdentity;
    int64_t hz = 0;
};

Bytes edidOf(Display* d, RROutput output) {
    const Atom edid = XInternAtom(d, "EDID", True);
    if (edid == None) return {};
    unsigned char* data = nullptr;
    int format = 0;
    unsigned long items = 0, after = 0;
    Atom type = None;
    if (XRRGetOutputProperty(d, output, edid, 0, 64, False, False, AnyPropertyType, &type, &format, &items, &after,
                             &data) != Success)
        return {};
    Bytes out;
    if (data && format == 8) out.assign(data, data + items);
    if (data) XFree(data);
    return out;
}

OutputFacts outputFacts(Display* d, XRRScreenResources* res, RROutput output) {
    OutputFacts facts;
    XRROutputInfo* oi = XRRGetOutputInfo(d, res, output);
    if (!oi) return facts;
    facts.name.assign(oi->name, static_cast<size_t>(oi->nameLen));
    if (oi->crtc) {
        if (XRRCrtcInfo* ci = XRRGetCrtcInfo(d, res, oi->crtc)) {
            for (int m = 0; m < res->nmode; ++m) {
                const XRRModeInfo& mode = res->modes[m];
                if (mode.id != ci->mode) continue;
                const double total = static_cast<double>(mode.hTotal) * static_cast<double>(mode.vTotal);
                if (total > 0 && mode.dotClock > 0) facts.hz = std::llround(static_cast<double>(mode.dotClock) / total);
            }
            XRRFreeCrtcInfo(ci);
        }
    }
    XRRFreeOutputInfo(oi);
    const Bytes edid = edidOf(d, output);
    facts.edidName = Edid::monitorName(edid);
    if (auto identity = Edid::identity(edid)) facts.edidIdentity = std::move(*identity);
    return facts;
}

}  // namespace

bool builtInOutput(const std::string& output) {
    return output.rfind("eDP", 0) == 0 || output.rfind("LVDS", 0) == 0 || output.rfind("DSI", 0) == 0;
}

std::string atomName(Display* d, Atom atom) {
    std::string out;
    if (char* name = XGetAtomName(d, atom)) {
        out = name;
        XFree(name);
    }
    return out;
}

uint32_t displayNumber(const std::string& monitorName, ByteView edidIdentity) {
    // FNV-1a over the name, a separator and the identity.
    uint32_t h = 2166136261u;
    const auto mix = [&h](uint8_t b) {
        h ^= b;
        h *= 16777619u;
    };
    for (char c : monitorName) mix(static_cast<uint8_t>(c));
    mix(0);
    for (uint8_t b : edidIdentity) mix(b);
    return h == 0 ? 1 : h;
}

std::vector<Info> query(Display* d, const Own& own) {
    std::vector<Info> out;
    if (!d) return out;
    const Window root = DefaultRootWindow(d);
    int count = 0;
    XRRMonitorInfo* monitors = XRRGetMonitors(d, root, True, &count);
    if (!monitors) return out;
    XRRScreenResources* res = XRRGetScreenResourcesCurrent(d, root);

    struct Candidate {
        Info info;
        std::string outputName;
        std::optional<std::string> edid;
    };
    std::vector<Candidate> all;
    for (int i = 0; i < count; ++i) {
        const XRRMonitorInfo& m = monitors[i];
        if (m.width < 1 || m.height < 1) continue;
        Candidate c;
        c.info.x = m.x;
        c.info.y = m.y;
        c.info.w = m.width;
        c.info.h = m.height;
        c.info.primary = m.primary != 0;
        Bytes identity;
        if (res && m.noutput > 0) {
            OutputFacts facts = outputFacts(d, res, m.outputs[0]);
            c.outputName = facts.name;
            c.edid = facts.edidName;
            identity = std::move(facts.edidIdentity);
            if (facts.hz > 0) c.info.hz = facts.hz;
        }
        const std::string name = atomName(d, m.name);
        c.info.virtual_ = name.rfind(X11VirtualDisplay::kNamePrefix, 0) == 0;
        if (c.info.virtual_ && own.hz > 0) c.info.hz = own.hz;
        c.info.id = displayNumber(name, identity);
        // Two monitors of one screen never share an id, however unlikely the clash.
        for (bool clash = true; clash;) {
            clash = false;
            for (const Candidate& other : all)
                if (other.info.id == c.info.id) clash = true;
            if (clash) c.info.id = c.info.id == UINT32_MAX ? 1 : c.info.id + 1;
        }
        all.push_back(std::move(c));
    }
    if (res) XRRFreeScreenResources(res);
    XRRFreeMonitors(monitors);

    // The primary first: RandR's, else the monitor at the root's origin; our own virtual display
    // first instead on a headless machine and last on any other.
    std::vector<Candidate> ownMonitors;
    for (auto it = all.begin(); it != all.end();) {
        if (it->info.virtual_) {
            ownMonitors.push_back(std::move(*it));
            it = all.erase(it);
        } else {
            ++it;
        }
    }
    size_t first = all.size();
    for (size_t i = 0; i < all.size() && first == all.size(); ++i)
        if (all[i].info.primary) first = i;
    for (size_t i = 0; i < all.size() && first == all.size(); ++i)
        if (all[i].info.x == 0 && all[i].info.y == 0) first = i;
    std::vector<Candidate> ordered;
    if (own.headless) ordered = ownMonitors;
    if (first < all.size()) ordered.push_back(all[first]);
    for (size_t i = 0; i < all.size(); ++i)
        if (i != first) ordered.push_back(all[i]);
    if (!own.headless) ordered.insert(ordered.end(), ownMonitors.begin(), ownMonitors.end());

    for (auto& c : ordered) {
        bool mirror = false;
        for (const Info& seen : out)
            if (seen.x == c.info.x && seen.y == c.info.y && seen.w == c.info.w && seen.h == c.info.h) mirror = true;
        if (mirror) continue;
        Info info = c.info;
        info.primary = out.empty();
        if (info.virtual_) {
            info.name = "DAde 虚拟显示器";
        } else if (c.edid && !c.edid->empty()) {
            info.name = *c.edid;
        } else if (builtInOutput(c.outputName)) {
            info.name = "内建显示器";
        } else {
            info.name = "显示器 " + std::to_string(out.size() + 1);
        }
        out.push_back(std::move(info));
    }
    return out;
}

std::optional<Info> info(Display* d, uint32_t id) {
    for (Info& i : query(d))
        if (i.id == id) return std::move(i);
    return std::nullopt;
}

std::vector<MonitorInfo> list(Display* d, const Own& own) {
    std::vector<MonitorInfo> out;
    for (const Info& i : query(d, own)) {
        MonitorInfo m;
        m.index = static_cast<int64_t>(out.size());
        m.x = i.x;
        m.y = i.y;
        m.w = i.w;
        m.h = i.h;
        m.primary = i.primary;
        m.name = i.name;
        m.hz = i.hz < 1 ? 60 : i.hz;
        m.platformId = i.id;
        m.virtual_ = i.virtual_;
        m.key = (i.virtual_ ? "vdd-" : "cg-") + std::to_string(i.id);
        out.push_back(std::move(m));
    }
    if (out.empty()) out.push_back(MonitorInfo{0, 0, 0, 1920, 1080, true, "显示器 1", 60, 0, false, ""});
    return out;
}

}  // namespace qxvell::X11Displays
