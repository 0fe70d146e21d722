#pragma once
// The HTTP/1.1 side of the services: a listener, one short-lived thread per connection (at most
// 64 at a time, of them at most 16 still without a whole request from one address), one request
// per connection with a body of at most 1 MiB read within 10 s, its first bytes within 3 s, and
// the answer as JSON. Every thread belongs to the server and is joined by `stop`.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellServices/AccountService.h"
#include "QXVellServices/ConnectionSet.h"

namespace qxvell {
class TcpListener;
class TcpSocket;
}  // namespace qxvell

namespace qxvell::services {

class ServiceHttp {
public:
    using Handler = std::function<ServiceAnswer(const ServiceRequest&)>;
    static constexpr size_t kBodyMax = size_t(1) << 20;
    static constexpr int64_t kRequestMs = 10000;
    static constexpr int64_t kFirstByteMs = 3000;
    static constexpr size_t kConnectionsMax = 64;
    static constexpr size_t kUnsettledPerSource = 16;

    explicit ServiceHttp(Handler handler);
    ~ServiceHttp();

    // Serves https with this certificate chain and private key (PEM files) from the next start;
    // false when they cannot be used.
    bool useTls(const std::string& certificateFile, const std::string& keyFile);
    bool tls() const { return tls_ != nullptr; }
    ServiceHttp(const ServiceHttp&) = delete;
    ServiceHttp& operator=(const ServiceHttp&) = delete;

    // Listens on 127.0.0.1 (or every address) at port (0: any); the bound port, 0 on failure.
    int start(int port, bool loopbackOnly = true);
    void stop();
    int port() const { return port_.load(); }
    // Open connections and those closed to make room, for tests.
    size_t openConnections() { return connections_.open(); }
    uint64_t displacedConnections() { return connections_.displaced(); }

    enum class Parse { incomplete, invalid, ready };
    // One request from the bytes received so far.
    static Parse parse(ByteView bytes, ServiceRequest& out);
    static std::map<std::string, std::string> parseQuery(std::string_view query);
    static std::string percentDecode(std::string_view text);
    static Bytes responseBytes(const ServiceAnswer& answer);

private:
    void acceptLoop();
    void serve(const std::shared_ptr<TcpSocket>& socket, uint64_t id);

    struct Tls;
    Handler handler_;
    std::unique_ptr<Tls> tls_;
    std::shared_ptr<TcpListener> listener_;
    std::atomic<int> port_{0};
    std::atomic<bool> running_{false};
    std::mutex lock_;
    // Wakes requests held back by the handler (`ServiceRequest::wait`) when the server stops.
    std::condition_variable stopping_;
    NamedThread acceptThread_;
    // Last, so its threads are joined before anything they use goes.
    ConnectionSet connections_{kConnectionsMax, kUnsettledPerSource};
};

}  // namespace qxvell::services
