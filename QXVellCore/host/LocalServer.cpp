#include "QXVellCore/host/LocalServer.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <fstream>
#include <iterator>
#include <sstream>
#include <vector>

#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/TcpListener.h"
#include "QXVellCore/foundation/TcpSocket.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/host/WebSocketConn.h"
#include "QXVellCore/host/WebSocketFrame.h"

namespace qxvell {

namespace {

std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return s;
}

bool isTrimmedSpace(char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

std::string trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && isTrimmedSpace(s[b])) ++b;
    while (e > b && isTrimmedSpace(s[e - 1])) --e;
    return s.substr(b, e - b);
}

bool validUtf8(const std::string& s) { return Data::utf8Text(Data::view(s)) == s; }

// None when a "%" is not followed by two hex digits or the result is not UTF-8.
std::optional<std::string> percentDecode(const std::string& s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '%') {
            out += s[i];
            continue;
        }
        if (i + 2 >= s.size() || !std::isxdigit(uint8_t(s[i + 1])) || !std::isxdigit(uint8_t(s[i + 2])))
            return std::nullopt;
        out += char(std::stoi(s.substr(i + 1, 2), nullptr, 16));
        i += 2;
    }
    if (!validUtf8(out)) return std::nullopt;
    return out;
}

std::vector<std::string> splitSpaces(const std::string& line) {
    std::vector<std::string> out;
    std::string piece;
    for (char c : line) {
        if (c == ' ') {
            if (!piece.empty()) out.push_back(std::move(piece));
            piece.clear();
        } else {
            piece += c;
        }
    }
    if (!piece.empty()) out.push_back(std::move(piece));
    return out;
}

std::optional<Bytes> readWholeFile(const std::filesystem::path& path) {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec)) return std::nullopt;
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return data;
}

// The server and connection whose thread this is; stop, called from a connection's own thread,
// does not wait for that thread.
struct Serving {
    const LocalServer* server = nullptr;
    uint64_t id = 0;
};
thread_local Serving serving;

LocalServer::Response textResponse(int status, std::string reason, std::string type, std::string body) {
    return {status, std::move(reason), std::move(type), "no-cache", Data::bytes(body)};
}

}  // namespace

std::shared_ptr<LocalServer> LocalServer::create(std::filesystem::path root) {
    return std::shared_ptr<LocalServer>(new LocalServer(std::move(root)));
}

LocalServer::LocalServer(std::filesystem::path root)
    : root_(std::move(root)), budget_(std::make_shared<WebSocketBudget>(kWebSocketHeldMax)) {}

LocalServer::~LocalServer() {
    running_ = false;
    if (listener_) listener_->close();
    acceptThread_.join();
    // A connection thread keeps the server alive while it serves, so by now every one has ended or
    // is ending without touching it; the one running this destructor, if any, is left to end alone.
    for (auto& [id, connection] : connections_) {
        if (connection.socket) connection.socket->close();
    }
    connections_.clear();
}

void LocalServer::setRoot(std::filesystem::path root) {
    std::lock_guard<std::mutex> guard(rootLock_);
    root_ = std::move(root);
}

void LocalServer::setPackRoot(std::optional<std::filesystem::path> packRoot) {
    std::lock_guard<std::mutex> guard(rootLock_);
    packRoot_ = std::move(packRoot);
}

void LocalServer::setOnWebSocket(WebSocketHook hook) {
    std::lock_guard<std::mutex> guard(hookLock_);
    onWebSocket_ = std::move(hook);
}

void LocalServer::setLimits(size_t maxConnections, int64_t headDeadlineMs) {
    std::lock_guard<std::mutex> guard(connLock_);
    maxConnections_ = maxConnections;
    headDeadlineMs_ = headDeadlineMs;
}

void LocalServer::setWebSocketHeldMax(size_t bytes) { budget_->setMax(bytes); }

size_t LocalServer::webSocketHeld() const { return budget_->held(); }

uint64_t LocalServer::displacedConnections() {
    std::lock_guard<std::mutex> guard(connLock_);
    return displaced_;
}

size_t LocalServer::openConnections() {
    std::lock_guard<std::mutex> guard(connLock_);
    return size_t(std::count_if(connections_.begin(), connections_.end(),
                                [](const auto& entry) { return !entry.second.ended && !entry.second.displaced; }));
}

void LocalServer::setWaiting(bool waiting) {
    if (serving.server != this) return;
    std::lock_guard<std::mutex> guard(connLock_);
    const auto found = connections_.find(serving.id);
    if (found == connections_.end()) return;
    // A wait already under way keeps its start: a new connection waits from its accept.
    if (!waiting) found->second.waitingSince = 0;
    else if (found->second.waitingSince == 0) found->second.waitingSince = std::max<int64_t>(1, Clock::ms());
}

int LocalServer::start(int port, int64_t waitMs, const std::function<void()>& onPortBusy) {
    if (running_) return port_;
    if (started_) return 0;  // a stopped server stays stopped
    // A hand-edited port beyond the 16-bit range is treated like no wish at all.
    if (port > 65535) port = 0;
    if (port > 0 && !listener_) {
        const int64_t first = Clock::ms();
        bool told = false;
        for (;;) {
            listener_ = TcpListener::listenIPv4(port, true);
            if (listener_ || Clock::ms() >= first + waitMs) break;
            if (!told && onPortBusy) onPortBusy();
            told = true;
            sleepMs(kRetryMs);
        }
    }
    if (!listener_) listener_ = TcpListener::listenIPv4(0, true);
    if (!listener_) return 0;
    started_ = true;
    port_ = listener_->port();
    running_ = true;
    std::weak_ptr<LocalServer> weak = weak_from_this();
    auto listener = listener_;
    {
        std::lock_guard<std::mutex> guard(acceptLock_);
        acceptThread_ = NamedThread("ui-server", [weak, listener] { acceptLoop(weak, listener); });
        if (!acceptThread_.joinable()) {
            Log::write("[界面] 开不了接收连接的线程，界面服务没起来");
            running_ = false;
            listener_->close();
            return 0;
        }
    }
    return port_;
}

void LocalServer::stop() {
    running_ = false;
    if (listener_) listener_->close();
    NamedThread accepting;
    {
        std::lock_guard<std::mutex> guard(acceptLock_);
        accepting = std::move(acceptThread_);
    }
    // The closed listener wakes its wait; after this no connection is added.
    accepting.join();
    endConnections(kStopWaitMs);
}

void LocalServer::endConnections(int64_t waitMs) {
    const uint64_t own = serving.server == this ? serving.id : 0;
    std::vector<NamedThread> ended;
    {
        std::unique_lock<std::mutex> guard(connLock_);
        // Shutting a socket ends a blocked read at once, a WebSocket reader's included.
        for (auto& [id, connection] : connections_) {
            if (connection.socket) connection.socket->close();
        }
        connectionEnded_.wait_for(guard, std::chrono::milliseconds(waitMs), [&] {
            return std::all_of(connections_.begin(), connections_.end(),
                               [&](const auto& entry) { return entry.second.ended || entry.first == own; });
        });
        takeEndedLocked(ended);
    }
    // Joined outside the lock: a thread that has marked its end only has its own exit left.
    ended.clear();
}

void LocalServer::takeEndedLocked(std::vector<NamedThread>& ended) {
    for (auto it = connections_.begin(); it != connections_.end();) {
        if (it->second.ended) {
            ended.push_back(std::move(it->second.thread));
            it = connections_.erase(it);
        } else {
            ++it;
        }
    }
}

void LocalServer::startConnection(const std::shared_ptr<TcpSocket>& socket) {
    std::vector<NamedThread> ended;
    std::string line;
    {
        std::lock_guard<std::mutex> guard(connLock_);
        takeEndedLocked(ended);
        size_t open = 0;
        Connection* oldest = nullptr;
        for (auto& [id, connection] : connections_) {
            if (connection.displaced) continue;
            ++open;
            // The one that has waited longest for a head: idle or slow, it gives way to a newcomer.
            if (connection.waitingSince > 0 && (!oldest || connection.waitingSince < oldest->waitingSince))
                oldest = &connection;
        }
        if (running_ && open >= maxConnections_ && oldest) {
            oldest->displaced = true;
            if (oldest->socket) oldest->socket->close();
            ++displaced_;
            if (!loggedFull_) line = "[界面] 同时连着的已有 " + std::to_string(open) + " 条，关掉等得最久的一条";
            loggedFull_ = true;
            --open;
        }
        if (!running_) {
            socket->close();
        } else if (open >= maxConnections_) {
            // Every connection is busy answering or carries a WebSocket: the newest waits for none.
            socket->close();
            if (!loggedFull_) line = "[界面] 同时连着的已有 " + std::to_string(connections_.size()) + " 条，新来的先关掉";
            loggedFull_ = true;
        } else {
            const uint64_t id = ++nextConnection_;
            Connection& connection = connections_[id];
            connection.socket = socket;
            connection.waitingSince = std::max<int64_t>(1, Clock::ms());
            std::weak_ptr<LocalServer> weak = weak_from_this();
            connection.thread = NamedThread("ui-conn", [weak, socket, id] {
                auto self = weak.lock();
                if (!self) return;
                serving = {self.get(), id};
                self->serveConnection(socket);
                self->connectionEnded(id);
                serving = {};
            });
            if (!connection.thread.joinable()) {
                connections_.erase(id);
                socket->close();
                if (!loggedNoThread_) line = "[界面] 开不了新线程（进程的线程数到顶了），这条连接先关掉";
                loggedNoThread_ = true;
            } else {
                loggedNoThread_ = false;
                if (open + 1 < maxConnections_) loggedFull_ = false;
            }
        }
    }
    if (!line.empty()) Log::write(line);
    ended.clear();
}

void LocalServer::connectionEnded(uint64_t id) {
    {
        std::lock_guard<std::mutex> guard(connLock_);
        auto it = connections_.find(id);
        if (it != connections_.end()) {
            it->second.ended = true;
            it->second.socket.reset();
        }
    }
    connectionEnded_.notify_all();
}

void LocalServer::acceptLoop(std::weak_ptr<LocalServer> weak, std::shared_ptr<TcpListener> listener) {
    AcceptBackoff backoff;
    for (;;) {
        {
            auto self = weak.lock();
            if (!self || !self->running_) return;
        }
        if (listener->isClosed()) {
            sleepMs(50);
            continue;
        }
        int error = 0;
        auto socket = listener->accept(1000, &error);
        const int64_t pause = backoff.next(error);
        if (backoff.episodeBegan()) Log::write("[界面] 文件描述符用完了，先缓一缓再接新连接");
        if (pause > 0) {
            sleepMs(pause);
            continue;
        }
        if (!socket) continue;
        if (auto self = weak.lock()) self->startConnection(socket);
    }
}

std::optional<LocalServer::RequestHead> LocalServer::parseHead(ByteView buffer) {
    static const uint8_t kEnd[4] = {'\r', '\n', '\r', '\n'};
    auto end = std::search(buffer.begin(), buffer.end(), std::begin(kEnd), std::end(kEnd));
    if (end == buffer.end()) return std::nullopt;
    const size_t headSize = size_t(end - buffer.begin());
    RequestHead head;
    head.remaining.assign(buffer.begin() + headSize + 4, buffer.end());
    const std::string text = Data::utf8Text(buffer.subspan(0, headSize));
    size_t at = 0;
    bool firstLine = true;
    for (;;) {
        const size_t next = text.find("\r\n", at);
        const std::string line = text.substr(at, next == std::string::npos ? std::string::npos : next - at);
        if (firstLine) {
            head.requestLine = line;
            firstLine = false;
        } else {
            const size_t colon = line.find(':');
            if (colon != std::string::npos) {
                const std::string name = lower(line.substr(0, colon));
                if (head.headers.contains(name)) head.repeated.insert(name);
                head.headers[name] = trim(line.substr(colon + 1));
            }
        }
        if (next == std::string::npos) break;
        at = next + 2;
    }
    return head;
}

std::optional<LocalServer::RequestHead> LocalServer::readRequestHead(TcpSocket& socket, Bytes& carry) {
    Bytes buffer = std::move(carry);
    carry.clear();
    int64_t limit;
    {
        std::lock_guard<std::mutex> guard(connLock_);
        limit = headDeadlineMs_;
    }
    // One deadline for the whole head: a client that sends a byte now and then holds no thread.
    const int64_t deadline = Clock::ms() + limit;
    setWaiting(true);
    for (;;) {
        if (auto head = parseHead(buffer)) {
            setWaiting(false);
            return head;
        }
        if (buffer.size() > kHeadLimit) return std::nullopt;
        const int64_t left = deadline - Clock::ms();
        if (left <= 0) return std::nullopt;
        auto got = socket.read(kReadChunk, left);
        if (!got || got->empty()) return std::nullopt;
        buffer.insert(buffer.end(), got->begin(), got->end());
    }
}

std::string LocalServer::mimeType(const std::string& path) {
    const std::string name = std::filesystem::path(path).filename().string();
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "application/octet-stream";
    static const std::map<std::string, std::string> table = {
        {"html", "text/html; charset=utf-8"},
        {"js", "text/javascript; charset=utf-8"},
        {"mjs", "text/javascript; charset=utf-8"},
        {"css", "text/css; charset=utf-8"},
        {"json", "application/json; charset=utf-8"},
        {"svg", "image/svg+xml"},
        {"png", "image/png"},
        {"jpg", "image/jpeg"},
        {"jpeg", "image/jpeg"},
        {"webp", "image/webp"},
        {"ico", "image/x-icon"},
        {"woff2", "font/woff2"},
        {"woff", "font/woff"},
        {"ttf", "font/ttf"},
        {"wasm", "application/wasm"},
        {"glsl", "text/plain; charset=utf-8"},
        {"txt", "text/plain; charset=utf-8"},
    };
    auto it = table.find(lower(name.substr(dot + 1)));
    return it == table.end() ? "application/octet-stream" : it->second;
}

bool LocalServer::isOwnHost(const std::string& host, int port) {
    const std::string suffix = ":" + std::to_string(port);
    const std::string name = lower(host);
    return name == "127.0.0.1" + suffix || name == "localhost" + suffix || name == "[::1]" + suffix;
}

LocalServer::Response LocalServer::route(const std::string& method, const std::string& target) const {
    if (method != "GET" && method != "HEAD") return textResponse(405, "Error", "text/plain", "method not allowed");
    const std::string raw = target.substr(0, target.find('?'));
    std::string path = percentDecode(raw).value_or(raw);
    if (path == "/") path = "/index.html";
    // A target such as "?x" decodes to nothing: there is no file to look for.
    if (path.empty() || path[0] != '/') return textResponse(404, "Not Found", "text/plain", "not found");
    if (path.rfind("/api", 0) == 0 || path.find("..") != std::string::npos || path.find('\\') != std::string::npos)
        return textResponse(404, "Not Found", "application/json", "{}");

    std::filesystem::path file;
    {
        std::lock_guard<std::mutex> guard(rootLock_);
        std::string relative = path.substr(1);
        file = root_;
        if (packRoot_ && relative.rfind("ui/", 0) == 0) {
            file = *packRoot_;
            relative = relative.substr(3);
        }
        // Appended component by component: an empty piece never turns the path absolute.
        std::string piece;
        std::istringstream parts(relative);
        while (std::getline(parts, piece, '/'))
            if (!piece.empty()) file /= piece;
    }
    // A NUL cannot be in a file name; the system would cut the name there and open another file.
    std::optional<Bytes> data;
    if (path.find('\0') == std::string::npos) data = readWholeFile(file);
    if (!data) return textResponse(404, "Not Found", "text/plain", "not found");
    const bool asset = path.rfind("/assets/", 0) == 0;
    return {200, "OK", mimeType(path), asset ? "public, max-age=31536000, immutable" : "no-cache", std::move(*data)};
}

Bytes LocalServer::responseBytes(const Response& r, bool includeBody) {
    const std::string head = "HTTP/1.1 " + std::to_string(r.status) + " " + r.reason + "\r\nContent-Type: " +
                             r.contentType + "\r\nContent-Length: " + std::to_string(r.body.size()) +
                             "\r\nCache-Control: " + r.cacheControl + "\r\nConnection: keep-alive\r\n\r\n";
    Bytes out = Data::bytes(head);
    if (includeBody) out.insert(out.end(), r.body.begin(), r.body.end());
    return out;
}

void LocalServer::serveConnection(const std::shared_ptr<TcpSocket>& socket) {
    Bytes carry;
    for (;;) {
        if (!running_) return;
        auto head = readRequestHead(*socket, carry);
        if (!head) {
            socket->close();
            return;
        }
        const auto pieces = splitSpaces(head->requestLine);
        if (pieces.size() < 2) {
            socket->close();
            return;
        }
        const std::string& method = pieces[0];
        const std::string& target = pieces[1];
        if (head->repeated.contains("host")) {
            // Two names for one request: which one a check reads and which one a later reader
            // trusts could differ, so neither is taken.
            carry = std::move(head->remaining);
            const Response refused{400, "Bad Request", "text/plain", "no-cache", {}};
            if (!socket->write(responseBytes(refused, false))) socket->close();
            if (!running_) return;
            continue;
        }
        auto host = head->headers.find("host");
        if (host == head->headers.end() || !isOwnHost(host->second, port_)) {
            // Nothing of the UI folder, and no WebSocket, for a name that is not this server's.
            carry = std::move(head->remaining);
            const Response refused{421, "Misdirected Request", "text/plain", "no-cache", {}};
            if (!socket->write(responseBytes(refused, false))) socket->close();
            if (!running_) return;
            continue;
        }
        auto up = head->headers.find("upgrade");
        if (up != head->headers.end() && lower(up->second) == "websocket" && head->headers.count("sec-websocket-key")) {
            upgrade(socket, target, *head);
            return;
        }
        // Bytes after the head start the next request (no request here has a body).
        carry = std::move(head->remaining);
        const Response response = route(method, target);
        const bool body = method != "HEAD" || response.status == 405;
        if (!socket->write(responseBytes(response, body))) socket->close();
        if (!running_) return;
    }
}

void LocalServer::upgrade(const std::shared_ptr<TcpSocket>& socket, const std::string& target, const RequestHead& head) {
    const std::string accept = WebSocketFrame::acceptKey(head.headers.at("sec-websocket-key"));
    const std::string reply =
        "HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Accept: " +
        accept + "\r\n\r\n";
    if (!socket->write(Data::view(reply))) {
        socket->close();
        return;
    }
    auto conn = WebSocketConn::create(socket, head.remaining, budget_);
    WebSocketHook hook;
    {
        std::lock_guard<std::mutex> guard(hookLock_);
        hook = onWebSocket_;
    }
    if (!hook) {
        conn->close();
        return;
    }
    auto origin = head.headers.find("origin");
    hook(target, origin == head.headers.end() ? "" : origin->second, conn);
}

}  // namespace qxvell
