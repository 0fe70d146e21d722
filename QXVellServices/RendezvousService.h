#pragma once
// The rendezvous service of QXVell: the sealed control connection of every signed-in device (the
// welcome with its probe token, the online lists, the device info, ticket renewal, the connect
// requests between two devices with their answers, session close, path reports, wake routing,
// kicks, an answer to every ping), the UDP probe ports that tell a device its public UDP
// addresses, and the relay that splices two attached TCP connections of one session without
// reading them: through the rendezvous port (type 3, proven with the connection key) or through
// the relay port with a grant issued here (type 4).
//
// Tests start it in-process on loopback ports; qxvell-services runs it next to the account API.
// Every thread belongs to the service and is joined by `stop`.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellServices/ConnectionSet.h"
#include "QXVellServices/PunchAssist.h"

namespace qxvell {
class Cipher;
class TcpListener;
class TcpSocket;
}  // namespace qxvell

namespace qxvell::services {

class AccountService;

class RendezvousService {
public:
    static constexpr int64_t kFirstByteMs = 3000;  // a new connection that says nothing
    static constexpr int64_t kHelloMs = 10000;
    static constexpr int64_t kIdleMs = 60000;  // devices ping every 15 s
    static constexpr int64_t kBodyMs = 15000;
    static constexpr int64_t kWriteMs = 5000;
    static constexpr int64_t kAnswerMs = 14000;  // a host that does not answer a connect
    static constexpr int64_t kPairMs = 11000;    // a relay attach without its partner
    static constexpr int64_t kSessionMs = 86400000;  // an accepted session nobody closed
    static constexpr size_t kConnectionsMax = 512;
    // Connections of one address that have not yet proven a ticket or a relay attach.
    static constexpr size_t kUnsettledPerSource = 32;

    struct Options {
        int port = 0;       // control connections and type-3 relay attach (TCP); 0: any free port
        int relayPort = 0;  // granted relay attach (TCP)
        int probePort = 0;  // UDP egress registration
        std::vector<int> altPorts = {0, 0};  // UDP NAT probes; one entry per port, 0: any free port
        // The four UDP punch-assist probes (0: any free port), or none: then no connect carries a
        // "v2" plan.
        std::vector<int> punchPorts;
        bool probe6 = true;                  // an IPv6 probe port too, when the machine has IPv6
        bool grants = true;                  // hand out relay grants for the relay port
        bool everyAddress = false;           // listen on every address instead of loopback
        std::string host = "127.0.0.1";      // how devices reach this machine over IPv4 ...
        std::string host6 = "::1";           // ... and over IPv6 (empty: none)
        std::string net;                     // the connect policy: "" (both), "p2p" or "relay"
        int64_t answerMs = kAnswerMs;        // tests shorten the waits
        int64_t pairMs = kPairMs;
    };

    RendezvousService(AccountService& accounts, Options options);
    ~RendezvousService();
    RendezvousService(const RendezvousService&) = delete;
    RendezvousService& operator=(const RendezvousService&) = delete;

    // False when a port cannot be had.
    bool start();
    void stop();

    int port() const { return port_; }
    int relayPort() const { return relayPort_; }
    int probePort() const { return probePort_; }
    int probe6Port() const { return probe6Port_; }
    std::vector<int> altPorts() const { return altPortsBound_; }
    std::vector<int> punchPorts() const { return punchPortsBound_; }

    // What tests and the admin look at.
    std::vector<std::string> online(int64_t userId);
    std::optional<JSON::Value> info(const std::string& deviceId);
    std::string egress(const std::string& deviceId);
    std::string egress6(const std::string& deviceId);
    struct NatSeen {
        int altPort = 0;
        int index = 0;
        std::string address;
    };
    std::vector<NatSeen> natSeen(const std::string& deviceId);
    // What the NAT probes of the two ends of a session say before anyone punches: true when both
    // routers gave the two probes different ports (neither hellos nor the punch-assist probes get
    // through such a pair) and nothing else could carry a direct path: the two are on different
    // public IPv4 addresses (one address may be one network, where the LAN dial still works) and
    // not both have an IPv6 egress. Unknown or port-keeping routers: false.
    struct NatFacts {
        std::vector<NatSeen> seen;
        std::string egress, egress6;
    };
    static bool onlyTheRelay(const NatFacts& viewer, const NatFacts& host);
    std::vector<JSON::Value> paths();
    // Sends "refresh" or a "kick" to the device's control connection; false when it is offline.
    bool refresh(const std::string& deviceId);
    bool kick(const std::string& deviceId, const std::string& reason);
    // Sends the kick and closes the control connection; false when the device is offline.
    // Every session of the device ends first: both of its ends get "closed" with the reason
    // "revoked" (a viewer still waiting for its answer gets "connect_fail"), so that a device
    // signed out or taken off its account keeps no view running, in either direction.
    bool drop(const std::string& deviceId, const std::string& reason);
    // The "net" policy and the "punch" plan put into every connect from now on; while the
    // punch-assist probes run, a plan without "v2" of its own gets one with a fresh token.
    void setNetPolicy(const std::string& net);
    void setPunch(const JSON::Value& plan);
    // Test switches. The "lan" addresses and "tcp" port a viewer is handed instead of the host's
    // own (none: the host's); a refusal {reason, detail} answered to every connect request (none:
    // connect requests go to the host).
    void setLanRoute(std::optional<std::vector<std::string>> lan, std::optional<int64_t> tcp);
    void setRefusal(std::optional<std::pair<std::string, std::string>> refusal);
    // Test switch: the keys of `first` replace those of the answer to a connect request without
    // "up", the keys of `up` those of the answer to an "up" request; "net" and "punch" among them
    // also go to the host. None: answers as usual.
    void setRouteFields(std::optional<JSON::Value> first, std::optional<JSON::Value> up);
    // Messages of type `t` received from the device so far.
    int64_t received(const std::string& deviceId, const std::string& t);
    // Relay pairs spliced so far.
    int relaysSpliced() const { return spliced_.load(); }
    // Open connections and those closed to make room, for tests.
    size_t openConnections() { return connections_.open(); }
    uint64_t displacedConnections() { return connections_.displaced(); }

private:
    friend struct RendezvousServiceProbe;  // the fuzz target's way to the readers below
    // One keyed control connection of a device.
    struct Control {
        std::shared_ptr<TcpSocket> socket;
        std::string deviceId;
        int64_t userId = 0;
        std::string signIn;  // which sign-in of the device holds this connection
        Bytes connKey;
        std::shared_ptr<Cipher> cipher;
        std::string probe;  // hex
        std::mutex sendLock;
        uint64_t sendCounter = 0;
    };
    struct Session;
    struct Waiting;
    struct ProbeSocket;
    void acceptLoop(bool relay);
    void serve(const std::shared_ptr<TcpSocket>& socket, bool relay, uint64_t id);
    void serveControl(const std::shared_ptr<TcpSocket>& socket, ByteView hello, uint64_t id);
    // True when the socket went to the thread of its waiting partner, which now owns it.
    bool attachThroughRendezvous(const std::shared_ptr<TcpSocket>& socket, ByteView body, uint64_t id);
    bool attachWithGrant(const std::shared_ptr<TcpSocket>& socket, ByteView body, uint64_t id);
    bool pairAndSplice(const std::string& key, const std::string& side, const std::shared_ptr<TcpSocket>& socket,
                       int64_t kbps);
    // Copies both ways until either end closes; kbps > 0 holds each direction to that rate.
    void splice(TcpSocket& a, TcpSocket& b, int64_t kbps);
    // The relay rate of a session: the lower plan of its two accounts (0: no limit).
    int64_t relayKbpsLocked(const std::string& sid);
    void probeLoop();
    void timerLoop();
    void handle(const std::shared_ptr<Control>& from, const JSON::Value& message);
    void connect(const std::shared_ptr<Control>& from, const JSON::Value& message);
    void answer(const std::shared_ptr<Control>& from, const JSON::Value& message, bool accepted);
    void wake(const std::shared_ptr<Control>& from, const JSON::Value& message);
    bool send(Control& to, const JSON::Value& message);
    bool sendLocked(Control& to, const JSON::Value& message);  // under its send lock
    JSON::Value onlineLocked(int64_t userId) const;
    JSON::Value grantLocked(const std::string& grant, const std::string& sid, int side) const;
    std::string grantMac(const std::string& grant, const std::string& sid, int side) const;
    bool startThread(const std::string& name, std::function<void()> body, NamedThread& out);

    AccountService& accounts_;
    Options options_;
    Bytes relaySecret_;
    std::atomic<bool> running_{false};
    int port_ = 0;
    int relayPort_ = 0;
    int probePort_ = 0;
    int probe6Port_ = 0;
    std::vector<int> altPortsBound_;
    std::vector<int> punchPortsBound_;
    std::string punchHost_;  // the IPv4 address the probes are reached at
    std::string probeHost_;  // the host of "probe4": the address of `host` when it has one
    PunchAssist assist_;
    std::shared_ptr<TcpListener> listener_;
    std::shared_ptr<TcpListener> relayListener_;
    std::vector<std::unique_ptr<ProbeSocket>> probes_;
    NamedThread acceptThread_;
    NamedThread relayAcceptThread_;
    NamedThread probeThread_;
    NamedThread timerThread_;
    std::atomic<int> spliced_{0};

    std::mutex lock_;
    std::condition_variable changed_;
    std::map<std::string, std::shared_ptr<Control>> controls_;  // by device id
    std::map<std::string, std::shared_ptr<Control>> byProbe_;   // by probe token (hex)
    std::map<std::string, std::shared_ptr<Session>> sessions_;  // by session id
    std::map<std::string, std::shared_ptr<Waiting>> waiting_;   // relay attachments by pair key
    std::map<std::string, JSON::Value> infos_;                  // last info per device
    std::map<std::string, std::string> egress_;                 // per device
    std::map<std::string, std::string> egress6_;
    std::map<std::string, std::vector<NatSeen>> nat_;
    std::vector<JSON::Value> paths_;
    std::string net_;
    JSON::Value punch_ = JSON::Value::object();
    std::optional<std::vector<std::string>> lanRoute_;
    std::optional<int64_t> tcpRoute_;
    std::optional<std::pair<std::string, std::string>> refusal_;
    std::optional<JSON::Value> firstFields_, upFields_;
    std::map<std::pair<std::string, std::string>, int64_t> received_;  // (device, t) -> count
    // Last, so its threads are joined before anything they use goes.
    ConnectionSet connections_{kConnectionsMax, kUnsettledPerSource};
};

}  // namespace qxvell::services
