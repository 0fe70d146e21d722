#pragma once
// Headless Chromium driven over its DevTools pipe (file descriptors 3 and 4): one page target,
// commands with their answers, script evaluation and page-to-test bindings. The browser runs in
// its own process group and ends with this object. No test framework here: benchmarks use it too.
#include <sys/types.h>

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "QXVellCore/foundation/JSON.h"
#include "support/PageDriver.h"

namespace qxvell::test {

class ChromiumPage : public PageDriver {
public:
    // Gets each binding call: the binding's name and the text the page passed.
    using BindingHandler = std::function<void(const std::string& name, const std::string& payload)>;

    // The browser's path, or empty when none is installed.
    static std::string findChromium();

    // Starts the browser with its profile and log in `folder`; started() says whether it runs.
    explicit ChromiumPage(const std::filesystem::path& folder);
    ~ChromiumPage() override;
    ChromiumPage(const ChromiumPage&) = delete;
    ChromiumPage& operator=(const ChromiumPage&) = delete;

    bool started() const { return pid_ > 0; }
    // Attaches to the first page target; false (reason in error()) when that fails.
    bool attach(int64_t timeoutMs = 60000);
    // A binding window.<name>(text) whose calls reach `handler` on the reader thread.
    bool addBinding(const std::string& name, BindingHandler handler);
    // A script run in every new document before the page's own scripts.
    bool addStartScript(const std::string& source);
    bool navigate(const std::string& url);
    // Evaluates an expression (awaiting a promise) and returns its value; none on an exception or
    // timeout (the reason in error()).
    std::optional<JSON::Value> evaluate(const std::string& expression, int64_t timeoutMs = 30000) override;
    // Text inserted as the browser's own input would.
    bool typeText(const std::string& text) override;
    // Runs a script without waiting for it; callable from any thread.
    void fire(const std::string& expression);
    // A page-session command and its result.
    std::optional<JSON::Value> command(const std::string& method, JSON::Value params, int64_t timeoutMs = 30000);

    std::string error() const override;
    std::string log() const;
    void stop();

private:
    int64_t send(const std::string& method, JSON::Value params, bool toPage);
    std::optional<JSON::Value> wait(int64_t id, int64_t timeoutMs);
    void readLoop();

    std::filesystem::path folder_;
    pid_t pid_ = -1;
    int commandFd_ = -1;
    int replyFd_ = -1;
    std::thread reader_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::mutex sendMu_;
    int64_t nextId_ = 1;
    std::string session_;
    std::map<int64_t, JSON::Value> answers_;
    std::map<std::string, BindingHandler> bindings_;
    std::string error_;
    bool ended_ = false;
};

}  // namespace qxvell::test
