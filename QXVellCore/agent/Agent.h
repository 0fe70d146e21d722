#pragma once
// The controlled side of remote sessions: admits viewers, keys their links, serves each session
// with a receive loop, a stream pump and an input injector, and keeps the state the host's
// policies share.
//
// Threads: the agent owns "agent-accept", "agent-secure", "agent-watch", "agent-awake" and every
// "agent-lan" connection thread; stop ends and joins them. A session's serve thread owns and
// joins its "agent-pump" and "agent-inject" threads. Lock order: privacyLock, then `lock`, then
// the locks of other components; `lock` is released before a session's streamLock or audioLock
// is taken.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <utility>
#include <vector>

#include "QXVellCore/agent/AgentSession.h"
#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/foundation/Locked.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/host/PlatformTypes.h"

namespace qxvell {

class VellHost;
class ByteStream;
class TcpListener;
class AcceptBackoff;
class TcpSocket;
class SerialQueue;
class ScreenStream;
struct RudpPlan;
namespace AgentPolicy {
struct SessionView;
}

class Agent : public std::enable_shared_from_this<Agent> {
public:
    static constexpr int kMaxLanConnections = 24;
    static constexpr int64_t kHelloWaitMs = 5000;
    static constexpr int64_t kMonitorCacheMs = 2000;
    static constexpr int64_t kRestoreWaitMs = 1500;
    static constexpr size_t kCommandIdMax = 64;

    struct LeaveLock {
        bool armed = false;
        std::optional<int64_t> since;
    };

    // One stretch of input records and the display it is injected on.
    struct InputStretch {
        MonitorInfo monitor;
        Bytes records;
        bool operator==(const InputStretch&) const = default;
    };

    explicit Agent(VellHost& host);
    ~Agent();
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    void start();
    // Closes the listener and every live link, joins the agent's threads, and waits at most 1.5 s
    // each for the HDR and local-mute restores.
    void stop();
    bool isRunning() const { return running.load(); }

    // ---- The component ----
    // A connect request from the rendezvous service ("incoming"): checks, admits and keys it,
    // answers "accept" or "reject", and starts the threads that bring the viewer's stream in.
    void handleConnect(const JSON::Value& message);

    // ---- Admission ----
    static constexpr size_t kSessionsMax = 12;
    static constexpr int64_t kStaleMs = 15000;
    static constexpr int64_t kPeerWaitMs = 12000;
    // True when the controller `peer` may not have another session of `mode`: 12 sessions that
    // are not closed, or (for "view") displays + 2 view sessions of that controller with none
    // stale to evict. An admitted `session` is appended in the same hold of the lock that counted
    // (closed sessions pruned first), so concurrent requests never exceed the limits; a caller
    // whose later steps fail releases it by closing it.
    bool admit(const std::string& peer, const std::string& mode, const std::shared_ptr<AgentSession>& session = nullptr);
    // Closes the live view session of `peer` that has been silent longest, when it is at least
    // 15 s old and silent for 15 s; the reason text, or "" when there was none.
    std::string evictStale(const std::string& peer);
    // Sends "reject" {"sid", "reason"} to the rendezvous service.
    void reject(const std::string& sid, const std::string& reason);
    // The three threads of an accepted request. "agent-p2p": a punched reliable-UDP connection
    // on the rendezvous endpoint; "agent-relay": a relayed TCP connection; "agent-wait": closes
    // the session when neither brought the viewer within 12 s.
    void tryDirect(const std::shared_ptr<AgentSession>& session, const Bytes& key, const RudpPlan& plan);
    void tryRelay(const std::shared_ptr<AgentSession>& session, const JSON::Value& request, const std::stop_token& stop);
    void awaitPeer(const std::shared_ptr<AgentSession>& session, const std::stop_token& stop);
    bool controlAllowed();
    std::string receiveDir();
    JSON::Value encoderInfo();
    // {"tcp", "udp", "accept"} for the rendezvous service.
    JSON::Value listenInfo();
    // The display list, asked of the platform at most every 2000 ms.
    std::vector<MonitorInfo> monitors();
    std::vector<MonitorInfo> refreshMonitors();
    std::optional<MonitorInfo> monitorAt(int64_t index);
    JSON::Value viewerList();
    JSON::Value viewerEntry(const AgentSession& session, bool control);
    static int64_t sinceUnixMs(int64_t createdAt);
    void publishSessions();
    // Publishes the list when what a viewer uses here (terminals, tunnel channels, files moving)
    // changed since the last list went out; the tools call it as those begin and end.
    void publishIfUseChanged();
    bool kickViewer(const std::string& sessionId);
    void closeAllSessions();

    // ---- Sessions ----
    // Serves one incoming byte stream; returns once it was refused or handed over, or the session
    // it carried has been torn down. `only`: the one session this stream may claim.
    void serveSession(std::shared_ptr<ByteStream> stream, const std::string& path,
                      std::shared_ptr<AgentSession> only = nullptr);
    // A LAN pairing handshake that began with `hello`.
    void adoptLanStream(std::shared_ptr<ByteStream> stream, const Bytes& hello);
    // The LAN-direct connection threads in flight.
    int openingCount() const { return opening.get(); }

    // ---- The receive side of a live session ----
    // Runs until the link delivers nothing more or the session is no longer live; `first` is a
    // message already read off the link.
    void handleControlMessage(const std::shared_ptr<AgentSession>& session, std::optional<std::pair<uint8_t, Bytes>> first);
    void dispatch(const std::shared_ptr<AgentSession>& session, uint8_t kind, const Bytes& body);
    void updateAudio();
    void noteActivity(AgentSession& session);
    // A power or update command as the viewer sends it: the id cut to 64 characters.
    struct Command {
        std::string id, op, action;
        bool operator==(const Command&) const = default;
    };
    static std::optional<Command> parseCommand(ByteView body);
    // The refusal of a power or update command, empty when it is accepted.
    std::string commandRefusal(const AgentSession& session, const std::string& op, const std::string& action);
    // Rectangles of a draw repair request (8-byte entries of four big-endian u16).
    static std::vector<MaskPixels> repairRects(ByteView body);
    // Whether a draw acknowledgement with this id is taken, given the last batch sent and the
    // last acknowledgement seen.
    static bool drawAckTaken(uint32_t id, uint32_t drawBatch, uint32_t ackTs, int64_t ackSeen);
    static bool auxIgnores(uint8_t kind);

    // ---- Input ----
    static Bytes filterInput(ByteView batch);
    // 1: exactly one absolute move; 2: exactly one relative move; else 0.
    static int inputMergeClass(ByteView batch);
    // (byte offset of a record, pause in ms before it), in order.
    static std::vector<std::pair<size_t, int64_t>> inputPacing(ByteView batch);
    // Where each record of a stretch goes: absolute moves with a display code to that display.
    static std::vector<InputStretch> routeInput(ByteView stretch, const MonitorInfo& target,
                                                const std::vector<MonitorInfo>& monitors);
    void injectLoop(const std::shared_ptr<AgentSession>& session);
    void applyInputBatch(ByteView batch, AgentSession& session);
    void injectInput(ByteView stretch, const MonitorInfo& target);

    // ---- The stream and the host status ----
    // The session's "agent-pump" body: every host-to-viewer media and state message.
    void pump(const std::shared_ptr<AgentSession>& session);
    void sendCursor(AgentSession& session);
    // The audio sink: one kind-23 body for every live session that wants sound (8 wait at most).
    void queueAudio(ByteView packet, uint32_t stamp);
    // The host information document: the hello reply and the host status.
    JSON::Value hostInfo(AgentSession& session);
    void openStream(AgentSession& session, const JSON::Value& request);
    int64_t chooseBitrate(AgentSession& session, int64_t defaultBitrate, bool focus);

    // What decides the host's capability tokens.
    struct CapabilityInputs {
        bool supportsControl = false;
        bool clipboardFiles = false, power = false, update = false, loginWindow = false;
        bool draw = false, hevc = false, caps1 = false, caret = false, privacy = false;
        bool virtualDisplay = false, hdrOff = false, repeat = false, text = false;
        bool tunnelsOff = false;
        // The developer switch "QXVELL_CAPS_OFF"; honoured only in developer builds.
        std::optional<std::string> capsOff;
    };
    static std::vector<std::string> capabilityList(const CapabilityInputs& in);
    std::vector<std::string> capabilities();

    // Message bodies the pump writes.
    static Bytes videoHeader(const EncodedFrame& frame);
    static Bytes audioBody(ByteView packet, uint32_t stamp);
    static Bytes cursorBody(const CursorSample& sample);
    static Bytes cursorImageBody(uint32_t shape, const CursorImage& image);
    // The kind-98 text of a caret document.
    static std::string caretText(const JSON::Value& caret);
    // The batch id after `last`: 0 is skipped on wrap.
    static uint32_t nextDrawBatch(uint32_t last) { return last == UINT32_MAX ? 1 : last + 1; }

    // ---- Host policies ----
    void displayControl(AgentSession& session, const JSON::Value& request);
    void setControlling(AgentSession& session, bool on);
    void declareActivity(bool force);
    // The privacy shield: re-evaluates, and switches it on the privacy queue when the decision
    // changed; `force` drops it without the switch-off delay.
    void updatePrivacy(bool force);
    // (wanted, cause); the caller holds privacyLock.
    std::pair<bool, std::string> privacyWanted();
    void applyPrivacy(bool on, const std::string& by);
    void updateAwake();
    void updateLocalMute();
    bool localMuteWanted();
    void applyLocalMute(bool on, const std::string& marker);
    // One sample of "agent-secure": lock on leave and the secure desktop.
    void secureWatch();
    // One pass of "agent-watch".
    void watchTick();
    // The display status, for one display or (none) the first.
    JSON::Value displayStatus(const std::optional<MonitorInfo>& monitor = std::nullopt);
    JSON::Value restoreDisplay();
    void displaysChanged();
    void updateHdr();
    void virtualDisplayIdleCheck();
    // Every live view session resends its host status.
    void markStatusDue();
    void emitDisplay();

    // ---- Clipboard ----
    // A controller's clipboard message (kind 68), as read.
    struct ClipRequest {
        enum class Op { capabilities, read, cancel, offer, data, other };
        Op op = Op::other;
        int64_t id = -1;
        int64_t kind = 0;   // "offer": clamped to 0..3; "data": as sent
        int64_t count = 1;
        bool deferred = false, image = false, files = false;  // capabilities
        bool operator==(const ClipRequest&) const = default;
    };
    static ClipRequest parseClipRequest(const JSON::Value& request);
    // Kinds 64 and 66 from a controller, past the dispatcher's gates and size limits.
    void clipTextFromPeer(AgentSession& session, const Bytes& body);
    void clipImageFromPeer(AgentSession& session, const Bytes& body);
    void clipOperation(const std::shared_ptr<AgentSession>& session, const JSON::Value& request);
    // The local clipboard changed: text or an image for controllers that take it directly (sent by
    // their pumps), an offer for those that defer.
    void queueClipText(const std::string& text);
    void queueClipImage(const Bytes& image);
    // As the viewer's: the change count is taken before the content is read.
    void offerClipboard();
    void offerClipboard(const ClipContent& peeked, int64_t revision);
    void serveClipRead(const std::shared_ptr<AgentSession>& session, const JSON::Value& request);
    // The pump's share: sends the queued text and image (kinds 64 and 66), except what this
    // controller sent or was sent last.
    void sendClipDue(AgentSession& session);

    // ---- Display mask ----
    static constexpr int64_t kMaskEveryMs = 120;
    // Whether the pump evaluates the mask on this pass (at most every 120 ms); marks the time.
    static bool maskDue(AgentSession& session, int64_t now);
    // Hands the session's stream the rectangles of this machine's screen that show its viewer.
    // Called without the session's streamLock.
    void applyMask(AgentSession& session, const std::shared_ptr<ScreenStream>& stream);
    JSON::Value maskStatus();
    JSON::Value sessionMaskStatus(AgentSession& session, bool aux);

    // ---- Fields ----
    VellHost& host;
    // Guards `sessions` and every session's state.
    std::mutex lock;
    std::vector<std::shared_ptr<AgentSession>> sessions;
    std::atomic<bool> running{false};
    Locked<int> opening{0};
    std::mutex audioLock;
    bool audioRunning = false;  // under audioLock
    Locked<LeaveLock> leaveLock;
    Locked<SecureState> secure{SecureState{false, true}};
    std::mutex monitorLock;
    std::vector<MonitorInfo> monitorCache;  // under monitorLock
    int64_t monitorCacheAt = -1000000;      // under monitorLock
    std::mutex privacyLock;
    std::unique_ptr<SerialQueue> privacyQueue;
    int64_t privacyTriedAt = 0;
    bool privacyOn = false;
    std::string privacyBy;
    PrivacyResult privacyResult;
    int64_t privacyOffAt = 0;
    int64_t closeGen = 0;
    std::string displayError;
    bool displayPending = false;
    bool virtualOpenedByRemote = false;
    int64_t virtualOffAt = 0;
    std::mutex awakeLock;
    bool awakeSystem = false;   // under awakeLock
    bool awakeDisplay = false;  // under awakeLock
    int64_t awakeAt = 0;        // under awakeLock
    std::unique_ptr<SerialQueue> muteQueue;
    std::mutex muteLock;
    bool muteOn = false;  // under muteLock

    std::shared_ptr<TcpListener> listener() const { return listener_.get(); }
    int tcpPort() const { return tcpPort_.load(); }

private:
    struct LanConnection {
        std::shared_ptr<TcpSocket> socket;
        NamedThread thread;
        std::atomic<bool> done{false};
    };

    // Body of "agent-accept": the agent is locked again for each pass.
    static void acceptLoop(const std::weak_ptr<Agent>& weak, const std::shared_ptr<TcpListener>& bound);
    // One pass: false once the agent stops.
    bool acceptOnce(TcpListener& bound, AcceptBackoff& backoff);
    void serveLanConnection(const std::shared_ptr<LanConnection>& connection);
    void shutdown();
    void reapLanConnections(bool all);
    // evictStale with `lock` held.
    std::string evictStaleLocked(const std::string& peer, int64_t now);
    // Waits up to ms or until stop; false once the agent stops.
    bool pause(int64_t ms);
    void teardown(const std::shared_ptr<AgentSession>& session);
    void runCommand(const std::shared_ptr<AgentSession>& session, const Bytes& body);
    std::string deviceName(const std::string& peer);
    // What the policies read of every session, in the order of `sessions`; under `lock`.
    std::vector<AgentPolicy::SessionView> sessionViews();
    // Under privacyLock.
    JSON::Value privacyDocument();
    void lockOnLeave();
    bool virtualDisplaySupported();
    void refuseDisplay();
    void clearDisplayError();
    void queueVirtualRemoval();
    void createVirtualDisplay(const JSON::Value& request, const std::weak_ptr<AgentSession>& requester);

    Locked<std::shared_ptr<TcpListener>> listener_;
    std::atomic<int> tcpPort_{0};

    // Builds and publishes the list, remembering it (without its times) for
    // publishIfUseChanged. One at a time, so that an older list never goes out after a newer one.
    void publishList(bool onlyWhenChanged);
    std::mutex publishedLock_;
    JSON::Value published_ = JSON::Value::array();  // under publishedLock_
    std::mutex threadsLock_;  // guards the threads below and lanConnections_
    NamedThread acceptThread_, secureThread_, watchThread_, awakeThread_;
    std::list<std::shared_ptr<LanConnection>> lanConnections_;

    std::mutex pauseLock_;
    std::condition_variable pauseWake_;
};

// True for loopback, private, link-local and unique-local addresses (IPv4-mapped ones too).
bool isPrivateLanAddress(const std::string& host);

}  // namespace qxvell
