#pragma once
// An agent platform for tests: configurable answers, recorded input and calls, and screen streams
// that hand out frames the test pushes.
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>

#include "QXVellCore/host/AgentPlatform.h"

namespace qxvell::test {

class FakeScreenStream : public ScreenStream {
public:
    explicit FakeScreenStream(StreamOptions options, int64_t defaultBitrate = 4000);

    // Test side: queue a frame, or break the stream with a reason.
    void push(EncodedFrame frame);
    void breakWith(std::string reason);
    bool isClosed() const;
    const StreamOptions& options() const { return options_; }
    int64_t keyframeRequests() const;
    std::vector<std::pair<std::optional<int64_t>, std::optional<int64_t>>> reconfigures() const;
    std::vector<MaskPixels> repairs() const;
    std::vector<MaskRect> mask() const;
    int64_t setMaskCalls() const;

    StreamRead nextFrame(int64_t timeoutMs) override;
    void reconfigure(std::optional<int64_t> fps, std::optional<int64_t> bitrate) override;
    void requestKeyframe() override;
    void repairRegions(const std::vector<MaskPixels>& rects) override;
    int64_t defaultBitrate() const override { return defaultBitrate_; }
    bool usingHardware() const override { return false; }
    int64_t frameCount() const override;
    JSON::Value stats() const override;
    void close() override;
    void setMask(const std::vector<MaskRect>& rects) override;

private:
    const StreamOptions options_;
    const int64_t defaultBitrate_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<EncodedFrame> frames_;
    std::optional<std::string> broken_;
    bool closed_ = false;
    int64_t taken_ = 0;
    int64_t keyframes_ = 0;
    std::vector<std::pair<std::optional<int64_t>, std::optional<int64_t>>> reconfigures_;
    std::vector<MaskPixels> repairs_;
    std::vector<MaskRect> mask_;
    int64_t setMaskCalls_ = 0;
};

class FakeAgentPlatform : public AgentPlatform {
public:
    struct Answers {
        bool supportsControl = true;
        std::vector<MonitorInfo> monitors = {MonitorInfo{0, 0, 0, 1920, 1080, true, "Test display", 60, 1, false, ""}};
        bool opensStreams = true;
        // The default bitrate (kbit/s) of the streams it opens.
        int64_t streamDefaultBitrate = 4000;
        // Replaces the encoder facts the platform reports.
        std::optional<JSON::Value> encoderInfo;
        std::string streamError = "这台设备不能被控制";
        std::optional<CursorSample> cursor;
        std::optional<CursorImage> cursorImage;
        bool audioStarts = false;
        SecureState lockState{false, true};
        JSON::Value foregroundApp = JSON::Value::object({{"exe", ""}, {"cls", ""}, {"game", false}});
        bool supportsCaret = false, supportsDraw = false, supportsHevc = false, advertisesCaps1 = false;
        bool canLockScreen = false, lockScreenWorks = false, onACPower = true;
        bool supportsRepeat = false, supportsPrivacy = false, supportsText = false;
        // A raise of the privacy shield fails with this text when it is not empty.
        std::string privacyError;
        std::optional<JSON::Value> caret;
        std::vector<JSON::Value> volumes, installedApps;
        std::optional<Bytes> appIcon;
        // Icons by application path, before `appIcon` (which answers the paths not listed).
        std::map<std::string, std::optional<Bytes>> appIcons;
        bool launchWorks = false;
        bool supportsLocalMute = false;
        std::string localMuteState = "off";
        bool supportsMask = false;
        std::optional<MaskRect> displayBounds;
        bool supportsKeepAwake = false;
        bool supportsVirtualDisplay = false;
        std::optional<JSON::Value> virtualDisplayStatus;
        std::string createVirtualDisplayError;
        bool supportsHdrOff = false, hdrState = false, hdrTurnedOff = false;
        // When set, opened streams come from it instead of a FakeScreenStream (streams() does not
        // list them).
        std::function<std::shared_ptr<ScreenStream>(const StreamOptions&)> streamMaker;
        // Each inject call takes this long (a slow platform).
        int64_t injectDelayMs = 0;
        // Called with each inject call's records before they count as injected (it may block).
        std::function<void(ByteView)> injectHook;
        // setHdrOff and setLocalMute wait while this is set (at most 30 s): work that hangs.
        bool holdRestores = false;
    };
    struct Call {
        std::string name;
        JSON::Value args;
        int64_t at = 0;  // Clock::ms() when the call began
    };

    FakeAgentPlatform();

    void configure(const std::function<void(Answers&)>& change);
    Answers answers() const;
    // Every screen stream opened so far, oldest first.
    std::vector<std::shared_ptr<FakeScreenStream>> streams() const;
    // Waits until at least n streams have been opened; the newest, or none after the timeout.
    std::shared_ptr<FakeScreenStream> waitForStream(size_t n, int64_t timeoutMs) const;
    // Every injected input record (12 bytes each), in order.
    std::vector<Bytes> injected() const;
    std::vector<Call> calls() const;
    std::vector<Call> callsNamed(const std::string& name) const;
    // Forgets the calls recorded so far (a long fuzzing run).
    void clearCalls();
    // Waits until at least n calls of that name were recorded.
    bool waitForCalls(const std::string& name, size_t n, int64_t timeoutMs) const;
    // Hands a packet to the running audio sink; false when audio is not running.
    bool feedAudio(ByteView packet, uint32_t stamp);

    bool supportsControl() const override;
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
    void setClipboardText(const std::string& text) override;
    JSON::Value foregroundApp() override;
    bool supportsCaret() const override;
    std::optional<JSON::Value> caretRect(const MonitorInfo& monitor) override;
    bool supportsDraw() const override;
    bool supportsHevc() const override;
    bool advertisesCaps1() const override;
    bool canLockScreen() const override;
    bool lockScreen() override;
    bool onACPower() const override;
    bool supportsRepeat() const override;
    bool supportsPrivacy() const override;
    bool supportsText() const override;
    PrivacyResult setPrivacyShield(bool on) override;
    std::vector<JSON::Value> volumes() override;
    std::vector<JSON::Value> installedApps() override;
    std::optional<Bytes> appIcon(const std::string& appPath) override;
    bool launchApp(const std::string& appPath) override;
    bool supportsLocalMute() const override;
    std::string setLocalMute(bool mute, const std::string& markerPath) override;
    void localMuteRestore(const std::string& markerPath) override;
    bool supportsMask() const override;
    std::optional<MaskRect> displayBounds(const MonitorInfo& monitor) override;
    bool supportsKeepAwake() const override;
    void setSessionAwake(bool connected, bool watched) override;
    void declareUserActivity() override;
    bool supportsVirtualDisplay() const override;
    std::optional<JSON::Value> virtualDisplayStatus() override;
    std::string createVirtualDisplay(const JSON::Value& request) override;
    void removeVirtualDisplay() override;
    bool supportsHdrOff() const override;
    bool hdrState() const override;
    bool hdrTurnedOff() const override;
    void setHdrOff(bool off, const std::string& savedPath) override;
    void hdrRestore(const std::string& savedPath) override;
    int64_t wheelSpeed() const override;
    void setWheelSpeed(int64_t percent) override;

private:
    void record(std::string name, std::vector<JSON::Value> args = {});
    void holdWhileAsked();

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    Answers answers_;
    std::vector<std::shared_ptr<FakeScreenStream>> streams_;
    std::vector<Bytes> injected_;
    std::vector<Call> calls_;
    AudioSink audio_;
    bool privacyActive_ = false;
    int64_t wheelSpeed_ = 100;
};

}  // namespace qxvell::test
