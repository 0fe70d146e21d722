#include "support/QXVellWindow.h"

#include <chrono>
#include <thread>

#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/TcpSocket.h"

namespace qxvell::test {

namespace {

using Steady = std::chrono::steady_clock;
constexpr const char* kAnnounce = "[开发] 页面脚本接口 http://127.0.0.1:";

// A short pause between looks at something the program writes: the program gives no event to wait
// on, so the look repeats until the deadline.
void breath() { std::this_thread::sleep_for(std::chrono::milliseconds(50)); }

}  // namespace

std::unique_ptr<QXVellWindow> QXVellWindow::start(DesktopSession& session, const std::filesystem::path& program,
                                                  int64_t timeoutMs, std::string* error, const Prepare& prepare) {
    std::unique_ptr<QXVellWindow> window(new QXVellWindow());
    auto env = session.environment();
    env.push_back("QXVELL_DATA_DIR=" + (window->data_ / "data").string());
    env.push_back("QXVELL_DEV_EVAL_PORT=0");
    env.push_back("QXVELL_NO_GUIDE=1");
    env.push_back("QXVELL_NO_AUTOSTART=1");
    env.push_back("HOME=" + window->data_.path().string());
    const auto fail = [&](const std::string& reason) -> std::unique_ptr<QXVellWindow> {
        if (error) *error = reason + "\n" + (window ? window->output() : "");
        return nullptr;
    };
    if (std::string why; prepare && !prepare(window->data_ / "data", env, why)) return fail(why);
    window->programPath_ = program;
    window->environment_ = std::move(env);
    if (std::string why; !window->launch(timeoutMs, why)) return fail(why);
    return window;
}

bool QXVellWindow::launch(int64_t timeoutMs, std::string& why) {
    port_ = 0;
    token_.clear();
    std::filesystem::remove(data_ / "output.log");
    std::filesystem::remove(data_ / "data" / "dev-eval.token");
    program_ = ChildProcess::start({programPath_.string()}, environment_, (data_ / "output.log").string());
    if (!program_) return why = "the program did not start", false;
    const auto deadline = Steady::now() + std::chrono::milliseconds(timeoutMs);
    while (port_ == 0) {
        const std::string out = output();
        if (const size_t at = out.find(kAnnounce); at != std::string::npos) {
            const size_t from = at + std::string(kAnnounce).size();
            const size_t slash = out.find("/eval", from);
            if (slash != std::string::npos) port_ = std::stoi(out.substr(from, slash - from));
        }
        if (port_ == 0) {
            if (Steady::now() > deadline) return why = "no endpoint announced", false;
            breath();
        }
    }
    token_ = readFile(data_ / "data" / "dev-eval.token");
    if (token_.size() != 64) return why = "no token file", false;
    return true;
}

bool QXVellWindow::restart(int64_t timeoutMs, std::string* error) {
    if (program_) program_->stop();
    program_.reset();
    std::string why;
    if (launch(timeoutMs, why)) return true;
    if (error) *error = why + "\n" + output();
    return false;
}

QXVellWindow::~QXVellWindow() {
    if (program_) program_->stop();
}

std::string QXVellWindow::output() const { return readFile(data_ / "output.log"); }

std::string QXVellWindow::request(const std::string& script, const std::string& window) const {
    const std::string path = window.empty() ? "/eval" : "/eval?win=" + window;
    return "POST " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) + "\r\nX-QXVell-Token: " + token_ +
           "\r\nContent-Type: text/plain\r\nContent-Length: " + std::to_string(script.size()) + "\r\n\r\n" + script;
}

std::optional<std::string> QXVellWindow::exchange(int port, const std::vector<std::string>& pieces, int64_t timeoutMs) {
    const auto deadline = Steady::now() + std::chrono::milliseconds(timeoutMs);
    const auto left = [&] {
        return std::max<int64_t>(
            1, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count());
    };
    auto socket = TcpSocket::connect("127.0.0.1", port, left());
    if (!socket) return std::nullopt;
    socket->setNoDelay(true);
    for (const auto& piece : pieces) {
        if (!socket->writeWithTimeout(Data::view(piece), left())) return std::nullopt;
    }
    std::string reply;
    while (Steady::now() < deadline) {
        auto bytes = socket->read(65536, left());
        if (!bytes) return reply;  // the endpoint closed
        reply.append(bytes->begin(), bytes->end());
    }
    return std::nullopt;
}

std::optional<QXVellWindow::Answer> QXVellWindow::answerOf(const std::string& reply) {
    const size_t end = reply.find("\r\n\r\n");
    if (reply.rfind("HTTP/1.1 ", 0) != 0 || end == std::string::npos) return std::nullopt;
    auto document = JSON::parseText(reply.substr(end + 4));
    if (!document) return std::nullopt;
    return Answer{std::atoi(reply.c_str() + 9), std::move(*document)};
}

std::optional<QXVellWindow::Answer> QXVellWindow::eval(const std::string& script, const std::string& window,
                                                       int64_t timeoutMs) {
    auto reply = exchange(port_, {request(script, window)}, timeoutMs);
    if (!reply) return std::nullopt;
    return answerOf(*reply);
}

QXVellWindow::Prepare QXVellWindow::addingEnvironment(std::vector<std::string> entries) {
    return [entries = std::move(entries)](const std::filesystem::path&, std::vector<std::string>& environment,
                                          std::string&) {
        environment.insert(environment.end(), entries.begin(), entries.end());
        return true;
    };
}

bool QXVellWindow::waitFor(const std::string& expression, int64_t timeoutMs) {
    const auto deadline = Steady::now() + std::chrono::milliseconds(timeoutMs);
    while (Steady::now() < deadline) {
        const auto answer = eval("return Boolean(" + expression + ");", "", timeoutMs);
        if (answer && answer->document.get("result") == JSON::Value(true)) return true;
        breath();
    }
    return false;
}

}  // namespace qxvell::test
