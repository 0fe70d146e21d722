#pragma once
// The controlled machine as the core sees it, and one display's capture-and-encode stream.
// Both may be called from any core thread; implementations guard their own state.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QXVellCore/host/PlatformTypes.h"

namespace qxvell {

class ScreenStream {
public:
    virtual ~ScreenStream() = default;

    // Waits up to timeoutMs for the next encoded frame; broken once the stream failed or was closed.
    /* 1 */ virtual StreamRead nextFrame(int64_t timeoutMs) = 0;
    // An absent value is left unchanged; bitrate in kbit/s.
    /* 2 */ virtual void reconfigure(std::optional<int64_t> fps, std::optional<int64_t> bitrate) = 0;
    /* 3 */ virtual void requestKeyframe() = 0;
    // Draw mode: areas (frame pixels) to send again; more than 256 pending replace the list.
    /* 4 */ virtual void repairRegions(const std::vector<MaskPixels>& rects) = 0;
    /* 5 */ virtual int64_t defaultBitrate() const = 0;
    /* 6 */ virtual bool usingHardware() const = 0;
    /* 7 */ virtual int64_t frameCount() const = 0;
    /* 8 */ virtual JSON::Value stats() const = 0;
    // Stops capture and wakes a reader waiting in nextFrame.
    /* 9 */ virtual void close() = 0;
    // Fractions 0..1 of the stream's display, painted black from the next frame on; empty removes it.
    /* 10 */ virtual void setMask(const std::vector<MaskRect>& rects) = 0;
};

class AgentPlatform {
public:
    // Gets each encoded AAC chunk with its 32-bit stamp.
    using AudioSink = std::function<void(ByteView packet, uint32_t stamp)>;

    virtual ~AgentPlatform() = default;

    /* 1 */ virtual bool supportsControl() const = 0;
    /* 2 */ virtual std::vector<MonitorInfo> monitors() = 0;
    // None on failure, with the reason in streamError.
    /* 3 */ virtual std::shared_ptr<ScreenStream> openScreenStream(const StreamOptions& options) = 0;
    /* 4 */ virtual std::string streamError() const = 0;
    // {"gpu","gpuName","integrated","hardware","hevc","cores","mode","encode","fpsMax","heightMax"}
    /* 5 */ virtual JSON::Value encoderInfo(const std::string& mode) = 0;
    /* 6 */ virtual std::optional<CursorSample> cursorSample(const MonitorInfo& monitor) = 0;
    /* 7 */ virtual std::optional<CursorImage> cursorImage(uint32_t shape) = 0;
    // Whole 12-byte input records, injected on that display.
    /* 8 */ virtual void inject(ByteView records, const MonitorInfo& monitor) = 0;
    // Releases every key, button and modifier that injected input still holds down.
    /* 9 */ virtual void releaseHeldKeys() = 0;
    // True when capture runs after the call; a second call while running only replaces the sink.
    /* 10 */ virtual bool startAudio(AudioSink sink) = 0;
    /* 11 */ virtual void stopAudio() = 0;
    /* 12 */ virtual SecureState lockState() = 0;
    /* 13 */ virtual void setClipboardText(const std::string& text) = 0;
    // {"exe", "cls", "game"}
    /* 14 */ virtual JSON::Value foregroundApp() = 0;
    /* 15 */ virtual bool supportsCaret() const = 0;
    // {"edit", "x", "y", "h"}; a negative x or y means the position is unknown.
    /* 16 */ virtual std::optional<JSON::Value> caretRect(const MonitorInfo& monitor) = 0;
    /* 17 */ virtual bool supportsDraw() const = 0;
    /* 18 */ virtual bool supportsHevc() const = 0;
    /* 19 */ virtual bool advertisesCaps1() const = 0;
    /* 20 */ virtual bool canLockScreen() const = 0;
    /* 21 */ virtual bool lockScreen() = 0;
    /* 22 */ virtual bool onACPower() const = 0;
    /* 23 */ virtual bool supportsRepeat() const = 0;
    /* 24 */ virtual bool supportsPrivacy() const = 0;
    /* 25 */ virtual bool supportsText() const = 0;
    /* 26 */ virtual PrivacyResult setPrivacyShield(bool on) = 0;
    /* 27 */ virtual std::vector<JSON::Value> volumes() = 0;
    /* 28 */ virtual std::vector<JSON::Value> installedApps() = 0;
    /* 29 */ virtual std::optional<Bytes> appIcon(const std::string& appPath) = 0;
    /* 30 */ virtual bool launchApp(const std::string& appPath) = 0;
    /* 31 */ virtual bool supportsLocalMute() const = 0;
    // The resulting state: "off", "on", "kept", "unsupported", or another text on failure.
    /* 32 */ virtual std::string setLocalMute(bool mute, const std::string& markerPath) = 0;
    /* 33 */ virtual void localMuteRestore(const std::string& markerPath) = 0;
    /* 34 */ virtual bool supportsMask() const = 0;
    // The display's frame in global screen points (the mask placements' space); the main display's
    // frame when this one is unknown; none when neither exists.
    /* 35 */ virtual std::optional<MaskRect> displayBounds(const MonitorInfo& monitor) = 0;
    /* 36 */ virtual bool supportsKeepAwake() const = 0;
    /* 37 */ virtual void setSessionAwake(bool connected, bool watched) = 0;
    /* 38 */ virtual void declareUserActivity() = 0;
    /* 39 */ virtual bool supportsVirtualDisplay() const = 0;
    // {"vdd", "mode", "auto", "width", "height", "hz", "scale", "layout"}
    /* 40 */ virtual std::optional<JSON::Value> virtualDisplayStatus() = 0;
    // Reads "width", "height", "hz", "scale"; the error text, empty on success.
    /* 41 */ virtual std::string createVirtualDisplay(const JSON::Value& request) = 0;
    /* 42 */ virtual void removeVirtualDisplay() = 0;
    /* 43 */ virtual bool supportsHdrOff() const = 0;
    // HDR matters here: the program holds it off somewhere, or some display supports it.
    /* 44 */ virtual bool hdrState() const = 0;
    /* 45 */ virtual bool hdrTurnedOff() const = 0;
    /* 46 */ virtual void setHdrOff(bool off, const std::string& savedPath) = 0;
    /* 47 */ virtual void hdrRestore(const std::string& savedPath) = 0;
    // Percentage applied to injected wheel events.
    /* 48 */ virtual int64_t wheelSpeed() const = 0;
    /* 49 */ virtual void setWheelSpeed(int64_t percent) = 0;
    // Default: read, change, write back.
    /* 50 */ virtual void modifyWheelSpeed(const std::function<void(int64_t&)>& change);
};

// The agent platform of a machine that cannot be controlled.
class NoAgentPlatform : public AgentPlatform {
public:
    bool supportsControl() const override { return false; }
    std::vector<MonitorInfo> monitors() override { return {}; }
    std::shared_ptr<ScreenStream> openScreenStream(const StreamOptions&) override { return nullptr; }
    std::string streamError() const override;
    JSON::Value encoderInfo(const std::string& mode) override;
    std::optional<CursorSample> cursorSample(const MonitorInfo&) override { return std::nullopt; }
    std::optional<CursorImage> cursorImage(uint32_t) override { return std::nullopt; }
    void inject(ByteView, const MonitorInfo&) override {}
    void releaseHeldKeys() override {}
    bool startAudio(AudioSink) override { return false; }
    void stopAudio() override {}
    SecureState lockState() override { return {false, true}; }
    void setClipboardText(const std::string&) override {}
    JSON::Value foregroundApp() override;
    bool supportsCaret() const override { return false; }
    std::optional<JSON::Value> caretRect(const MonitorInfo&) override;
    bool supportsDraw() const override { return false; }
    bool supportsHevc() const override { return false; }
    bool advertisesCaps1() const override { return false; }
    bool canLockScreen() const override { return false; }
    bool lockScreen() override { return false; }
    bool onACPower() const override { return false; }
    bool supportsRepeat() const override { return false; }
    bool supportsPrivacy() const override { return false; }
    bool supportsText() const override { return false; }
    PrivacyResult setPrivacyShield(bool on) override;
    std::vector<JSON::Value> volumes() override;
    std::vector<JSON::Value> installedApps() override;
    std::optional<Bytes> appIcon(const std::string&) override { return std::nullopt; }
    bool launchApp(const std::string&) override { return false; }
    bool supportsLocalMute() const override { return false; }
    std::string setLocalMute(bool mute, const std::string&) override { return mute ? "unsupported" : "off"; }
    void localMuteRestore(const std::string&) override {}
    bool supportsMask() const override { return false; }
    std::optional<MaskRect> displayBounds(const MonitorInfo&) override { return std::nullopt; }
    bool supportsKeepAwake() const override { return false; }
    void setSessionAwake(bool, bool) override {}
    void declareUserActivity() override {}
    bool supportsVirtualDisplay() const override { return false; }
    std::optional<JSON::Value> virtualDisplayStatus() override;
    std::string createVirtualDisplay(const JSON::Value&) override;
    void removeVirtualDisplay() override {}
    bool supportsHdrOff() const override { return false; }
    bool hdrState() const override { return false; }
    bool hdrTurnedOff() const override { return false; }
    void setHdrOff(bool, const std::string&) override {}
    void hdrRestore(const std::string&) override {}
    int64_t wheelSpeed() const override { return 100; }
    void setWheelSpeed(int64_t) override {}
};

}  // namespace qxvell
