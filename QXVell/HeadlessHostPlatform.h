#pragma once
// The host platform of the program without windows, on Linux: the system's names, identity and
// wake report, constant answers otherwise; no page receives events. Holds no mutable state, so any thread may
// call it.
#include "QXVellCore/host/HostPlatform.h"

namespace qxvell {

class HeadlessHostPlatform : public HostPlatform {
public:
    // name: the device name to report; empty takes the host name.
    HeadlessHostPlatform(std::filesystem::path dataDirectory, std::string name,
                         std::filesystem::path receiveDirectory);

    // "Linux" and the kernel release.
    static std::string shortOsVersionText();
    // /etc/machine-id in lower case; "linux-" and the host name when it cannot be read.
    static std::string linuxMachineId();

    bool platformReady() const override { return true; }
    std::string osVersionText() const override;
    std::string computerName() const override;
    std::string machineId() const override;
    std::filesystem::path dataDirectory() const override { return dataDirectory_; }
    std::filesystem::path defaultReceiveDirectory() const override { return receiveDirectory_; }
    int64_t doubleClickIntervalMs() const override { return 500; }
    bool isHeadless() const override { return true; }
    std::vector<std::string> platformTags() const override { return {platformName()}; }
    std::string platformName() const override { return "linux"; }
    void setCommandKeyCapture(bool, const std::string&, const std::optional<std::string>&) override {}
    void setWindowsHiddenForLock(bool) override {}
    bool supportsPower() const override { return false; }
    bool supportsUpdate() const override { return false; }
    JSON::Value remoteUpdateProgress() override;
    void emit(const std::string&, const JSON::Value&) override {}
    JSON::Value mainWindowCommand(const std::string& command) override;
    JSON::Value mainWindowState() override;
    void setMirrorScreens(const std::vector<JSON::Value>&) override {}
    void mirrorWindowUpdate(const std::string&) override {}
    void openURL(const std::string&) override {}
    void openPath(const std::string&) override {}
    void pickFolder(const std::string&, std::function<void(std::string)> completion) override;
    int64_t clipboardChangeCount() const override { return 0; }
    bool supportsClipboardFiles() const override { return false; }
    std::optional<ClipContent> clipboardKinds() override { return std::nullopt; }
    void offerPromisedClipboard(int, int64_t, std::function<ClipContent()>) override {}
    std::optional<std::string> readClipboardText() override { return std::nullopt; }
    void writeClipboardText(const std::string&) override {}
    bool setPointerCapture(bool) override { return false; }
    void warpCursorToWindowPoint(int64_t, int64_t) override {}
    void setLaunchAtLogin(bool) override {}
    bool isMainWindowVisible() const override { return false; }
    void loadMainWindow(const std::string&) override {}
    std::optional<Bytes> readClipboardImage() override { return std::nullopt; }
    void writeClipboardImage(const Bytes&) override {}
    std::vector<std::string> readClipboardFiles() override { return {}; }
    void writeClipboardFiles(const std::vector<std::string>&) override {}
    void captureScreenshot(ScreenshotCompletion completion) override;
    bool startFeedbackCapture(const std::string&, FeedbackUpdate) override { return false; }
    void stopFeedbackCapture() override {}
    std::optional<JSON::Value> updaterStatus() override;
    std::optional<JSON::Value> checkForUpdate() override;
    std::optional<JSON::Value> installUpdate() override;
    std::string launchAtLoginStatus() const override { return ""; }
    int64_t displayRefreshHz() const override { return 0; }
    std::optional<JSON::Value> mainScreenInfo() const override;
    bool canWakeOthers() const override { return true; }
    // This machine's cards, gateway digest and wake-on-magic-packet setting, read afresh.
    JSON::Value wakeReport() override;
    std::shared_ptr<PadSource> padSource() const override { return nullptr; }
    bool supportsMask() const override { return false; }
    std::optional<MaskPlacement> maskPlacement() override { return std::nullopt; }
    std::optional<MaskPlacement> windowMaskPlacement(const std::string&) override { return std::nullopt; }
    bool supportsScreenWindows() const override { return false; }
    void openScreenWindow(const ScreenWinOpen&) override {}
    void closeScreenWindow(const std::string&) override {}
    void focusScreenWindow(const std::string&) override {}
    void emitToWindow(const std::string&, const std::string&, const JSON::Value&) override {}
    bool supportsDiagnostics() const override { return true; }
    // The machine as the system, $DISPLAY's X server and the encoder library describe it, read afresh.
    JSON::Value systemReport() override;
    // The login-window agent's log when this user can read it. The program writes no crash reports.
    std::vector<DiagLogSource> collectLogFiles() override { return loginAgentLog(kLoginAgentLogPath); }

    // Where the login-window agent, a root service, writes its log.
    static constexpr const char* kLoginAgentLogPath = "/var/log/qxvell/loginwindow.log";
    static constexpr int64_t kPlatformLogLimit = 512 * 1024;
    // The source for the agent's log at `path`, or nothing when it cannot be read.
    static std::vector<DiagLogSource> loginAgentLog(const std::string& path);

private:
    const std::filesystem::path dataDirectory_;
    const std::string name_;
    const std::filesystem::path receiveDirectory_;
};

}  // namespace qxvell
