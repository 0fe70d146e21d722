#pragma once
// A LAN host's pairing side on a loopback port of its own, standing in for the host agent's
// listener: each connection runs the host side of the handshake of a given LanDirect, and the
// paired streams are kept for the test. It can also refuse every connection as a busy host does,
// and answer discovery requests on a UDP port of its own with its id and pairing port.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QXVellCore/connect/LanDirect.h"
#include "QXVellCore/foundation/Log.h"
#include "connect/LanFixture.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/TcpListener.h"
#include "QXVellCore/foundation/TcpSocket.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/foundation/UdpSocket.h"

namespace qxvell::test {

class LanResponder {
public:
    struct Paired {
        LanDirect::Accepted accepted;
        std::shared_ptr<TcpSocket> stream;
    };

    explicit LanResponder(LanDirect& lan) : lan_(lan), listener_(TcpListener::listenIPv4(0, true)) {
        if (listener_) thread_ = NamedThread("lan-responder", [this] { acceptLoop(); });
    }
    ~LanResponder() {
        stop_ = true;
        if (listener_) listener_->close();
        if (udp_) udp_->close();
        thread_.join();
        udpThread_.join();
        std::lock_guard<std::mutex> guard(mu_);
        for (auto& item : paired_) item.stream->close();
    }
    LanResponder(const LanResponder&) = delete;
    LanResponder& operator=(const LanResponder&) = delete;

    int port() const { return listener_ ? listener_->port() : 0; }
    // From now on every connection is refused with {"error": "busy"}.
    void refuseBusy() { busy_ = true; }
    // Stops taking connections: the port refuses them from now on.
    void closeListener() {
        if (listener_) listener_->close();
    }

    // Answers "lan?" on a UDP port of its own (returned) as host `id` at the pairing port.
    int answerDiscovery(const std::string& id, const std::string& name) {
        udp_ = UdpSocket::bind(0, false, false);
        if (!udp_) return 0;
        udpThread_ = NamedThread("lan-responder-udp", [this, id, name] {
            while (!stop_ && !udp_->isClosed()) {
                auto datagram = udp_->receive(1024, 100);
                if (!datagram || !LanDirect::isDiscoveryRequest(datagram->bytes)) continue;
                ++requests_;
                const Bytes reply = JSON::encode(JSON::Value::object(
                    {{"t", "lan!"}, {"v", 1}, {"id", id}, {"name", name}, {"tcp", port()}, {"os", "Linux"}, {"ver", "0.1.0"}}));
                udp_->send(reply, datagram->address, datagram->port);
            }
        });
        return udp_->port();
    }

    int connections() const { return connections_.load(); }
    int discoveryRequests() const { return requests_.load(); }
    std::vector<Paired> paired() const {
        std::lock_guard<std::mutex> guard(mu_);
        return paired_;
    }
    // Waits until `count` handshakes have ended here (paired or not).
    bool waitHandled(int count, int64_t timeoutMs) {
        std::unique_lock<std::mutex> guard(mu_);
        return cv_.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return handled_ >= count; });
    }

private:
    void acceptLoop() {
        while (!stop_ && !listener_->isClosed()) {
            auto stream = listener_->accept(100);
            if (!stream) continue;
            ++connections_;
            handle(stream);
            std::lock_guard<std::mutex> guard(mu_);
            ++handled_;
            cv_.notify_all();
        }
    }

    void handle(const std::shared_ptr<TcpSocket>& stream) {
        const auto start = stream->readExactly(8, 5000);
        if (!start || Data::readU32BE(*start, 0) != 0x51584C31) {
            stream->close();
            return;
        }
        if (busy_) {
            LanDirect::writeFrame(*stream, false, JSON::Value::object({{"error", "busy"}}));
            stream->close();
            return;
        }
        auto accepted = lan_.acceptHandshake(stream, Data::readU32BE(*start, 4));
        if (!accepted) return;
        std::lock_guard<std::mutex> guard(mu_);
        paired_.push_back(Paired{std::move(*accepted), stream});
    }

    LanDirect& lan_;
    std::shared_ptr<TcpListener> listener_;
    std::shared_ptr<UdpSocket> udp_;
    std::atomic<bool> stop_{false};
    std::atomic<bool> busy_{false};
    std::atomic<int> connections_{0};
    std::atomic<int> requests_{0};
    mutable std::mutex mu_;
    std::condition_variable cv_;
    int handled_ = 0;
    std::vector<Paired> paired_;
    NamedThread thread_;
    NamedThread udpThread_;
};

// A controller A and a host B whose pairing side is a responder; A scans loopback only, and B's
// discovery answer comes from the responder.
class LanPairFixture : public LanFixture {
protected:
    void SetUp() override {
        a = &make("a", std::string(32, '1'), "Laptop");
        b = &make("b", std::string(32, '2'), "Desk");
        responder = std::make_unique<LanResponder>(b->lan());
        ASSERT_GT(responder->port(), 0);
        bId = JSON::string(b->lan().status(), "id", "");
        bCode = JSON::string(b->lan().status(), "code", "");
        const int discovery = responder->answerDiscovery(bId, "Desk");
        ASSERT_GT(discovery, 0);
        ASSERT_EQ(setenv("QXVELL_LAN_PORTS", std::to_string(discovery).c_str(), 1), 0);
        a->lan().setInterfaces({});
        a->lan().setScanTargetsForTesting(std::vector<std::string>{"127.0.0.1"});
        Log::setPath((data / "test.log").string());
    }
    void TearDown() override {
        responder.reset();
        unsetenv("QXVELL_LAN_PORTS");
        LanFixture::TearDown();
    }

    // B as A's last scan left it, at `tcp` (the responder's port by default).
    void seeB(int tcp = 0) {
        std::lock_guard<std::mutex> guard(a->lan().lock);
        a->lan().scanRows = {JSON::Value::object(
            {{"id", bId}, {"name", "Desk"}, {"ip", "127.0.0.1"}, {"tcp", tcp > 0 ? tcp : responder->port()}})};
    }
    LanDirect::Peer peerOf(LanNode& node, const std::string& id) {
        std::lock_guard<std::mutex> guard(node.lan().lock);
        const auto it = node.lan().peers.find(id);
        return it == node.lan().peers.end() ? LanDirect::Peer{} : it->second;
    }
    std::optional<LanDirect::Known> knownOf(LanNode& node, const std::string& id) {
        std::lock_guard<std::mutex> guard(node.lan().lock);
        node.lan().loadStore();
        const auto it = node.lan().known.find(id);
        if (it == node.lan().known.end()) return std::nullopt;
        return it->second;
    }
    std::string logText() { return readFile(data / "test.log"); }

    LanNode* a = nullptr;
    LanNode* b = nullptr;
    std::unique_ptr<LanResponder> responder;
    std::string bId, bCode;
};

// A port on loopback that refuses connections.
inline int deadPort() {
    auto listener = TcpListener::listenIPv4(0, true);
    const int port = listener ? listener->port() : 1;
    if (listener) listener->close();
    return port;
}

}  // namespace qxvell::test
