#pragma once
// The agent platform of a Linux machine with an X display: its monitors, screen streams, pointer,
// injected input and the sound its speakers play. What is not built yet answers as a machine that cannot do it.
#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>

#include "QXVellCore/foundation/Locked.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/host/AgentPlatform.h"
#include "QXVell/catalog/XdgCatalog.h"
#include "QXVell/clipboard/ClipboardText.h"
#include "QXVell/input/PowerAwake.h"

namespace qxvell {

class AtspiCaret;
class CaretWatcher;
class ForegroundWatcher;
class HdrSwitch;
class PulseAudioCapture;
class PulseLocalMute;
class X11Connection;
class X11Leftovers;
class X11VirtualDisplay;
class X11Cursor;
class X11Injector;
class InjectSink;

struct GpuInfo {
    std::string vendor = "none";  // "intel", "amd", "nvidia", "other" or "none"
    std::string name;
    bool integrated = false;
    // The first graphics card under /sys/class/drm, once per process.
    static const GpuInfo& probe();
};

class LinuxAgentPlatform : public NoAgentPlatform {
public:
    // None when the display cannot be opened; an empty name means $DISPLAY. `leftovers` (in the
    // data folder; empty: none) notes what a crash would leave on the X server: what an earlier
    // run left there is undone first.
    static std::shared_ptr<LinuxAgentPlatform> create(const std::string& displayName,
                                                      const std::filesystem::path& leftovers = {});
    // X keeps what a client pressed after it went away: the platform releases all it holds.
    ~LinuxAgentPlatform() override;

    bool supportsControl() const override { return true; }

    std::vector<MonitorInfo> monitors() override;
    std::shared_ptr<ScreenStream> openScreenStream(const StreamOptions& options) override;
    std::string streamError() const override;
    JSON::Value encoderInfo(const std::string& mode) override;
    std::optional<CursorSample> cursorSample(const MonitorInfo& monitor) override;
    std::optional<CursorImage> cursorImage(uint32_t shape) override;
    void inject(ByteView records, const MonitorInfo& monitor) override;
    void releaseHeldKeys() override;
    bool startAudio(AudioSink sink) override;
    void stopAudio() override;
    SecureState lockState() override;
    bool canLockScreen() const override;
    // Queued: answers true at once when the session's locker can be asked.
    bool lockScreen() override;
    // True when the sound server answers.
    bool supportsLocalMute() const override;
    std::string setLocalMute(bool mute, const std::string& markerPath) override;
    void localMuteRestore(const std::string& markerPath) override;
    bool supportsKeepAwake() const override { return true; }
    void setSessionAwake(bool connected, bool watched) override;
    void declareUserActivity() override;
    bool supportsDraw() const override { return true; }
    bool supportsHevc() const override;
    bool supportsRepeat() const override { return true; }
    bool supportsText() const override { return true; }
    bool supportsMask() const override { return true; }
    // The cover needs the windows' own contents: Composite 0.2, RENDER and XFixes 2.
    bool supportsPrivacy() const override { return privacy_; }
    PrivacyResult setPrivacyShield(bool on) override;
    std::optional<MaskRect> displayBounds(const MonitorInfo& monitor) override;
    // X has no HDR switch: HDR is reported as not mattering and nothing is switched.
    bool supportsHdrOff() const override;
    bool hdrState() const override;
    bool hdrTurnedOff() const override;
    void setHdrOff(bool off, const std::string& savedPath) override;
    void hdrRestore(const std::string& savedPath) override;
    // 20..300, under the injector's lock.
    int64_t wheelSpeed() const override;
    void setWheelSpeed(int64_t percent) override;
    void modifyWheelSpeed(const std::function<void(int64_t&)>& change) override;
    bool supportsVirtualDisplay() const override;
    std::optional<JSON::Value> virtualDisplayStatus() override;
    std::string createVirtualDisplay(const JSON::Value& request) override;
    void removeVirtualDisplay() override;

    // Runs after the headless policy created or removed the automatic virtual display (the
    // application points it at the agent's display change).
    void setOnDisplayReconfigured(std::function<void()> hook);

    // The sink defaults to XTEST on the same display; `leftovers` as for create, without the undoing.
    LinuxAgentPlatform(std::string displayName, std::unique_ptr<X11Connection> conn,
                       std::unique_ptr<InjectSink> sink = nullptr, std::filesystem::path leftovers = {});

private:
    // The displays HDR could be switched on: the offered monitors.
    std::vector<uint32_t> hdrCandidates();

    const std::string displayName_;
    std::mutex lock_;  // guards conn_
    std::unique_ptr<X11Connection> conn_;
    std::unique_ptr<X11Cursor> cursor_;
    std::unique_ptr<X11Injector> injector_;
    std::unique_ptr<PulseAudioCapture> audio_;
    std::unique_ptr<PulseLocalMute> mute_;
    std::unique_ptr<HdrSwitch> hdr_;
    Locked<std::string> streamError_;
    bool privacy_ = false;
    std::atomic<bool> shieldRaised_{false};
    PowerAwake power_;
    NamedThread probe_;  // the hardware summary
    Locked<std::function<void()>> onDisplayReconfigured_;
    // Last: it goes first, with the thread that calls the hook above.
    std::unique_ptr<X11VirtualDisplay> virtual_;
    std::shared_ptr<X11Leftovers> leftovers_;

public:
    std::vector<JSON::Value> installedApps() override;
    std::optional<Bytes> appIcon(const std::string& appPath) override;
    bool launchApp(const std::string& appPath) override;
    std::vector<JSON::Value> volumes() override;

    // Through the display's clipboard; "[被控] 写剪贴板没写进去" when it cannot be opened.
    void setClipboardText(const std::string& text) override;
    // Follows the window manager's active window (thread "foreground").
    JSON::Value foregroundApp() override;
    bool advertisesCaps1() const override { return true; }
    bool onACPower() const override;
    // The session's accessibility bus answers; asked again at most once a minute while it does not.
    bool supportsCaret() const override;
    // None until the caret thread has sampled once; it samples while asked within 30 s.
    std::optional<JSON::Value> caretRect(const MonitorInfo& monitor) override;

private:
    // Holds no thread: its place among the members does not matter.
    XdgCatalog catalog_;
    ClipboardText clipboard_;
    std::unique_ptr<ForegroundWatcher> foreground_;
    struct CaretSupport {
        bool answers = false;
        int64_t askedAt = 0;
        bool asked = false;
    };
    mutable Locked<CaretSupport> caretSupport_;
    std::unique_ptr<AtspiCaret> atspi_;
    // After the reader its thread uses.
    std::unique_ptr<CaretWatcher> caret_;
};

}  // namespace qxvell
