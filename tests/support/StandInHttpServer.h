#pragma once
// A loopback HTTP/1.1 server that plays a remote web service in tests: each path answers with a
// scripted status, headers, body and delay, and every request is logged. It binds 127.0.0.1 only.
// With TLS it makes its own certificate authority and a certificate for 127.0.0.1 signed by it;
// clients trust it through caFile().
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/foundation/Thread.h"

namespace qxvell {
class TcpListener;
class TcpSocket;
namespace services {
class ServerChannel;
}
}  // namespace qxvell

namespace qxvell::test {

struct StandInResponse {
    int status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    Bytes body;
    int64_t delayMs = 0;       // wait this long before answering
    bool neverAnswer = false;  // keep the connection open and silent until the server stops
    bool withoutLength = false;  // no Content-Length: the body ends when the connection closes
    size_t pieceBytes = 0;       // with a delay: the body goes in pieces of this size ...
    int64_t pieceDelayMs = 0;    // ... this far apart

    static StandInResponse text(int status, const std::string& body, const std::string& contentType = "text/plain");
    static StandInResponse json(int status, const std::string& body) { return text(status, body, "application/json"); }
};

struct StandInRequest {
    std::string method;
    std::string target;  // path and query as sent
    std::string path;    // without the query
    std::vector<std::pair<std::string, std::string>> headers;
    Bytes body;
    // The first header of that name (case-insensitive), none when absent.
    std::optional<std::string> header(const std::string& name) const;
};

// A test authority and a certificate for an IPv4 address (127.0.0.1 unless given) signed by it,
// written as PEM files into dir: for servers of our own that tests run with TLS.
struct TestCertificate {
    std::string caFile;
    std::string certificateFile;
    std::string keyFile;
};
TestCertificate writeTestCertificate(const std::string& dir, const std::string& address = "127.0.0.1");

class StandInHttpServer {
public:
    enum class Scheme { http, https };
    explicit StandInHttpServer(Scheme scheme = Scheme::http);
    ~StandInHttpServer();
    StandInHttpServer(const StandInHttpServer&) = delete;
    StandInHttpServer& operator=(const StandInHttpServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:<port>" (or https) followed by pathAndQuery.
    std::string url(const std::string& pathAndQuery) const;
    // The PEM file of the authority that signed the TLS certificate; empty without TLS.
    std::string caFile() const;

    // Scripts the answer for a path (query ignored). Unscripted paths answer 404 with no body.
    void on(const std::string& path, StandInResponse response);

    std::vector<StandInRequest> requests() const;
    // Waits until at least `count` requests were logged; false when the time-out passed first.
    bool waitForRequests(size_t count, int64_t timeoutMs) const;
    int connectionsAccepted() const;
    // The most connections that were open at one time.
    int maxOpenConnections() const;

    // Ends every connection (also those told never to answer) and stops accepting.
    void stop();

private:
    void acceptLoop();
    struct Tls;
    void serve(const std::shared_ptr<TcpSocket>& socket);
    // Reads one request and answers it; false when the connection is to end.
    bool serveOne(services::ServerChannel& channel, std::string& pending);
    bool waitWhileRunning(int64_t ms);  // false when the server stopped meanwhile

    std::unique_ptr<Tls> tls_;
    std::shared_ptr<TcpListener> listener_;
    int port_ = 0;
    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    bool running_ = true;
    std::map<std::string, StandInResponse> script_;
    std::vector<StandInRequest> log_;
    std::list<std::shared_ptr<TcpSocket>> open_;
    int accepted_ = 0;
    int maxOpen_ = 0;
    std::list<NamedThread> connectionThreads_;
    NamedThread acceptThread_;
};

}  // namespace qxvell::test
