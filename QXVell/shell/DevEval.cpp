#include "QXVell/shell/DevEval.h"

#ifdef QXVELL_DEV
#include <gtk/gtk.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <utility>

#include "QXVell/shell/MainThread.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/FileIO.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Random.h"
#include "QXVellCore/foundation/TcpListener.h"
#endif

namespace qxvell {

#ifndef QXVELL_DEV

std::unique_ptr<DevEval> DevEval::start(WebKitWebView*, const std::filesystem::path&) { return nullptr; }
void DevEval::addPage(const std::string&, WebKitWebView*) {}
void DevEval::removePage(const std::string&) {}
DevEval::~DevEval() = default;

#else

namespace {

// More connections than a tool makes at once are closed on arrival.
constexpr size_t kMaxConnections = 64;
constexpr int kPollMs = 1000;

int64_t nowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A weak reference to a web view that outlives it safely.
struct WeakView {
    explicit WeakView(WebKitWebView* view) { g_weak_ref_init(&ref, view); }
    ~WeakView() { g_weak_ref_clear(&ref); }
    WeakView(const WeakView&) = delete;
    WeakView& operator=(const WeakView&) = delete;
    // A strong reference the caller releases; null when the view is gone.
    WebKitWebView* take() { return static_cast<WebKitWebView*>(g_weak_ref_get(&ref)); }
    GWeakRef ref;
};

std::map<std::string, std::unique_ptr<WeakView>>& pageRegistry() {
    static auto* pages = new std::map<std::string, std::unique_ptr<WeakView>>();
    return *pages;
}

}  // namespace

// What the listener thread and the main thread's evaluations share: finished replies travel back
// through it, and the eventfd wakes the thread for them.
struct DevEval::Shared {
    ~Shared() {
        if (wake >= 0) ::close(wake);
    }
    void deliver(uint64_t connection, std::string bytes) {
        {
            std::lock_guard lock(mu);
            replies.emplace(connection, std::move(bytes));
        }
        const uint64_t one = 1;
        [[maybe_unused]] const ssize_t n = ::write(wake, &one, sizeof one);
    }

    int wake = -1;
    std::atomic<bool> running{true};
    std::string token;
    int port = 0;
    WeakView mainView{nullptr};
    std::mutex mu;
    std::map<uint64_t, std::string> replies;
};

namespace {

struct Connection {
    std::shared_ptr<TcpSocket> socket;
    Bytes buffer;
    int64_t lastActive = 0;
    bool evaluating = false;
    std::string out;  // the reply being written
    size_t sent = 0;
    // The reply is out: what the peer still sends is read and dropped until it closes, so that
    // closing does not reset the connection before the peer has read the reply.
    int64_t drainUntil = 0;
};

struct Pending {
    std::weak_ptr<DevEval::Shared> shared;
    uint64_t connection = 0;
};

void evaluated(GObject* source, GAsyncResult* result, gpointer data) {
    std::unique_ptr<Pending> pending(static_cast<Pending*>(data));
    GError* error = nullptr;
    JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), result, &error);
    std::optional<std::string> returned;
    std::string failure;
    if (value) {
        if (jsc_value_is_string(value)) {
            gchar* text = jsc_value_to_string(value);
            returned = text ? text : "null";
            g_free(text);
        } else {
            returned = "null";
        }
        g_object_unref(value);
    } else {
        failure = error && error->message ? error->message : "脚本出错";
    }
    g_clear_error(&error);
    if (auto shared = pending->shared.lock()) {
        shared->deliver(pending->connection, DevEval::replyBytes(DevEval::outcome(returned, failure)));
    }
}

// Main thread: the page named, then the script in it.
void evaluate(const std::weak_ptr<DevEval::Shared>& weak, uint64_t connection, const std::string& window,
              const std::string& script) {
    auto shared = weak.lock();
    if (!shared) return;
    WebKitWebView* view = nullptr;
    if (window.empty()) {
        view = shared->mainView.take();
    } else if (auto it = pageRegistry().find(window); it != pageRegistry().end()) {
        view = it->second->take();
    }
    if (!view) {
        const auto document = JSON::Value::object({{"ok", false}, {"error", "没有页面 " + window}});
        shared->deliver(connection, DevEval::replyBytes(document));
        return;
    }
    const std::string body = DevEval::wrapScript(script);
    webkit_web_view_call_async_javascript_function(view, body.c_str(), gssize(body.size()), nullptr, nullptr,
                                                   nullptr, nullptr, evaluated, new Pending{weak, connection});
    g_object_unref(view);
}

// The listener thread: accepts, reads, judges, hands complete requests to the main thread and
// writes the replies that come back; no call here blocks.
void serve(const std::shared_ptr<DevEval::Shared>& shared, const std::shared_ptr<TcpListener>& listener) {
    std::map<uint64_t, Connection> connections;
    uint64_t nextId = 1;
    std::vector<uint8_t> chunk(DevEval::kReadBytes);
    while (shared->running.load()) {
        std::vector<pollfd> fds{{listener->fd(), POLLIN, 0}, {shared->wake, POLLIN, 0}};
        std::vector<uint64_t> ids;
        for (auto& [id, c] : connections) {
            if (c.evaluating && c.out.empty()) continue;
            const bool writing = !c.out.empty() && c.sent < c.out.size();
            fds.push_back({c.socket->fd(), short(writing ? POLLOUT : POLLIN), 0});
            ids.push_back(id);
        }
        if (::poll(fds.data(), fds.size(), kPollMs) < 0 && errno != EINTR) break;
        if (!shared->running.load()) break;
        const int64_t now = nowMs();
        if (fds[1].revents & POLLIN) {
            uint64_t count = 0;
            [[maybe_unused]] const ssize_t n = ::read(shared->wake, &count, sizeof count);
            std::lock_guard lock(shared->mu);
            for (auto& [id, bytes] : shared->replies) {
                if (auto it = connections.find(id); it != connections.end()) {
                    it->second.out = std::move(bytes);
                    it->second.lastActive = now;
                }
            }
            shared->replies.clear();
        }
        if (fds[0].revents & POLLIN) {
            if (auto socket = listener->accept(0); socket && connections.size() < kMaxConnections) {
                setBlocking(socket->fd(), false);
                Connection fresh;
                fresh.socket = std::move(socket);
                fresh.lastActive = now;
                connections.emplace(nextId++, std::move(fresh));
            }
        }
        for (size_t i = 0; i < ids.size(); ++i) {
            auto it = connections.find(ids[i]);
            Connection& c = it->second;
            const short events = fds[i + 2].revents;
            bool close = false;
            if (c.drainUntil > 0) {
                if (events & (POLLIN | POLLERR | POLLHUP)) {
                    const ssize_t n = ::recv(c.socket->fd(), chunk.data(), chunk.size(), MSG_DONTWAIT);
                    close = n == 0 || (n < 0 && errno != EAGAIN && errno != EINTR);
                }
                close = close || now > c.drainUntil;
            } else if (!c.out.empty() && (events & (POLLOUT | POLLERR | POLLHUP))) {
                const ssize_t n = ::send(c.socket->fd(), c.out.data() + c.sent, c.out.size() - c.sent,
                                         MSG_DONTWAIT | MSG_NOSIGNAL);
                if (n > 0) {
                    c.sent += size_t(n);
                    c.lastActive = now;
                }
                close = n < 0 && errno != EAGAIN && errno != EINTR;
                if (!close && c.sent == c.out.size()) {
                    ::shutdown(c.socket->fd(), SHUT_WR);
                    c.drainUntil = now + DevEval::kIdleMs;
                }
            } else if (c.out.empty() && (events & (POLLIN | POLLERR | POLLHUP))) {
                const size_t room = DevEval::kMaxRequestBytes - c.buffer.size();
                const ssize_t n = ::recv(c.socket->fd(), chunk.data(), std::min(chunk.size(), room), MSG_DONTWAIT);
                if (n > 0) {
                    c.buffer.insert(c.buffer.end(), chunk.begin(), chunk.begin() + n);
                    c.lastActive = now;
                    const auto request = DevEval::parseRequest(c.buffer);
                    const auto verdict = DevEval::judge(c.buffer.size(), request, shared->token, shared->port);
                    if (verdict.action == DevEval::Verdict::refuse) {
                        c.out = DevEval::replyBytes(
                            JSON::Value::object({{"ok", false}, {"error", verdict.error}}), verdict.status);
                        c.buffer.clear();
                    } else if (verdict.action == DevEval::Verdict::run) {
                        c.evaluating = true;
                        std::weak_ptr<DevEval::Shared> weak = shared;
                        const uint64_t id = it->first;
                        MainThread::post([weak, id, window = request->window, script = request->script] {
                            evaluate(weak, id, window, script);
                        });
                        c.buffer.clear();
                    }
                } else {
                    // The peer ended (or failed) before its request was whole: no reply.
                    close = n == 0 || (errno != EAGAIN && errno != EINTR);
                }
            }
            if (c.drainUntil == 0 && (!c.evaluating || !c.out.empty())) {
                close = close || now - c.lastActive > DevEval::kIdleMs;
            }
            if (close) connections.erase(it);
        }
    }
}

}  // namespace

std::unique_ptr<DevEval> DevEval::start(WebKitWebView* mainView, const std::filesystem::path& dataDirectory) {
    const char* value = std::getenv(kPortVariable);
    if (!value) return nullptr;
    const auto port = portFrom(value);
    if (!port) return nullptr;
    const auto fail = [](const std::string& reason) -> std::unique_ptr<DevEval> {
        Log::write("[开发] 页面脚本接口开不了：" + reason);
        return nullptr;
    };
    errno = 0;
    auto listener = TcpListener::listenIPv4(*port, true);
    if (!listener) return fail(errno ? std::strerror(errno) : "监听失败");
    auto shared = std::make_shared<Shared>();
    shared->port = listener->port();
    g_weak_ref_set(&shared->mainView.ref, mainView);
    shared->token = Random::hex(32);
    if (!FileIO::replace(dataDirectory / kTokenFile, Data::view(shared->token), FileIO::kPrivateFile)) {
        return fail("令牌文件写不了");
    }
    shared->wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (shared->wake < 0) return fail(std::strerror(errno));
    std::unique_ptr<DevEval> endpoint(new DevEval());
    endpoint->port_ = shared->port;
    endpoint->shared_ = shared;
    // The thread holds the shared state, never the endpoint, which joins it before going.
    endpoint->thread_ = NamedThread("dev-eval", [shared, listener] { serve(shared, listener); });
    if (!endpoint->thread_.joinable()) return fail("线程起不来");
    Log::write("[开发] 页面脚本接口 http://127.0.0.1:" + std::to_string(endpoint->port_) + "/eval");
    return endpoint;
}

DevEval::~DevEval() {
    if (!shared_) return;
    shared_->running = false;
    const uint64_t one = 1;
    [[maybe_unused]] const ssize_t n = ::write(shared_->wake, &one, sizeof one);
    thread_.join();
}

void DevEval::addPage(const std::string& name, WebKitWebView* view) {
    pageRegistry()[name] = std::make_unique<WeakView>(view);
}

void DevEval::removePage(const std::string& name) { pageRegistry().erase(name); }

#endif

}  // namespace qxvell
