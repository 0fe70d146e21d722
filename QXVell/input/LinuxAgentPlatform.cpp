#include "QXVell/input/LinuxAgentPlatform.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "QXVell/audio/PulseAudioCapture.h"
#include "QXVell/audio/PulseLocalMute.h"
#include "QXVell/capture/H264Encoder.h"
#include "QXVell/capture/HdrSwitch.h"
#include "QXVell/capture/PrivacyShield.h"
#include "QXVell/capture/X11ComposedGrab.h"
#include "QXVell/capture/X11Connection.h"
#include "QXVell/capture/X11Displays.h"
#include "QXVell/capture/X11Leftovers.h"
#include "QXVell/capture/X11ScreenStream.h"
#include "QXVell/capture/X11VirtualBackend.h"
#include "QXVell/system/SessionLock.h"
#include "QXVell/input/X11InjectSink.h"
#include "QXVell/input/X11Injector.h"
#include "QXVell/input/X11Cursor.h"
#include "QXVell/input/AtspiCaret.h"
#include "QXVell/input/CaretWatcher.h"
#include "QXVell/input/ForegroundApp.h"
#include "QXVell/input/PowerSupply.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Thread.h"

namespace qxvell {

namespace {

namespace fs = std::filesystem;

std::string readLine(const fs::path& p) {
    std::ifstream in(p);
    std::string line;
    std::getline(in, line);
    return line;
}

#ifdef QXVELL_DEV
constexpr bool kDevBuild = true;
#else
constexpr bool kDevBuild = false;
#endif

std::optional<std::string> environment(const char* name) {
    const char* value = std::getenv(name);
    if (!value) return std::nullopt;
    return std::string(value);
}

int64_t cores() { return std::max<int64_t>(1, static_cast<int64_t>(std::thread::hardware_concurrency())); }

GpuInfo probeGpu() {
    GpuInfo info;
    std::error_code ec;
    std::vector<fs::path> cards;
    for (const auto& entry : fs::directory_iterator("/sys/class/drm", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("card", 0) == 0 && name.find('-') == std::string::npos) cards.push_back(entry.path());
    }
    std::sort(cards.begin(), cards.end());
    for (const auto& card : cards) {
        const std::string vendor = readLine(card / "device" / "vendor");
        if (vendor.empty()) continue;
        if (vendor == "0x8086") {
            info.vendor = "intel";
        } else if (vendor == "0x1002") {
            info.vendor = "amd";
        } else if (vendor == "0x10de") {
            info.vendor = "nvidia";
        } else {
            info.vendor = "other";
        }
        const std::string driver = fs::read_symlink(card / "device" / "driver", ec).filename().string();
        const std::string device = readLine(card / "device" / "device");
        info.name = driver.empty() ? device : (device.empty() ? driver : driver + " " + device);
        // Graphics built into the processor sit on the root bus.
        const std::string bus = fs::canonical(card / "device", ec).filename().string();
        info.integrated = bus.rfind("0000:00:", 0) == 0;
        break;
    }
    return info;
}

}  // namespace

const GpuInfo& GpuInfo::probe() {
    static const GpuInfo info = probeGpu();
    return info;
}

std::shared_ptr<LinuxAgentPlatform> LinuxAgentPlatform::create(const std::string& displayName,
                                                               const fs::path& leftovers) {
    auto conn = X11Connection::open(displayName);
    if (!conn) return nullptr;
    // Before this run changes anything: the headless check would count a monitor left by a
    // killed run as a display of its own.
    X11Leftovers::restore(leftovers, displayName);
    auto platform = std::make_shared<LinuxAgentPlatform>(displayName, std::move(conn), nullptr, leftovers);
    // The probes open encoders; the summary comes when they are done, off the caller's path.
    platform->probe_ = NamedThread("hw-probe", [] {
        const GpuInfo& gpu = GpuInfo::probe();
        const std::string card = gpu.vendor.empty() ? std::string("没有") : gpu.vendor + " " + gpu.name;
        Log::write("[被控] 这台机器：显卡 " + card + "，硬件 H.264 编码器" +
                   (H264Encoder::hardwareH264Available() ? "有" : "没有") + "，" + std::to_string(cores()) + " 核");
    });
    return platform;
}

LinuxAgentPlatform::LinuxAgentPlatform(std::string displayName, std::unique_ptr<X11Connection> conn,
                                       std::unique_ptr<InjectSink> sink, fs::path leftovers)
    : displayName_(std::move(displayName)),
      conn_(std::move(conn)),
      cursor_(std::make_unique<X11Cursor>(displayName_)),
      injector_(std::make_unique<X11Injector>(sink ? std::move(sink) : std::make_unique<X11InjectSink>(displayName_))),
      audio_(std::make_unique<PulseAudioCapture>()),
      mute_(PulseLocalMute::forServer("")),
      hdr_(std::make_unique<HdrSwitch>(nullptr, [this] { return hdrCandidates(); })),
      power_(displayName_),
      virtual_(std::make_unique<X11VirtualDisplay>(makeX11VirtualBackend(displayName_), kDevBuild, environment)),
      clipboard_(displayName_),
      foreground_(ForegroundWatcher::start({displayName_, {}, "/proc"})),
      atspi_(std::make_unique<AtspiCaret>()),
      caret_(std::make_unique<CaretWatcher>([this] { return atspi_->sample(SessionLock::isLocked(Clock::ms())); })) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        privacy_ = conn_ && X11ComposedGrab::supported(conn_->display());
    }
    PrivacyShield::shared().useDisplay(displayName_);
    if (!leftovers.empty()) {
        leftovers_ = std::make_shared<X11Leftovers>(std::move(leftovers), displayName_);
        virtual_->noteLeftoversIn(leftovers_);
        injector_->noteRepeatIn([notes = leftovers_](const std::set<uint32_t>& codes) { notes->setRepeatOff(codes); });
        injector_->noteScratchIn([notes = leftovers_](const std::set<uint32_t>& codes) { notes->setScratch(codes); });
    }
    // The platform outlives its virtual display, which ends the queue that runs this first.
    virtual_->startWatching([this] {
        if (auto hook = onDisplayReconfigured_.get()) hook();
    });
}

LinuxAgentPlatform::~LinuxAgentPlatform() {
    caret_.reset();
    foreground_.reset();
    // The cover outlives this platform (streams share it), so it must not stay up, or keep
    // asking the session lock, after the platform that raised it is gone.
    if (shieldRaised_.exchange(false)) PrivacyShield::shared().set(false);
    virtual_.reset();
    probe_.join();
    audio_.reset();
    injector_.reset();
}

std::vector<uint32_t> LinuxAgentPlatform::hdrCandidates() {
    std::lock_guard<std::mutex> guard(lock_);
    if (!conn_ || conn_->lost()) conn_ = X11Connection::open(displayName_);
    std::vector<uint32_t> ids;
    if (conn_) {
        // Our own virtual display has no picture mode of its own to switch.
        for (const auto& info : X11Displays::query(conn_->display())) {
            if (!info.virtual_) ids.push_back(info.id);
        }
    }
    return ids;
}

void LinuxAgentPlatform::inject(ByteView records, const MonitorInfo& monitor) { injector_->apply(records, monitor); }

void LinuxAgentPlatform::releaseHeldKeys() { injector_->releaseAll(); }

bool LinuxAgentPlatform::startAudio(AudioSink sink) { return audio_->start(std::move(sink)); }

void LinuxAgentPlatform::stopAudio() { audio_->stop(); }

int64_t LinuxAgentPlatform::wheelSpeed() const { return injector_->wheelSpeed(); }

void LinuxAgentPlatform::setWheelSpeed(int64_t percent) { injector_->setWheelSpeed(percent); }

void LinuxAgentPlatform::modifyWheelSpeed(const std::function<void(int64_t&)>& change) {
    injector_->modifyWheelSpeed(change);
}

std::vector<MonitorInfo> LinuxAgentPlatform::monitors() {
    X11Displays::Own own;
    own.headless = virtual_->noPhysicalDisplay();
    if (const auto state = virtual_->active()) own.hz = state->hz;
    std::lock_guard<std::mutex> guard(lock_);
    if (!conn_ || conn_->lost()) conn_ = X11Connection::open(displayName_);
    return X11Displays::list(conn_ ? conn_->display() : nullptr, own);
}

bool LinuxAgentPlatform::supportsVirtualDisplay() const { return virtual_->isSupported(); }

std::optional<JSON::Value> LinuxAgentPlatform::virtualDisplayStatus() { return virtual_->status(); }

std::string LinuxAgentPlatform::createVirtualDisplay(const JSON::Value& request) { return virtual_->create(request); }

void LinuxAgentPlatform::removeVirtualDisplay() { virtual_->remove(); }

void LinuxAgentPlatform::setOnDisplayReconfigured(std::function<void()> hook) {
    onDisplayReconfigured_.set(std::move(hook));
}

std::shared_ptr<ScreenStream> LinuxAgentPlatform::openScreenStream(const StreamOptions& options) {
    std::string error;
    auto stream = X11ScreenStream::open(options, displayName_, error);
    if (stream) return stream;
    streamError_.set(error);
    Log::write("[画面] 屏幕流打不开：" + error);
    return nullptr;
}

std::string LinuxAgentPlatform::streamError() const { return streamError_.get(); }

PrivacyResult LinuxAgentPlatform::setPrivacyShield(bool on) {
    if (!privacy_) return NoAgentPlatform::setPrivacyShield(on);
    PrivacyResult result = PrivacyShield::shared().set(on);
    shieldRaised_ = result.active;
    return result;
}

JSON::Value LinuxAgentPlatform::encoderInfo(const std::string& modeText) {
    const std::string mode = modeText == "gpu" || modeText == "cpu" ? modeText : "auto";
    const bool hardware = H264Encoder::hardwareH264Available();
    const bool gpuPath = hardware && mode != "cpu";
    const GpuInfo& gpu = GpuInfo::probe();
    return JSON::Value::object({{"gpu", gpu.vendor},
                                {"gpuName", gpu.name},
                                {"integrated", gpu.integrated},
                                {"hardware", hardware},
                                {"hevc", H264Encoder::hardwareHevcAvailable()},
                                {"cores", cores()},
                                {"mode", mode},
                                {"encode", gpuPath ? "gpu" : "cpu"},
                                {"fpsMax", gpuPath ? 60 : 30},
                                {"heightMax", gpuPath ? 0 : 1080}});
}

std::optional<CursorSample> LinuxAgentPlatform::cursorSample(const MonitorInfo& monitor) {
    return cursor_->sample(monitor, SessionLock::isLocked(Clock::ms()));
}

SecureState LinuxAgentPlatform::lockState() { return SessionLock::lockState(); }

bool LinuxAgentPlatform::canLockScreen() const { return static_cast<bool>(SessionLock::lockFunction()); }

bool LinuxAgentPlatform::lockScreen() {
    auto lock = SessionLock::lockFunction();
    if (!lock) return false;
    // The call reaches only the login manager (2 s at most), nothing of the host.
    return startThread("lock-screen", std::move(lock));
}

void LinuxAgentPlatform::setSessionAwake(bool connected, bool watched) { power_.setSessionAwake(connected, watched); }

void LinuxAgentPlatform::declareUserActivity() { power_.declareUserActivity(); }

std::optional<CursorImage> LinuxAgentPlatform::cursorImage(uint32_t shape) { return cursor_->image(shape); }

bool LinuxAgentPlatform::supportsHevc() const { return H264Encoder::hardwareHevcAvailable(); }

std::optional<MaskRect> LinuxAgentPlatform::displayBounds(const MonitorInfo& monitor) {
    std::lock_guard<std::mutex> guard(lock_);
    if (!conn_ || conn_->lost()) conn_ = X11Connection::open(displayName_);
    if (!conn_) return std::nullopt;
    auto info = X11Displays::info(conn_->display(), monitor.platformId);
    if (!info) {
        const auto all = X11Displays::query(conn_->display());
        if (all.empty()) return std::nullopt;
        info = all.front();
    }
    return MaskRect{static_cast<double>(info->x), static_cast<double>(info->y), static_cast<double>(info->w),
                    static_cast<double>(info->h)};
}

bool LinuxAgentPlatform::supportsLocalMute() const { return mute_->serverAnswers(); }

std::string LinuxAgentPlatform::setLocalMute(bool mute, const std::string& markerPath) {
    return mute_->set(mute, markerPath);
}

void LinuxAgentPlatform::localMuteRestore(const std::string& markerPath) { mute_->restoreAtLaunch(markerPath); }

bool LinuxAgentPlatform::supportsHdrOff() const { return hdr_->hasBackend(); }

bool LinuxAgentPlatform::hdrState() const { return hdr_->hdrStatus(); }

bool LinuxAgentPlatform::hdrTurnedOff() const { return hdr_->wantedOff(); }

void LinuxAgentPlatform::setHdrOff(bool off, const std::string& savedPath) { hdr_->setAutoOff(off, savedPath); }

void LinuxAgentPlatform::hdrRestore(const std::string& savedPath) { hdr_->restoreAtLaunch(savedPath); }

std::vector<JSON::Value> LinuxAgentPlatform::installedApps() { return catalog_.installedApps(); }

std::optional<Bytes> LinuxAgentPlatform::appIcon(const std::string& appPath) { return catalog_.appIcon(appPath); }

bool LinuxAgentPlatform::launchApp(const std::string& appPath) { return catalog_.launchApp(appPath); }

std::vector<JSON::Value> LinuxAgentPlatform::volumes() { return catalog_.volumes(); }

void LinuxAgentPlatform::setClipboardText(const std::string& text) {
    if (!clipboard_.set(text)) Log::write("[被控] 写剪贴板没写进去");
}

JSON::Value LinuxAgentPlatform::foregroundApp() {
    return foreground_ ? foreground_->document() : Foreground::document("", "", false);
}

bool LinuxAgentPlatform::onACPower() const { return PowerSupply::onACPower(); }

bool LinuxAgentPlatform::supportsCaret() const {
    constexpr int64_t kAskAgainMs = 60000;
    return caretSupport_.withLock([](CaretSupport& support) {
        const int64_t now = Clock::ms();
        if (!support.answers && (!support.asked || now - support.askedAt >= kAskAgainMs)) {
            support.answers = !AtspiCaret::busAddress().empty();
            support.asked = true;
            support.askedAt = now;
        }
        return support.answers;
    });
}

std::optional<JSON::Value> LinuxAgentPlatform::caretRect(const MonitorInfo& monitor) {
    const auto sample = caret_->latest();
    if (!sample) return std::nullopt;
    return CaretWatcher::caretDocument(*sample, displayBounds(monitor));
}

}  // namespace qxvell
