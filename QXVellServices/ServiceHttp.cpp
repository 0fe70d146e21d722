#include "QXVellServices/ServiceHttp.h"

#include <openssl/ssl.h>

#include <algorithm>
#include <cctype>

#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/TcpListener.h"
#include "QXVellCore/foundation/TcpSocket.h"
#include "QXVellCore/host/LocalServer.h"
#include "QXVellServices/ServerChannel.h"

namespace qxvell::services {

namespace {

std::string reasonOf(int status) {
    switch (status) {
        case 200: return "OK";
        case 400: return "Bad Request";
        case 401: return "Unauthorized";
        case 403: return "Forbidden";
        case 404: return "Not Found";
        case 405: return "Method Not Allowed";
        case 413: return "Payload Too Large";
        case 500: return "Internal Server Error";
        case 503: return "Service Unavailable";
        default: return "Status";
    }
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

struct ServiceHttp::Tls {
    SSL_CTX* context = nullptr;
    ~Tls() { SSL_CTX_free(context); }
};

ServiceHttp::ServiceHttp(Handler handler) : handler_(std::move(handler)) {}

bool ServiceHttp::useTls(const std::string& certificateFile, const std::string& keyFile) {
    auto tls = std::make_unique<Tls>();
    tls->context = SSL_CTX_new(TLS_server_method());
    if (!tls->context) return false;
    SSL_CTX_set_min_proto_version(tls->context, TLS1_2_VERSION);
    if (SSL_CTX_use_certificate_chain_file(tls->context, certificateFile.c_str()) != 1 ||
        SSL_CTX_use_PrivateKey_file(tls->context, keyFile.c_str(), SSL_FILETYPE_PEM) != 1 ||
        SSL_CTX_check_private_key(tls->context) != 1) {
        return false;
    }
    std::lock_guard<std::mutex> guard(lock_);
    tls_ = std::move(tls);
    return true;
}

ServiceHttp::~ServiceHttp() { stop(); }

std::string ServiceHttp::percentDecode(std::string_view text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 && hexValue(text[i + 2]) >= 0) {
            out += char(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
            i += 2;
        } else if (text[i] == '+') {
            out += ' ';
        } else {
            out += text[i];
        }
    }
    return out;
}

std::map<std::string, std::string> ServiceHttp::parseQuery(std::string_view query) {
    std::map<std::string, std::string> out;
    while (!query.empty()) {
        const size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const size_t eq = pair.find('=');
        const std::string key = percentDecode(pair.substr(0, eq));
        // The first value of a key counts.
        if (!key.empty()) out.emplace(key, eq == std::string_view::npos ? "" : percentDecode(pair.substr(eq + 1)));
        if (amp == std::string_view::npos) break;
        query.remove_prefix(amp + 1);
    }
    return out;
}

ServiceHttp::Parse ServiceHttp::parse(ByteView bytes, ServiceRequest& out) {
    const auto head = LocalServer::parseHead(bytes);
    if (!head) return bytes.size() > LocalServer::kHeadLimit ? Parse::invalid : Parse::incomplete;
    const std::string& line = head->requestLine;
    const size_t sp1 = line.find(' ');
    if (sp1 == std::string::npos) return Parse::invalid;
    const size_t sp2 = line.find(' ', sp1 + 1);
    if (sp2 == std::string::npos || !line.substr(sp2 + 1).starts_with("HTTP/1.")) return Parse::invalid;
    out.method = line.substr(0, sp1);
    out.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
    if (out.method.empty() || !out.target.starts_with("/")) return Parse::invalid;
    const size_t question = out.target.find('?');
    out.path = out.target.substr(0, question);
    out.query = question == std::string::npos ? std::map<std::string, std::string>()
                                              : parseQuery(std::string_view(out.target).substr(question + 1));
    out.headers = head->headers;
    if (out.headers.contains("transfer-encoding")) return Parse::invalid;
    size_t length = 0;
    if (const auto found = out.headers.find("content-length"); found != out.headers.end()) {
        const std::string& text = found->second;
        if (text.empty() || text.size() > 8 || !std::all_of(text.begin(), text.end(), ::isdigit)) return Parse::invalid;
        length = std::stoul(text);
        if (length > kBodyMax) return Parse::invalid;
    }
    if (head->remaining.size() < length) return Parse::incomplete;
    out.body.assign(head->remaining.begin(), head->remaining.begin() + long(length));
    return Parse::ready;
}

Bytes ServiceHttp::responseBytes(const ServiceAnswer& answer) {
    Bytes out = Data::bytes("HTTP/1.1 " + std::to_string(answer.status) + " " + reasonOf(answer.status) +
                            "\r\nContent-Type: application/json; charset=utf-8\r\nContent-Length: " +
                            std::to_string(answer.body.size()) + "\r\nConnection: close\r\nCache-Control: no-store\r\n\r\n");
    Data::append(out, answer.body);
    return out;
}

int ServiceHttp::start(int port, bool loopbackOnly) {
    std::lock_guard<std::mutex> guard(lock_);
    if (running_.load()) return port_.load();
    listener_ = loopbackOnly ? TcpListener::listenIPv4(port, true) : TcpListener::listen(port, false);
    if (!listener_) return 0;
    port_ = listener_->port();
    running_ = true;
    acceptThread_ = NamedThread("services-http", [this] { acceptLoop(); });
    if (!acceptThread_.joinable()) {
        running_ = false;
        listener_->close();
        port_ = 0;
    }
    return port_.load();
}

void ServiceHttp::stop() {
    NamedThread acceptThread;
    {
        std::lock_guard<std::mutex> guard(lock_);
        running_ = false;
        if (listener_) listener_->close();
        acceptThread = std::move(acceptThread_);
    }
    stopping_.notify_all();
    acceptThread.join();
    connections_.closeAndJoin();
}

void ServiceHttp::acceptLoop() {
    AcceptBackoff backoff;
    while (running_.load()) {
        int error = 0;
        auto socket = listener_->accept(500, &error);
        if (const int64_t pause = backoff.next(socket ? 0 : error); pause > 0) sleepMs(pause);
        if (!socket) continue;
        if (!running_.load()) {
            socket->close();
            continue;
        }
        connections_.start(socket, "services-conn", [this, socket](uint64_t id) { serve(socket, id); });
    }
}

void ServiceHttp::serve(const std::shared_ptr<TcpSocket>& socket, uint64_t id) {
    const int64_t deadline = Clock::ms() + kRequestMs;
    // A connection that says nothing gets a short first wait: idle ones hold no thread for long.
    if (pollSocket(socket->fd(), true, kFirstByteMs) != 1) {
        socket->close();
        return;
    }
    connections_.heard(id);
    // One answer per connection, each step within the request's time.
    ServerChannel channel(*socket, tls_ ? tls_->context : nullptr, {kRequestMs, true});
    if (!channel.open()) {
        socket->close();
        return;
    }
    Bytes buffer;
    ServiceRequest request;
    while (true) {
        const int64_t left = deadline - Clock::ms();
        if (left <= 0) break;
        const auto chunk = channel.read(16384, std::min<int64_t>(left, 1000));
        if (!chunk) break;  // end of stream, error or closed
        if (chunk->empty()) continue;
        Data::append(buffer, *chunk);
        const Parse state = parse(buffer, request);
        if (state == Parse::incomplete) continue;
        connections_.settle(id);
        request.source = ConnectionSet::sourceOf(socket->peer());
        // A held-back answer waits on this connection's own thread and ends early with the server.
        request.wait = [this](int64_t ms) {
            std::unique_lock<std::mutex> guard(lock_);
            return !stopping_.wait_for(guard, std::chrono::milliseconds(ms), [this] { return !running_.load(); });
        };
        const ServiceAnswer answer = state == Parse::ready
                                         ? handler_(request)
                                         : ServiceAnswer{400, Data::bytes(R"({"error":"bad_request","success":false})")};
        channel.write(responseBytes(answer));
        break;
    }
    socket->close();
}

}  // namespace qxvell::services
