#pragma once
// The encrypted control connection to the rendezvous service, its messages, the UDP egress
// registration and NAT probes from the component's reliable-UDP endpoint, and the relay attach.
//
// Every thread of the component ("rendezvous", "rv-udp", "rv-ping", "rv-probe" and the short
// message threads) is a worker of the host, which ends and joins them before it goes; `stop`
// clears `running` and closes the socket and the endpoint so that each ends at its next check.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/transport/RudpAddr.h"

namespace qxvell {

class VellHost;
class Rudp;
class Cipher;
class TcpSocket;

class Rendezvous {
public:
    static constexpr int64_t kConnectMs = 8000;
    static constexpr int64_t kHelloReadMs = 10000;
    static constexpr int64_t kHeaderReadMs = 50000;
    static constexpr int64_t kBodyReadMs = 15000;
    static constexpr int64_t kSilenceMs = 50000;
    static constexpr int64_t kProbeWindowMs = 6000;
    static constexpr int64_t kConnectWaitMs = 15000;
    static constexpr int64_t kRelayAckMs = 12000;
    static constexpr size_t kProbedMax = 16;

    explicit Rendezvous(VellHost& host);
    ~Rendezvous();
    Rendezvous(const Rendezvous&) = delete;
    Rendezvous& operator=(const Rendezvous&) = delete;

    void start();
    void stop();

    // ---- Control connection ----
    // Seals and writes one message {"t", ...} on the live connection; false without one.
    bool send(const JSON::Value& message);
    static bool sendPlain(TcpSocket& socket, uint8_t type, const JSON::Value& body);
    void setState(const std::string& state);
    std::string state();
    std::vector<std::string> onlineList();
    bool isOnline(const std::string& deviceId);
    void clearKick();
    JSON::Value status();
    void probeAlive(bool force, const std::string& reason);

    void runLoop(const std::stop_token& stop);
    bool runSession(const std::stop_token& stop);
    void pingLoop(const std::stop_token& stop, const std::shared_ptr<TcpSocket>& socket);

    // ---- Messages ----
    void handle(const JSON::Value& message);
    JSON::Value infoMessage();
    void sendInfo();
    JSON::Value connect(const std::string& to, const std::string& sid, const std::string& pub, const std::string& mode,
                        const std::string& guest, bool up);
    void failAllWaiters();
    void checkOnline(const std::vector<std::string>& ids);
    // `revokedPeer`: the service ended the session because one end lost its sign-in or its
    // account, and the other end is this device; the viewer's sessions to it halt instead of
    // retrying.
    void closeSessions(const std::string& sid, const std::string& revokedPeer = "");

    // ---- UDP side and relay ----
    // `host` and `port` name the sender; only the addresses this device probed are believed.
    void handleDatagram(ByteView bytes, const std::string& host, int port);
    void egressLoop(const std::stop_token& stop);
    void registerEgress();
    std::optional<std::pair<std::string, int>> udpProbeTarget();
    void probeNat(int64_t waitMs);
    void noteEgress6(const std::string& address);
    static std::vector<std::string> peerAddresses(const JSON::Value& message, bool allowIPv6);
    static bool hasRelayGrant(const JSON::Value& message);
    static std::vector<std::string> relayHosts(const JSON::Value& grant, bool ipv6First);
    // The relay waits for the other side for up to kRelayAckMs; `stop` ends that wait early.
    std::shared_ptr<TcpSocket> openRelay(const std::string& sid, const JSON::Value& message,
                                         const std::stop_token& stop = {});
    std::shared_ptr<TcpSocket> openGrantRelay(const std::string& sid, const JSON::Value& grant,
                                              const std::stop_token& stop = {});
    static std::shared_ptr<TcpSocket> awaitRelayAck(std::shared_ptr<TcpSocket> socket, const std::stop_token& stop = {});

    // The reliable-UDP endpoint; read and replaced under `lock` (it is closed outside it).
    std::shared_ptr<Rudp> udp;

    std::atomic<bool> running{false};
    std::mutex lock;
    std::mutex sendLock;
    // Under sendLock.
    std::shared_ptr<TcpSocket> socket;
    std::shared_ptr<Cipher> cipher;
    uint64_t sendCounter = 0;
    Bytes connKey;
    // Under lock.
    std::string stateValue = "off";
    std::string probe;
    std::vector<std::string> online;
    std::string serverHost;
    int serverPort = 0;
    bool kicked = false;
    int64_t lastRecvAt = 0;
    std::atomic<int64_t> userId{0};
    std::atomic<int64_t> generation{0};
    std::map<std::string, std::function<void(const JSON::Value&)>> waiters;
    std::string udpSeen;
    bool udpFresh = false;
    std::vector<int64_t> alt;
    int64_t natGot = 0;
    std::string probe4;
    std::string probe6;
    std::string udp6Seen;
    bool serverV6 = false;
    std::string infoSent;
    bool wakeLoop = false;
    int64_t probeUntil = 0;
    int64_t probeFrom = 0;
    int64_t unknownAt = -1000000;
    // Set by runSession when the service refused the ticket; touched only by the "rendezvous" thread.
    bool refused = false;
    // Names of the probe address and the service resolved to IPv4 (empty: none), with the time of
    // the answer; emptied by every "welcome".
    std::map<std::string, std::pair<std::string, int64_t>> resolved;
    // Addresses this device sent registrations or NAT probes to: the only senders whose answers count.
    std::vector<RudpAddr> probed;

private:
    // The IPv4 address of a host text: a numeric one as it is, a name through the system's
    // resolver within kResolveMs, kept for kResolvedKeepMs (a name that gave none for
    // kUnresolvedKeepMs), so that only the first caller after a "welcome" waits for it.
    std::string ipv4Of(const std::string& host);
    static constexpr int64_t kResolveMs = 2000;
    static constexpr int64_t kResolvedKeepMs = 600000;
    static constexpr int64_t kUnresolvedKeepMs = 30000;
    // Whether a datagram from host:port came from an address this device sent its probes to.
    bool probedAddress(const std::string& host, int port);
    // `send` without its journal line: the component's own ping, renew and info.
    bool sendSealed(const JSON::Value& message);
    bool sendProbe(Rudp& endpoint, ByteView datagram, const std::string& host, int port);
    bool startWorker(const std::string& name, std::function<void(std::stop_token)> body);

    VellHost& host_;
};

}  // namespace qxvell
