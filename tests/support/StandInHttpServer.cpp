#include "support/StandInHttpServer.h"

#include <arpa/inet.h>

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <pthread.h>
#include <strings.h>

#include <csignal>

#include <algorithm>
#include <charconv>
#include <chrono>

#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/TcpListener.h"
#include "QXVellCore/foundation/TcpSocket.h"
#include "QXVellServices/ServerChannel.h"
#include "support/TempDir.h"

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


EVP_PKEY* newKey() { return EVP_EC_gen("P-256"); }

void addExtension(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    if (X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value)) {
        X509_add_ext(cert, ext, -1);
        X509_EXTENSION_free(ext);
    }
}

// A certificate for `subjectKey` named `commonName`, signed by issuerKey (self-signed when
// issuer is null).
X509* newCertificate(EVP_PKEY* subjectKey, const char* commonName, X509* issuer, EVP_PKEY* issuerKey, long serial,
                     const std::string& address = "127.0.0.1") {
    X509* cert = X509_new();
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), serial);
    X509_gmtime_adj(X509_getm_notBefore(cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert), 7 * 24 * 3600);
    X509_set_pubkey(cert, subjectKey);
    X509_NAME* name = X509_get_subject_name(cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(commonName), -1, -1, 0);
    X509_set_issuer_name(cert, issuer ? X509_get_subject_name(issuer) : name);
    X509* signer = issuer ? issuer : cert;
    if (issuer) {
        addExtension(cert, signer, NID_basic_constraints, "critical,CA:FALSE");
        // A name (the lab's services by name) is a DNS entry, a numeric address an IP entry.
        in6_addr numeric{};
        const bool isAddress = inet_pton(AF_INET, address.c_str(), &numeric) == 1 || inet_pton(AF_INET6, address.c_str(), &numeric) == 1;
        addExtension(cert, signer, NID_subject_alt_name, ((isAddress ? "IP:" : "DNS:") + address).c_str());
        addExtension(cert, signer, NID_ext_key_usage, "serverAuth");
    } else {
        addExtension(cert, signer, NID_basic_constraints, "critical,CA:TRUE");
        addExtension(cert, signer, NID_key_usage, "critical,keyCertSign,cRLSign");
    }
    addExtension(cert, signer, NID_subject_key_identifier, "hash");
    X509_sign(cert, issuerKey, EVP_sha256());
    return cert;
}

}  // namespace

TestCertificate writeTestCertificate(const std::string& dir, const std::string& address) {
    EVP_PKEY* caKey = newKey();
    X509* ca = newCertificate(caKey, "Test authority", nullptr, caKey, 1);
    EVP_PKEY* key = newKey();
    X509* cert = newCertificate(key, address.c_str(), ca, caKey, 2, address);
    TestCertificate files{dir + "/ca.pem", dir + "/cert.pem", dir + "/key.pem"};
    if (FILE* f = std::fopen(files.caFile.c_str(), "w")) {
        PEM_write_X509(f, ca);
        std::fclose(f);
    }
    if (FILE* f = std::fopen(files.certificateFile.c_str(), "w")) {
        PEM_write_X509(f, cert);
        std::fclose(f);
    }
    if (FILE* f = std::fopen(files.keyFile.c_str(), "w")) {
        PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
        std::fclose(f);
    }
    X509_free(cert);
    X509_free(ca);
    EVP_PKEY_free(key);
    EVP_PKEY_free(caKey);
    return files;
}

// The server's own authority and the context every TLS connection is made from.
struct StandInHttpServer::Tls {
    TempDir dir;
    std::string caPath;
    SSL_CTX* context = nullptr;

    Tls() {
        EVP_PKEY* caKey = newKey();
        X509* ca = newCertificate(caKey, "Stand-in test authority", nullptr, caKey, 1);
        EVP_PKEY* key = newKey();
        X509* cert = newCertificate(key, "127.0.0.1", ca, caKey, 2);
        caPath = (dir / "ca.pem").string();
        if (FILE* f = std::fopen(caPath.c_str(), "w")) {
            PEM_write_X509(f, ca);
            std::fclose(f);
        }
        context = SSL_CTX_new(TLS_server_method());
        SSL_CTX_use_certificate(context, cert);
        SSL_CTX_use_PrivateKey(context, key);
        X509_free(cert);
        X509_free(ca);
        EVP_PKEY_free(key);
        EVP_PKEY_free(caKey);
    }
    ~Tls() { SSL_CTX_free(context); }
};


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

StandInHttpServer::StandInHttpServer(Scheme scheme)
    : tls_(scheme == Scheme::https ? std::make_unique<Tls>() : nullptr), listener_(TcpListener::listenIPv4(0, true)) {
    if (!listener_) {
        running_ = false;
        return;
    }
    port_ = listener_->port();
    acceptThread_ = NamedThread("standin-http", [this] { acceptLoop(); });
}

StandInHttpServer::~StandInHttpServer() { stop(); }

std::string StandInHttpServer::url(const std::string& pathAndQuery) const {
    return (tls_ ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(port_) + pathAndQuery;
}

std::string StandInHttpServer::caFile() const { return tls_ ? tls_->caPath : std::string(); }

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
    // OpenSSL writes to the socket without MSG_NOSIGNAL. SIGPIPE goes to the writing thread, so
    // blocking it here turns a client that hung up into a failed write without touching the
    // disposition that the code under test runs with.
    sigset_t pipe;
    sigemptyset(&pipe);
    sigaddset(&pipe, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe, nullptr);
    {
        // Keep-alive: many requests per connection, writes as long as the socket takes.
        services::ServerChannel channel(*socket, tls_ ? tls_->context : nullptr, {});
        std::string pending;
        if (channel.open()) {
            while (serveOne(channel, pending)) {
            }
        }
    }
    socket->close();
    std::lock_guard<std::mutex> lock(mu_);
    open_.remove(socket);
}

bool StandInHttpServer::serveOne(services::ServerChannel& socket, std::string& pending) {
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
    if (!hasLength && !bodiless && !response.withoutLength)
        head += "Content-Length: " + std::to_string(response.body.size()) + "\r\n";
    if (response.withoutLength) head += "Connection: close\r\n";
    head += "\r\n";
    Bytes out = Data::bytes(head);
    const bool withBody = !bodiless && request->method != "HEAD";
    const bool paced = withBody && response.pieceBytes > 0 && response.pieceDelayMs > 0;
    if (withBody && !paced) out.insert(out.end(), response.body.begin(), response.body.end());
    if (!socket.write(out)) return false;
    for (size_t at = 0; paced && at < response.body.size(); at += response.pieceBytes) {
        if (at > 0 && !waitWhileRunning(response.pieceDelayMs)) return false;
        const size_t n = std::min(response.pieceBytes, response.body.size() - at);
        if (!socket.write(Bytes(response.body.begin() + long(at), response.body.begin() + long(at + n)))) return false;
    }
    if (response.withoutLength) return false;
    const auto connection = request->header("Connection");
    return !(connection && strcasecmp(connection->c_str(), "close") == 0);
}

}  // namespace qxvell::test
