#pragma once
// The host platform of the desktop program: the main window and its page, reached from any core
// thread through the GUI thread; the windowless answers for everything the desktop does not take
// over yet.
#include <atomic>
#include <functional>
#include <memory>

#include "QXVell/HeadlessHostPlatform.h"

namespace qxvell {

class MainWindow;
class VellHost;

// The page a window shows, as the platform sees it.
class PageHost {
public:
    virtual ~PageHost() = default;
    // Any thread: delivers a UI event to the page once it has loaded.
    virtual void emit(const std::string& name, const JSON::Value& payload) = 0;
    // Any thread: loads the address.
    virtual void load(const std::string& url) = 0;
};

class LinuxHostPlatform : public HeadlessHostPlatform {
public:
    LinuxHostPlatform(std::shared_ptr<PageHost> webHost, std::filesystem::path dataDirectory,
                      std::filesystem::path receiveDirectory);

    // Set once during launch, on the GUI thread, before the host starts.
    void setWindow(std::weak_ptr<MainWindow> window) { window_ = std::move(window); }
    void setHost(std::weak_ptr<VellHost> host) { host_ = std::move(host); }
    // Asks the program to end through its quit decision (GUI thread).
    void setTerminate(std::function<void()> terminate) { terminate_ = std::move(terminate); }

    // The page confirmed the quit: the quit decision lets it through.
    bool confirmedQuit() const { return confirmedQuit_.load(); }

    bool isHeadless() const override { return false; }
    // A controller may shut this machine down or restart it, through the login manager.
    bool supportsPower() const override { return true; }
    JSON::Value remoteUpdateCommand(const std::string& op, const std::string& action) override;
    void emit(const std::string& name, const JSON::Value& payload) override;
    void emitToWindow(const std::string& window, const std::string& name, const JSON::Value& payload) override;
    JSON::Value mainWindowCommand(const std::string& command) override;
    JSON::Value mainWindowState() override;
    bool isMainWindowVisible() const override;
    void loadMainWindow(const std::string& url) override;

private:
    // GUI thread.
    void runWindowCommand(const std::string& command);
    JSON::Value windowState() const;

    const std::shared_ptr<PageHost> webHost_;
    std::weak_ptr<MainWindow> window_;
    std::weak_ptr<VellHost> host_;
    std::function<void()> terminate_;
    std::atomic<bool> confirmedQuit_{false};
};

}  // namespace qxvell
