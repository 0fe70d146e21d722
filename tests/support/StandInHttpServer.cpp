#include "support/StandInHttpServer.h"

#include <strings.h>

#include <algorithm>
#include <charconv>
#include <chrono>

#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/TcpListener.h"
#include "QXVellCore/foundation/TcpSocket.h"

namespace qxvell::test {

namespace {

constexpr size_t kMaxHead = 64 * 1024;

std::string reason(int status) {
    switch (status) {
        case 200: return "OK";
        case 204: return "No Content";
        case 301: return "Moved Permanently";
        case 302: return "Found";
        case 304: return "Not Modified";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 404: return "Not Found";
        case 500: return "Internal Server Error";
        default: return "Status";
    }
}

std::string trim(const std::string& s) {
    const size_t a = s.find_first_not_of(" \t");
    if (a == std::string::npos) return {};
    return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

// Parses the request line and header fields of `head` (without the blank line).
std::optional<StandInRequest> parseHead(const std::string& head) {
    StandInRequest r;
    size_t lineEnd = head.find("\r\n");
    const std::string first = head.substr(0, lineEnd);
    const size_t sp1 = first.find(' '), sp2 = first.rfind(' ');
    if (sp1 == std::string::npos || sp2 == sp1) return std::nullopt;
    r.method = first.substr(0, sp1);
    r.target = first.substr(sp1 + 1, sp2 - sp1 - 1);
    r.path = r.target.substr(0, r.target.find('?'));
    while (lineEnd != std::string::npos) {
        const size_t start = lineEnd + 2;
        lineEnd = head.find("\r\n", start);
        const std::string line = head.substr(start, lineEnd == std::string::npos ? std::string::npos : lineEnd - start);
        const size_t colon = line.find(':');
        if (colon == std::string::npos) continue;
        r.headers.emplace_back(trim(line.substr(0, colon)), trim(line.substr(colon + 1)));
    }
    return r;
}

}  // namespace

StandInResponse StandInResponse::text(int status, const std::string& body, const std::string& contentType) {
    StandInResponse r;
    r.status = status;
    r.headers = {{"Content-Type", contentType}};
    r.body = Data::bytes(body);
    return r;
}

std::optional<std::string> StandInRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers)
        if (strcasecmp(key.c_str(), name.c_str()) == 0) return value;
    return std::nullopt;
}

StandInHttpServer::StandInHttpServer() : listener_(TcpListener::listenIPv4(0, true)) {
    if (!listener_) {
        running_ = false;
        return;
    }
    port_ = listener_->port();
    acceptThread_ = NamedThread("standin-http", [this] { acceptLoop(); });
}

StandInHttpServer::~StandInHttpServer() { stop(); }

std::string StandInHttpServer::url(const std::string& pathAndQuery) const {
    return "http://127.0.0.1:" + std::to_string(port_) + pathAndQuery;
}

void StandInHttpServer::on(const std::string& path, StandInResponse response) {
    std::lock_guard<std::mutex> lock(mu_);
    script_[path] = std::move(response);
}

std::vector<StandInRequest> StandInHttpServer::requests() const {
    std::lock_guard<std::mutex> lock(mu_);
    return log_;
}

bool StandInHttpServer::waitForRequests(size_t count, int64_t timeoutMs) const {
    std::unique_lock<std::mutex> lock(mu_);
    return changed_.wait_for(lock, std::chrono::milliseconds(timeoutMs), [&] { return log_.size() >= count; });
}

int StandInHttpServer::connectionsAccepted() const {
    std::lock_guard<std::mutex> lock(mu_);
    return accepted_;
}

int StandInHttpServer::maxOpenConnections() const {
    std::lock_guard<std::mutex> lock(mu_);
    return maxOpen_;
}

void StandInHttpServer::stop() {
    std::list<NamedThread> threads;
    {
        std::lock_guard<std::mutex> lock(mu_);
        running_ = false;
        for (auto& socket : open_) socket->close();
    }
    changed_.notify_all();
    if (listener_) listener_->close();
    acceptThread_.join();
    {
        std::lock_guard<std::mutex> lock(mu_);
        threads.swap(connectionThreads_);
    }
    for (auto& t : threads) t.join();
}

bool StandInHttpServer::waitWhileRunning(int64_t ms) {
    std::unique_lock<std::mutex> lock(mu_);
    changed_.wait_for(lock, std::chrono::milliseconds(std::max<int64_t>(ms, 0)), [&] { return !running_; });
    return running_;
}

void StandInHttpServer::acceptLoop() {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            if (!running_) return;
        }
        auto socket = listener_->accept(200);
        if (!socket) continue;
        std::lock_guard<std::mutex> lock(mu_);
        if (!running_) {
            socket->close();
            return;
        }
        ++accepted_;
        open_.push_back(socket);
        maxOpen_ = std::max(maxOpen_, int(open_.size()));
        connectionThreads_.emplace_back("standin-conn", [this, socket] { serve(socket); });
    }
}

void StandInHttpServer::serve(const std::shared_ptr<TcpSocket>& socket) {
    std::string pending;
    while (serveOne(*socket, pending)) {
    }
    socket->close();
    std::lock_guard<std::mutex> lock(mu_);
    open_.remove(socket);
}

bool StandInHttpServer::serveOne(TcpSocket& socket, std::string& pending) {
    size_t headEnd;
    while ((headEnd = pending.find("\r\n\r\n")) == std::string::npos) {
        if (pending.size() > kMaxHead || !waitWhileRunning(0)) return false;
        auto chunk = socket.read(4096, 200);
        if (!chunk) return false;
        pending.append(chunk->begin(), chunk->end());
    }
    auto request = parseHead(pending.substr(0, headEnd));
    pending.erase(0, headEnd + 4);
    if (!request) return false;
    size_t length = 0;
    if (auto cl = request->header("Content-Length")) {
        const auto [ptr, ec] = std::from_chars(cl->data(), cl->data() + cl->size(), length);
        if (ec != std::errc() || ptr != cl->data() + cl->size()) return false;
    }
    while (pending.size() < length) {
        auto chunk = socket.read(length - pending.size(), 200);
        if (!chunk || !waitWhileRunning(0)) return false;
        pending.append(chunk->begin(), chunk->end());
    }
    request->body = Data::bytes(pending.substr(0, length));
    pending.erase(0, length);

    StandInResponse response;
    response.status = 404;
    {
        std::lock_guard<std::mutex> lock(mu_);
        log_.push_back(*request);
        if (auto it = script_.find(request->path); it != script_.end()) response = it->second;
    }
    changed_.notify_all();

    if (response.neverAnswer) {
        waitWhileRunning(INT32_MAX);
        return false;
    }
    if (response.delayMs > 0 && !waitWhileRunning(response.delayMs)) return false;

    const bool bodiless = response.status < 200 || response.status == 204 || response.status == 304;
    std::string head = "HTTP/1.1 " + std::to_string(response.status) + " " + reason(response.status) + "\r\n";
    bool hasLength = false;
    for (const auto& [name, value] : response.headers) {
        head += name + ": " + value + "\r\n";
        hasLength = hasLength || strcasecmp(name.c_str(), "Content-Length") == 0;
    }
    if (!hasLength && !bodiless) head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    head += "\r\n";
    Bytes out = Data::bytes(head);
    if (!bodiless && request->method != "HEAD") out.insert(out.end(), response.body.begin(), response.body.end());
    if (!socket.write(out)) return false;
    const auto connection = request->header("Connection");
    return !(connection && strcasecmp(connection->c_str(), "close") == 0);
}

}  // namespace qxvell::test
