#include "support/ChromiumPage.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <vector>

#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/FileIO.h"
#include "QXVellCore/foundation/Thread.h"

extern char** environ;

namespace qxvell::test {

std::string ChromiumPage::findChromium() {
    for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
        if (access(path, X_OK) == 0) return path;
    return "";
}

ChromiumPage::ChromiumPage(const std::filesystem::path& folder) : folder_(folder) {
    const std::string exe = findChromium();
    if (exe.empty()) return;
    std::filesystem::create_directories(folder_ / "profile");
    int toBrowser[2], fromBrowser[2];
    if (pipe2(toBrowser, O_CLOEXEC) != 0) return;
    if (pipe2(fromBrowser, O_CLOEXEC) != 0) {
        ::close(toBrowser[0]);
        ::close(toBrowser[1]);
        return;
    }
    const std::vector<std::string> args = {exe,
                                           "--headless",
                                           "--no-sandbox",
                                           "--disable-gpu",
                                           "--disable-quic",
                                           "--no-first-run",
                                           "--disable-background-networking",
                                           "--disable-component-update",
                                           "--disable-sync",
                                           "--disable-dev-shm-usage",
                                           "--disable-background-timer-throttling",
                                           "--disable-renderer-backgrounding",
                                           "--disable-backgrounding-occluded-windows",
                                           "--window-size=1280,800",
                                           "--user-data-dir=" + (folder_ / "profile").string(),
                                           "--remote-debugging-pipe",
                                           "about:blank"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const std::string logPath = (folder_ / "browser.log").string();
    posix_spawn_file_actions_t files;
    posix_spawn_file_actions_init(&files);
    posix_spawn_file_actions_addopen(&files, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&files, 1, 2);
    posix_spawn_file_actions_adddup2(&files, toBrowser[0], 3);
    posix_spawn_file_actions_adddup2(&files, fromBrowser[1], 4);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    if (posix_spawn(&pid_, exe.c_str(), &files, &attr, argv.data(), environ) != 0) pid_ = -1;
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&files);
    ::close(toBrowser[0]);
    ::close(fromBrowser[1]);
    commandFd_ = toBrowser[1];
    replyFd_ = fromBrowser[0];
    if (pid_ > 0) reader_ = std::thread([this] { readLoop(); });
}

ChromiumPage::~ChromiumPage() { stop(); }

void ChromiumPage::stop() {
    if (pid_ > 0) {
        kill(-pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    {
        std::lock_guard<std::mutex> lock(sendMu_);
        if (commandFd_ >= 0) ::close(commandFd_);
        commandFd_ = -1;
    }
    if (reader_.joinable()) reader_.join();
    if (replyFd_ >= 0) ::close(replyFd_);
    replyFd_ = -1;
}

std::string ChromiumPage::error() const {
    std::lock_guard<std::mutex> lock(mu_);
    return error_;
}

std::string ChromiumPage::log() const {
    const auto bytes = FileIO::read(folder_ / "browser.log");
    return bytes ? Data::string(*bytes) : std::string();
}

void ChromiumPage::readLoop() {
    std::string buffer;
    char chunk[65536];
    while (true) {
        pollfd p{replyFd_, POLLIN, 0};
        const int ready = ::poll(&p, 1, 200);
        if (ready < 0 && errno != EINTR) break;
        if (ready <= 0) {
            std::lock_guard<std::mutex> lock(sendMu_);
            if (commandFd_ < 0) break;
            continue;
        }
        const ssize_t n = ::read(replyFd_, chunk, sizeof chunk);
        if (n <= 0) break;
        buffer.append(chunk, size_t(n));
        size_t end;
        while ((end = buffer.find('\0')) != std::string::npos) {
            const std::string text = buffer.substr(0, end);
            buffer.erase(0, end + 1);
            const auto doc = JSON::parseText(text);
            if (!doc || !doc->isObject()) continue;
            if (JSON::has(*doc, "id")) {
                std::lock_guard<std::mutex> lock(mu_);
                answers_[JSON::int_(*doc, "id", 0)] = *doc;
                cv_.notify_all();
                continue;
            }
            if (JSON::string(*doc, "method", "") == "Runtime.bindingCalled") {
                const JSON::Value params = JSON::dict(*doc, "params").value_or(JSON::Value::object());
                const std::string name = JSON::string(params, "name", "");
                BindingHandler handler;
                {
                    std::lock_guard<std::mutex> lock(mu_);
                    auto it = bindings_.find(name);
                    if (it != bindings_.end()) handler = it->second;
                }
                if (handler) handler(name, JSON::string(params, "payload", ""));
            }
        }
    }
    std::lock_guard<std::mutex> lock(mu_);
    ended_ = true;
    cv_.notify_all();
}

int64_t ChromiumPage::send(const std::string& method, JSON::Value params, bool toPage) {
    std::lock_guard<std::mutex> lock(sendMu_);
    if (commandFd_ < 0) return 0;
    const int64_t id = nextId_++;
    JSON::Value message = JSON::Value::object({{"id", id}, {"method", method}, {"params", std::move(params)}});
    if (toPage) {
        std::lock_guard<std::mutex> guard(mu_);
        message.set("sessionId", session_);
    }
    std::string text = JSON::text(message);
    text.push_back('\0');
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(commandFd_, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        done += size_t(n);
    }
    return id;
}

std::optional<JSON::Value> ChromiumPage::wait(int64_t id, int64_t timeoutMs) {
    if (id == 0) return std::nullopt;
    std::unique_lock<std::mutex> lock(mu_);
    const bool got = cv_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                                  [&] { return answers_.count(id) > 0 || ended_; });
    if (!got || answers_.count(id) == 0) {
        error_ = ended_ ? "the browser ended" : "no answer in time";
        return std::nullopt;
    }
    JSON::Value answer = answers_[id];
    answers_.erase(id);
    if (auto failure = JSON::dict(answer, "error")) {
        error_ = JSON::text(*failure);
        return std::nullopt;
    }
    return JSON::dict(answer, "result").value_or(JSON::Value::object());
}

bool ChromiumPage::attach(int64_t timeoutMs) {
    const int64_t due = Clock::ms() + timeoutMs;
    std::string target;
    while (target.empty() && Clock::ms() < due) {
        const auto result = wait(send("Target.getTargets", JSON::Value::object(), false), 10000);
        if (result) {
            for (const auto& info : JSON::array(*result, "targetInfos").elements()) {
                if (JSON::string(info, "type", "") == "page") target = JSON::string(info, "targetId", "");
            }
        }
        if (target.empty()) sleepMs(100);
    }
    if (target.empty()) return false;
    const auto attached = wait(
        send("Target.attachToTarget", JSON::Value::object({{"targetId", target}, {"flatten", true}}), false), 10000);
    if (!attached) return false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        session_ = JSON::string(*attached, "sessionId", "");
    }
    return command("Page.enable", JSON::Value::object()) && command("Runtime.enable", JSON::Value::object());
}

std::optional<JSON::Value> ChromiumPage::command(const std::string& method, JSON::Value params, int64_t timeoutMs) {
    return wait(send(method, std::move(params), true), timeoutMs);
}

bool ChromiumPage::addBinding(const std::string& name, BindingHandler handler) {
    {
        std::lock_guard<std::mutex> lock(mu_);
        bindings_[name] = std::move(handler);
    }
    return command("Runtime.addBinding", JSON::Value::object({{"name", name}})).has_value();
}

bool ChromiumPage::addStartScript(const std::string& source) {
    return command("Page.addScriptToEvaluateOnNewDocument", JSON::Value::object({{"source", source}})).has_value();
}

bool ChromiumPage::navigate(const std::string& url) {
    return command("Page.navigate", JSON::Value::object({{"url", url}})).has_value();
}

std::optional<JSON::Value> ChromiumPage::evaluate(const std::string& expression, int64_t timeoutMs) {
    const auto result = command("Runtime.evaluate",
                                JSON::Value::object({{"expression", expression},
                                                     {"awaitPromise", true},
                                                     {"returnByValue", true}}),
                                timeoutMs);
    if (!result) return std::nullopt;
    if (auto thrown = JSON::dict(*result, "exceptionDetails")) {
        std::lock_guard<std::mutex> lock(mu_);
        error_ = JSON::text(*thrown);
        return std::nullopt;
    }
    const JSON::Value remote = JSON::dict(*result, "result").value_or(JSON::Value::object());
    return JSON::value(remote, "value").value_or(JSON::Value());
}

void ChromiumPage::fire(const std::string& expression) {
    send("Runtime.evaluate", JSON::Value::object({{"expression", expression}}), true);
}

bool ChromiumPage::typeText(const std::string& text) {
    return command("Input.insertText", JSON::Value::object({{"text", text}})).has_value();
}

}  // namespace qxvell::test
