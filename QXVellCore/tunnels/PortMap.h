#pragma once
// The user's local port mappings: a TCP or UDP port of this computer that reaches a host and port
// as one of the user's devices sees it. Each mapping that is on has a listener here; every
// accepted connection, or every distinct datagram sender, becomes a tunnel channel that an opener
// thread carries to the device over its tool connection.
//
// Locks: `lock` guards the list, `dirty`, `started` and every field of every mapping. It comes
// before a listener's own lock, the settings, account and tunnel locks; the rendezvous lock is
// taken before it. Closing tunnel channels runs the channel-end hook, which takes `lock`, so
// those calls are made only after it is released. `sentLock` is taken alone.
//
// Threads, all workers of the host's WorkerSet: "portmap-tick" (retries and publishes),
// "portmap-tcp" / "portmap-udp" (one per open listener, tied to the mapping's generation at
// opening) and "portmap-open" (one per new channel). A listener thread whose generation is no
// longer the mapping's ends within one 1000 ms wait.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "QXVellCore/foundation/JSON.h"

namespace qxvell {

class VellHost;
class TunListener;
class TunUdp;
struct TunChan;
struct TunStat;

// One mapping; shared with the threads that serve it. Fields under PortMap::lock.
struct PmMap {
    // The stored values with the defaults of a missing key.
    explicit PmMap(const JSON::Value& stored);
    // The stored form: {"bind","device","host","id","localPort","on","port","proto"}.
    JSON::Value json() const;
    // Takes the stored values but the id.
    void assign(const JSON::Value& stored);
    // "TCP", "UDP".
    std::string protoText() const;

    // Trimmed texts, lower-case id, protocol and device, numbers and flags read leniently; only
    // the eight stored keys are kept.
    static JSON::Value normalize(const JSON::Value& object);
    // The first rule a stored form breaks, as the user reads it; empty when none.
    static std::string validate(const JSON::Value& stored);
    // The base with the present, non-null keys of a request body but "id", normalised.
    static JSON::Value merge(const JSON::Value& base, const JSON::Value& body);
    // The stored list as it may be used: objects that normalise to a valid form, at most 50,
    // neither id nor protocol and local port seen before. What was dropped for a reason of its
    // own is described in `dropped` (one text each).
    static JSON::Value loadList(const JSON::Value& raw, std::vector<std::string>* dropped = nullptr);

    std::string id;
    std::string proto = "tcp";
    int localPort = 0;
    std::string bindIp = "127.0.0.1";
    std::string device;
    std::string host;
    int port = 0;
    bool on = true;
    // Under the tunnels' lock, like every channel's totals.
    const std::shared_ptr<TunStat> stat;
    std::shared_ptr<TunListener> tcp;
    std::shared_ptr<TunUdp> udp;
    bool listening = false;
    std::string error;
    int64_t gen = 0;
    int64_t triedAt = 0;
    // The opener failure logged last; cleared when a channel opens.
    std::string reported;
    // Datagrams of new senders turned away while every channel of the mapping was taken.
    int64_t dropped = 0;
};

class PortMap {
public:
    static constexpr size_t kMaxMaps = 50;
    static constexpr int64_t kRetryDefaultMs = 10000;
    static constexpr int64_t kRetryMinMs = 200;
    static constexpr int64_t kRetryMaxMs = 600000;
    static constexpr int64_t kTickMs = 250;
    static constexpr int64_t kPublishMs = 999;
    static constexpr int64_t kWaitMs = 1000;
    static constexpr int64_t kBackoffMs = 100;
    static constexpr int64_t kReplyMs = 15000;
    static constexpr size_t kSendersPerMap = 64;

    // A listener as the opener gives it: a socket, or the errno of the failure.
    struct Opened {
        std::shared_ptr<TunListener> tcp;
        std::shared_ptr<TunUdp> udp;
        int error = 0;
    };
    using Opener = std::function<Opened(const std::string& proto, const std::string& bind, int port)>;

    explicit PortMap(VellHost& host);
    ~PortMap();
    PortMap(const PortMap&) = delete;
    PortMap& operator=(const PortMap&) = delete;

    // Loads the stored mappings, opens the listeners of those that are on and starts the tick;
    // once, and never while disabled.
    void start();
    // Closes every listener and every channel of the mappings, and publishes once more.
    void stop();
    // The route "/api/portmap": GET lists; otherwise the body's "op" adds, updates, removes or
    // toggles.
    JSON::Value handle(const std::string& method, const JSON::Value& body);
    // {"success": true, "maps": [status form, ...]}.
    JSON::Value list();
    // Emits "portmap" when the list differs from the one sent last (always with `force`).
    void publish(bool force = false);
    // The tick's turn at `now`: reopens the listeners that are due. False once stopped.
    bool retryDue(int64_t now);
    // The open exchange of one channel with the device; empty on success, else why not.
    std::string openChannel(const std::string& device, const std::shared_ptr<TunChan>& chan,
                            const std::stop_token& stop = {});
    // A channel of a mapping ended (the tunnel service's end hook).
    void channelEnded(const std::string& tag, const std::string& reason);

    // Fixed at creation: a disabled service never starts and has no route.
    const bool enabled;
    const int64_t retryMs;

    std::mutex lock;
    std::vector<std::shared_ptr<PmMap>> maps;  // in stored order
    bool dirty = false;
    bool started = false;

    std::mutex sentLock;
    std::string sent;  // under sentLock: the JSON text last emitted

    // How listeners are opened; replaced before start by the fuzzer, which binds nothing.
    Opener openSocket;

private:
    JSON::Value add(const JSON::Value& body);
    JSON::Value update(const JSON::Value& body);
    JSON::Value remove(const JSON::Value& body);
    JSON::Value toggle(const JSON::Value& body);
    // The rules of a stored form against this device and the other mappings; `lock` held.
    std::string check(const JSON::Value& stored, const std::string& skipId);
    std::shared_ptr<PmMap> findLocked(const std::string& id);
    // The stored forms into the settings; `lock` held.
    void save();
    // `now` stamps the attempt: the retry timer's own time, so that the next attempt is counted
    // from the clock that decided this one.
    void openListener(const std::shared_ptr<PmMap>& map, std::optional<int64_t> now = std::nullopt);
    void closeListener(PmMap& map);
    void tickLoop(const std::stop_token& stop);
    void acceptLoop(const std::stop_token& stop, const std::shared_ptr<PmMap>& map, int64_t gen,
                    const std::shared_ptr<TunListener>& listener);
    void datagramLoop(const std::stop_token& stop, const std::shared_ptr<PmMap>& map, int64_t gen,
                      const std::shared_ptr<TunUdp>& socket);
    void listenerEnded(const std::shared_ptr<PmMap>& map, int64_t gen);
    // Hands a new channel to its opener thread.
    void startOpener(const std::shared_ptr<PmMap>& map, const std::shared_ptr<TunChan>& chan);
    void runOpener(const std::stop_token& stop, const std::shared_ptr<PmMap>& map,
                   const std::shared_ptr<TunChan>& chan);
    // "<device name> 的 host:port"; `lock` held.
    std::string targetText(const PmMap& map);
    // "TCP 127.0.0.1:8080" of the local side, as log lines name a mapping.
    static std::string localText(const PmMap& map);
    JSON::Value refusal(const std::string& message);

    VellHost& host_;
};

}  // namespace qxvell
