#include "QXVell/diag/LinuxSystemReport.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <set>

extern "C" {
#include <libavcodec/avcodec.h>
}

#include "QXVell/capture/H264Encoder.h"
#include "QXVell/catalog/AutostartEntry.h"
#include "QXVell/capture/X11Connection.h"
#include "QXVell/capture/X11Displays.h"
#include "QXVell/capture/X11ScreenStream.h"
#include "QXVell/login/LoginPaths.h"
#include "QXVellCore/diag/Diag.h"
#include "QXVellCore/diag/SystemFacts.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/LogText.h"

#ifndef QXVELL_VERSION
#define QXVELL_VERSION ""
#endif

namespace qxvell::LinuxSystemReport {

namespace {

namespace fs = std::filesystem;

// A kernel file is a few KiB; anything larger is not what the reader expects.
constexpr size_t kReadMax = 1 << 20;
constexpr const char* kProgramName = "qxvell";
constexpr int64_t kDefaultFps = 60;

// At most kReadMax bytes of a file; empty when it cannot be read.
std::string readBounded(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::string out;
    char chunk[4096];
    while (in && out.size() < kReadMax) {
        in.read(chunk, std::streamsize(std::min(sizeof chunk, kReadMax - out.size())));
        out.append(chunk, size_t(in.gcount()));
    }
    return out;
}

std::string trimmed(std::string text) {
    const char* space = " \t\r\n";
    const size_t end = text.find_last_not_of(space);
    text.erase(end == std::string::npos ? 0 : end + 1);
    text.erase(0, std::min(text.size(), text.find_first_not_of(space)));
    return text;
}

// One short sysfs value, cleaned: empty when unreadable.
std::string sysValue(const fs::path& path) { return Log::printable(trimmed(readBounded(path))); }

// A path inside the root for an absolute system path.
fs::path under(const fs::path& root, std::string_view path) { return root / fs::path(path).relative_path(); }

JSON::Value systemFacts(const fs::path& dataDir, const fs::path& root) {
    JSON::Value system = JSON::Value::object();

    std::string release, arch;
    struct utsname names {};
    if (::uname(&names) == 0) {
        release = names.release;
        arch = SystemFacts::archWord(names.machine);
    }
    const std::string osRelease = readBounded(under(root, "/etc/os-release"));
    JSON::Value os = JSON::Value::object({{"build", Log::printable(release)}, {"arch", arch}});
    for (const auto& [key, field] : {std::pair{"name", "NAME"}, {"version", "VERSION_ID"}, {"full", "PRETTY_NAME"}}) {
        const std::string value = SystemFacts::osReleaseField(osRelease, field);
        if (!value.empty()) os.set(key, Log::printable(value));
    }
    system.set("os", os);

    const std::string model = sysValue(under(root, "/sys/class/dmi/id/product_name"));
    if (!model.empty()) system.set("model", model);

    const SystemFacts::CpuFacts cpu = SystemFacts::cpuInfo(readBounded(under(root, "/proc/cpuinfo")));
    JSON::Value cpuFacts = JSON::Value::object({{"arch", arch}});
    if (!cpu.name.empty()) cpuFacts.set("name", cpu.name);
    if (cpu.cores > 0) cpuFacts.set("cores", cpu.cores);
    if (cpu.threads > 0) cpuFacts.set("threads", cpu.threads);
    system.set("cpu", cpuFacts);

    const std::string meminfo = readBounded(under(root, "/proc/meminfo"));
    JSON::Value memory = JSON::Value::object();
    if (const auto total = SystemFacts::meminfoMb(meminfo, "MemTotal")) memory.set("totalMb", *total);
    if (const auto avail = SystemFacts::meminfoMb(meminfo, "MemAvailable")) memory.set("availMb", *avail);
    const auto swapTotal = SystemFacts::meminfoMb(meminfo, "SwapTotal");
    const auto swapFree = SystemFacts::meminfoMb(meminfo, "SwapFree");
    if (swapTotal && swapFree && *swapTotal >= *swapFree) memory.set("swapUsedMb", *swapTotal - *swapFree);
    const std::string pressure = SystemFacts::memoryPressure(readBounded(under(root, "/proc/pressure/memory")));
    if (!pressure.empty()) memory.set("pressure", pressure);
    system.set("memory", memory);

    std::error_code ec;
    fs::path volume = dataDir;
    if (volume.empty() || !fs::is_directory(volume, ec)) {
        const char* home = std::getenv("HOME");
        volume = home ? home : "";
    }
    if (auto disk = SystemFacts::disk(volume)) system.set("disk", std::move(*disk));
    return system;
}

// The PCI display controllers (base class 0x03), in bus order.
JSON::Value gpus(const fs::path& root) {
    JSON::Value out = JSON::Value::array();
    std::vector<fs::path> devices;
    std::error_code ec;
    for (fs::directory_iterator it(under(root, "/sys/bus/pci/devices"), ec), end; !ec && it != end; it.increment(ec)) {
        devices.push_back(it->path());
    }
    std::sort(devices.begin(), devices.end());
    for (const auto& device : devices) {
        const std::string classText = trimmed(readBounded(device / "class"));
        uint32_t classCode = 0;
        const char* const last = classText.data() + classText.size();
        if (!classText.starts_with("0x")) continue;
        const auto parsed = std::from_chars(classText.data() + 2, last, classCode, 16);
        if (parsed.ec != std::errc() || parsed.ptr != last || (classCode >> 16) != 0x03) continue;
        const std::string driver = Log::printable(fs::read_symlink(device / "driver", ec).filename().string());
        out.push(JSON::Value::object({{"slot", Log::printable(device.filename().string())},
                                      {"vendor", sysValue(device / "vendor")},
                                      {"device", sysValue(device / "device")},
                                      {"driver", driver}}));
    }
    return out;
}

// The H.264 and HEVC encoders the encoder library was built with, in its order.
JSON::Value encoders() {
    JSON::Value out = JSON::Value::array();
    void* state = nullptr;
    while (const AVCodec* codec = av_codec_iterate(&state)) {
        if (!av_codec_is_encoder(codec) || (codec->id != AV_CODEC_ID_H264 && codec->id != AV_CODEC_ID_HEVC)) continue;
        const std::string name = codec->name ? codec->name : "";
        const bool hardware = (codec->capabilities & AV_CODEC_CAP_HARDWARE) != 0 || hardwareEncoderName(name);
        out.push(JSON::Value::object(
            {{"codec", codec->id == AV_CODEC_ID_H264 ? "h264" : "hevc"}, {"name", name}, {"hardware", hardware}}));
    }
    return out;
}

JSON::Value mediaFacts(const fs::path& root) {
    JSON::Value media = JSON::Value::object();
    const JSON::Value cards = gpus(root);
    media.set("gpus", cards);
    // The name the agent platform gives its graphics device, so that the main one is not listed twice.
    JSON::Value models = JSON::Value::array();
    std::set<std::string> seen;
    for (const auto& card : cards.elements()) {
        const std::string driver = JSON::string(card, "driver", "");
        const std::string device = JSON::string(card, "device", "");
        const std::string name = driver.empty() ? device : device.empty() ? driver : driver + " " + device;
        if (!name.empty() && seen.insert(name).second) models.push(name);
    }
    // Graphics inside the processor are a display controller of their own on this bus too, so a
    // machine without one (a server, a plain virtual machine) has no graphics to name.
    media.set("gpuModels", models);
    media.set("encoders", encoders());
    media.set("h264Hardware", H264Encoder::hardwareH264Available());
    // The library lists every hardware encoder it was built with, present or not: what the
    // machine can do is what the probe found.
    media.set("hevcHardware", H264Encoder::hardwareHevcAvailable());
    const JSON::Value last = lastEncoderEvent();
    if (last.size() > 0) media.set("lastEncoder", last);
    return media;
}

// The state of the program's entry in the XDG autostart folder.
std::string autostartStatus() {
    switch (AutostartEntry::state(AutostartEntry::folder(), AutostartEntry::ownProgram())) {
    case AutostartEntry::State::Ours:
        return "enabled";
    case AutostartEntry::State::Missing:
    case AutostartEntry::State::Disabled:
        return "notRegistered";
    default:
        return "unknown";
    }
}

JSON::Value appFacts() {
    std::error_code ec;
    const std::string executable = fs::read_symlink("/proc/self/exe", ec).string();
    const bool system = executable.starts_with("/usr/") || executable.starts_with("/opt/");
    return JSON::Value::object({{"bundle", Log::printable(Diag::abbreviateHome(executable))},
                                {"build", QXVELL_VERSION},
                                {"autostart", JSON::Value::object({{"status", autostartStatus()}})},
                                {"inApplications", system},
                                {"translocated", false}});
}

// Whether some process is the program's login-window agent; the walk gives up at its deadline.
bool loginAgentRunning(const fs::path& root, int64_t walkMs) {
    const int64_t deadline = Clock::ms() + walkMs;
    std::error_code ec;
    for (fs::directory_iterator it(under(root, "/proc"), ec), end; !ec && it != end; it.increment(ec)) {
        if (Clock::ms() >= deadline) return false;
        const std::string name = it->path().filename().string();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
        if (SystemFacts::isLoginAgentCommand(readBounded(it->path() / "cmdline"), kProgramName)) return true;
    }
    return false;
}

JSON::Value serviceFacts(const fs::path& root, int64_t walkMs) {
    const LoginPaths paths{root};
    std::error_code ec;
    const bool installed = fs::exists(paths.unit(), ec);
    const bool shared = fs::exists(paths.credential(::getuid()), ec);
    const bool logReadable = ::access(paths.log().c_str(), R_OK) == 0;
    return JSON::Value::object({{"loginWindow", JSON::Value::object({{"running", loginAgentRunning(root, walkMs)},
                                                                      {"installed", installed},
                                                                      {"shared", shared},
                                                                      {"logReadable", logReadable}})}});
}

InterfaceTraits traitsOf(const fs::path& folder) {
    InterfaceTraits traits;
    std::error_code ec;
    traits.wireless = fs::exists(folder / "wireless", ec);
    traits.bridge = fs::exists(folder / "bridge", ec);
    traits.bonding = fs::exists(folder / "bonding", ec);
    traits.tun = fs::exists(folder / "tun_flags", ec);
    const std::string uevent = readBounded(folder / "uevent");
    const size_t at = ("\n" + uevent).find("\nDEVTYPE=");
    if (at != std::string::npos) {
        const std::string rest = uevent.substr(at + 8);
        traits.devtype = trimmed(rest.substr(0, rest.find('\n')));
    }
    traits.type = Data::parseDecimal(trimmed(readBounded(folder / "type"))).value_or(0);
    return traits;
}

struct IfAddrsDeleter {
    void operator()(ifaddrs* list) const { freeifaddrs(list); }
};

JSON::Value interfaces(const fs::path& root) {
    JSON::Value out = JSON::Value::array();
    ifaddrs* raw = nullptr;
    if (getifaddrs(&raw) != 0) return out;
    const std::unique_ptr<ifaddrs, IfAddrsDeleter> list(raw);
    for (const ifaddrs* entry = list.get(); entry; entry = entry->ifa_next) {
        if (!entry->ifa_addr || entry->ifa_addr->sa_family != AF_INET || !entry->ifa_name) continue;
        if (!(entry->ifa_flags & IFF_UP) || (entry->ifa_flags & IFF_LOOPBACK)) continue;
        char host[NI_MAXHOST] = {};
        if (getnameinfo(entry->ifa_addr, sizeof(sockaddr_in), host, sizeof host, nullptr, 0, NI_NUMERICHOST) != 0) {
            continue;
        }
        const std::string name = entry->ifa_name;
        const bool plainName = !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos;
        const InterfaceTraits traits = plainName ? traitsOf(under(root, "/sys/class/net") / name) : InterfaceTraits{};
        out.push(JSON::Value::object({{"name", Log::printable(name)},
                                      {"type", interfaceKind(name, traits)},
                                      {"ip", std::string(host)},
                                      {"running", (entry->ifa_flags & IFF_RUNNING) != 0}}));
    }
    return out;
}

// The output name and the current mode {"w", "h", "hz"} of a monitor's first output.
struct OutputMode {
    std::string output;
    std::optional<JSON::Value> mode;
    int64_t fps = 0;
};

OutputMode outputMode(Display* display, XRRScreenResources* resources, RROutput output) {
    OutputMode out;
    XRROutputInfo* info = XRRGetOutputInfo(display, resources, output);
    if (!info) return out;
    out.output.assign(info->name, size_t(std::max(0, info->nameLen)));
    if (info->crtc) {
        if (XRRCrtcInfo* crtc = XRRGetCrtcInfo(display, resources, info->crtc)) {
            for (int m = 0; m < resources->nmode; ++m) {
                const XRRModeInfo& mode = resources->modes[m];
                if (mode.id != crtc->mode) continue;
                const double total = double(mode.hTotal) * double(mode.vTotal);
                const double hz = total > 0 ? double(mode.dotClock) / total : 0.0;
                out.fps = std::llround(hz);
                out.mode = JSON::Value::object({{"w", int64_t(mode.width)}, {"h", int64_t(mode.height)}, {"hz", hz}});
            }
            XRRFreeCrtcInfo(crtc);
        }
    }
    XRRFreeOutputInfo(info);
    return out;
}

}  // namespace

std::string interfaceKind(std::string_view name, const InterfaceTraits& traits) {
    constexpr int64_t kArpPpp = 512;
    if (traits.wireless || traits.devtype == "wlan") return "wifi";
    if (traits.bridge || traits.devtype == "bridge") return "bridge";
    if (traits.bonding || traits.devtype == "bond") return "bond";
    if (traits.devtype == "vlan") return "vlan";
    if (traits.type == kArpPpp || traits.devtype == "ppp" || name.starts_with("ppp")) return "ppp";
    if (traits.tun || traits.devtype == "wireguard" || name.starts_with("tun") || name.starts_with("tap") ||
        name.starts_with("wg")) {
        return "vpn";
    }
    return "ethernet";
}

bool hardwareEncoderName(std::string_view name) {
    for (const char* family : {"_vaapi", "_nvenc", "_qsv", "_amf", "_v4l2m2m", "_vulkan", "_omx", "_mf", "_videotoolbox",
                               "_mediacodec", "_rkmpp", "_d3d12va"}) {
        if (name.ends_with(family)) return true;
    }
    return false;
}

JSON::Value displayFacts(const std::string& displayName) {
    JSON::Value screens = JSON::Value::array();
    const auto connection = X11Connection::open(displayName);
    Display* display = connection ? connection->display() : nullptr;
    if (display) {
        // The monitors as viewers are offered them: their ids and names are the ones the core knows.
        const std::vector<X11Displays::Info> offered = X11Displays::query(display);
        const Window root = DefaultRootWindow(display);
        int count = 0;
        XRRMonitorInfo* monitors = XRRGetMonitors(display, root, True, &count);
        XRRScreenResources* resources = XRRGetScreenResourcesCurrent(display, root);
        std::vector<std::array<int64_t, 4>> rectangles;
        for (int i = 0; monitors && i < count; ++i) {
            const XRRMonitorInfo& m = monitors[i];
            if (m.width < 1 || m.height < 1) continue;
            const std::array<int64_t, 4> rectangle{m.x, m.y, m.width, m.height};
            const bool mirrored = std::find(rectangles.begin(), rectangles.end(), rectangle) != rectangles.end();
            rectangles.push_back(rectangle);
            OutputMode output;
            if (resources && m.noutput > 0) output = outputMode(display, resources, m.outputs[0]);
            // A mirror is not offered: it keeps its own name and has no id viewers know.
            const X11Displays::Info* known = nullptr;
            for (const auto& info : offered) {
                if (!mirrored && info.x == m.x && info.y == m.y && info.w == m.width && info.h == m.height) known = &info;
            }
            JSON::Value screen = JSON::Value::object(
                {{"name", known ? known->name : Log::printable(X11Displays::atomName(display, m.name))},
                 {"id", known ? int64_t(known->id) : int64_t(0)},
                 {"points", JSON::Value::object({{"x", int64_t(m.x)}, {"y", int64_t(m.y)}, {"w", int64_t(m.width)},
                                                 {"h", int64_t(m.height)}})},
                 {"pixels", JSON::Value::object({{"w", int64_t(m.width)}, {"h", int64_t(m.height)}})},
                 {"scale", 1.0},
                 {"maxFps", output.fps > 0 ? output.fps : kDefaultFps},
                 {"primary", known ? known->primary : false},
                 {"builtin", X11Displays::builtInOutput(output.output)},
                 {"edr", false},
                 {"edrMax", 1.0},
                 {"notch", false},
                 {"mirrored", mirrored}});
            if (output.mode) screen.set("mode", *output.mode);
            screens.push(std::move(screen));
        }
        if (resources) XRRFreeScreenResources(resources);
        if (monitors) XRRFreeMonitors(monitors);
    }
    return JSON::Value::object({{"screens", screens}, {"separateSpaces", false}, {"virtualDisplay", "unsupported"}});
}

JSON::Value linuxDiagnosticReport(const fs::path& dataDir, const Sources& sources) {
    JSON::Value report = JSON::Value::object();
    const JSON::Value system = systemFacts(dataDir, sources.root);
    report.set("system", system);
    report.set("display", displayFacts(sources.display));
    report.set("media", mediaFacts(sources.root));
    report.set("app", appFacts());
    report.set("service", serviceFacts(sources.root, sources.processWalkMs));
    report.set("network", JSON::Value::object({{"interfaces", interfaces(sources.root)},
                                               {"proxy", SystemFacts::proxyFacts([](const char* name) {
                                                    const char* value = std::getenv(name);
                                                    return std::string(value ? value : "");
                                                })}}));
    return report;
}

}  // namespace qxvell::LinuxSystemReport
