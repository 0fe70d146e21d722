#pragma once
// One view or file session of the controlling side: a connection chain to one device, its link,
// its send queue and the state the UI, the host service and the datagram media path read.
//
// Threads: the session's own thread ("view" or "file-session") connects it and runs its link;
// the UI, the router and other components read and write the flags below from their threads,
// which is why the plain flags are atomics and the texts and documents sit under `fieldLock`.
// Lock order: the viewer's lock, then `fieldLock`, `queueLock`, `upLock`, `dgramLock` or a
// `Locked` holder; never the reverse.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/foundation/Locked.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/link/KeyboardMapping.h"

namespace qxvell {

class Link;
class Carrier;
class DgramRx;
class Rudp;
class RudpConn;
class ByteStream;
class TcpSocket;
class SendQueue;
class Viewer;

class ViewSession : public std::enable_shared_from_this<ViewSession> {
public:
    enum class State { connecting, live, closed };

    ViewSession();
    // A wanted, connecting session in `slot` of the viewer's list, holding the closed placeholder
    // link. `aux` is -1 for a device's main session, else the display index of an auxiliary screen.
    static std::shared_ptr<ViewSession> init(int64_t slot, std::string peer, std::string mode, JSON::Value config,
                                             int64_t aux);
    // Stops a punched receive loop still running, then joins it.
    ~ViewSession();
    ViewSession(const ViewSession&) = delete;
    ViewSession& operator=(const ViewSession&) = delete;

    // Receives delivered media instead of the WebSocket bridge when set.
    class MediaSink {
    public:
        virtual ~MediaSink() = default;
        virtual void media(uint8_t kind, const Bytes& body) = 0;
    };

    static const char* stateText(State state);

    int64_t slot = 0;
    std::string peer;
    std::string mode = "view";
    // Below 0 for a main session, 0 or more for an auxiliary screen session.
    int64_t aux = -1;
    // Replaced and read by the session's run loop, its receive loop and the carrier's thread.
    LockedShared<Link> link;

    // The send queue of the current live link (none between links).
    std::mutex queueLock;
    std::shared_ptr<SendQueue> queue;
    KeyboardMapping keyboardMapping;

    std::atomic<State> state{State::connecting};

    // Guards the texts and documents that follow.
    std::mutex fieldLock;
    std::string sidValue;
    std::string pathValue;
    std::string errorValue;
    JSON::Value fgValue = JSON::Value::object();
    // {"name"} of the device that holds control of the host; null when none.
    JSON::Value takenValue;
    std::string noteValue;
    std::string upNoteValue;

    // The host's welcome document and the page's stream request (the basis of kind 16).
    Locked<JSON::Value> welcome{JSON::Value::object()};
    Locked<JSON::Value> config{JSON::Value::object()};

    std::atomic<bool> wanted{true};
    std::atomic<bool> busy{true};
    std::atomic<bool> welcomed{false};
    LockedShared<Carrier> carrier;
    std::atomic<bool> controlled{false};
    Locked<bool> controlBlocked{false};
    std::atomic<bool> dropped{false};
    // Handshakes that got as far as guarding their link.
    std::atomic<int64_t> attempt{0};
    // Video and draw messages handed on, and the sum of their body lengths plus one each.
    std::atomic<int64_t> frames{0};
    std::atomic<int64_t> bytesIn{0};
    std::atomic<int64_t> rttMs{-1};
    std::atomic<bool> relayGrant{false};
    std::atomic<int64_t> relayKbps{0};
    std::atomic<bool> rejoin{false};
    // Set when the control connection came online: a session waiting to retry tries at once.
    std::atomic<bool> retrySoon{false};

    std::mutex ackLock;
    std::condition_variable ackChanged;  // notified as each acknowledgement is stored
    uint32_t ackId = 0;
    int64_t ackState = 0;
    uint64_t ackBytes = 0;
    std::string ackText;

    std::string clipSent;
    int64_t clipOfferRevision = -1;
    std::optional<int64_t> clipReplyRevision;
    std::set<int64_t> clipKeys;
    std::atomic<bool> clipWantOn{false};
    std::atomic<bool> audioOn{false};
    std::atomic<bool> audioSent{false};
    std::atomic<bool> halted{false};
    // SHA-256 of the last clipboard image exchanged; under fieldLock.
    Bytes clipImageSent;
    Locked<std::optional<bool>> controlSent;
    std::atomic<bool> lan{false};
    std::atomic<int64_t> linkGen{0};

    std::mutex upLock;
    std::shared_ptr<Link> upLink;
    bool upReady = false;
    std::string upSid;
    std::string upPath;
    JSON::Value upWelcome = JSON::Value::object();
    bool upControlSent = false;
    std::atomic<int64_t> upTries{0};
    std::atomic<int64_t> upgrades{0};
    std::atomic<bool> autoOff{false};
    std::atomic<bool> hdrOff{false};
    std::atomic<bool> privacyOn{false};
    // The remote tools' state of this session, made on demand by them.
    LockedShared<void> toolState;

    // ---- Datagram media of the current link ----
    std::shared_ptr<DgramRx> dgram;
    // Every call into dgram is made under this lock.
    std::mutex dgramLock;
    Locked<JSON::Value> dgramStats;
    Locked<bool> dgramWire{false};
    Locked<std::optional<bool>> debugDgram;
    Locked<std::shared_ptr<RudpConn>> dgramAckConn;
    // The current link is being served (the datagram and carrier threads check it).
    std::atomic<bool> running{false};
    std::shared_ptr<MediaSink> mediaSink;
    // The viewer that runs the session; set before its thread starts. Media goes to its bridge
    // when no sink is set; a session a test drives alone has none and drops it.
    std::weak_ptr<Viewer> owner;

    // Wakes waiters of waitSettled: the session went live or its thread ended.
    void notifySettled();
    // Waits up to timeoutMs until the session is live or its thread has ended; true when it is.
    bool waitSettled(int64_t timeoutMs);

    // ---- Texts under fieldLock ----
    std::string sid();
    std::string path();
    std::string error();
    void setError(const std::string& text);
    std::string note();

    // ---- The link handshake ----

    // Turns a fresh stream to the host into the session's link: the 8-byte link hello, the
    // viewer's hello (kind 1) and the host's welcome (kind 2) within 4000 ms. Only success changes
    // the session: new link, path, welcome and foreground; the link it held before is closed.
    // A TCP socket, a reliable-UDP connection or any other byte stream.
    bool handshake(const std::shared_ptr<ByteStream>& stream, const std::string& path, const std::string& sid,
                   ByteView controllerToAgent, ByteView agentToController, Viewer& viewer);
    // The same for a relay-to-direct upgrade: the new link and its welcome, the session untouched.
    struct UpLink {
        std::shared_ptr<Link> link;
        JSON::Value welcome;
    };
    static std::optional<UpLink> upHandshake(const std::shared_ptr<ByteStream>& stream, const std::string& path,
                                             const std::string& sid, ByteView controllerToAgent,
                                             ByteView agentToController, Viewer& viewer);
    // The body of a welcome: an object, or an empty object for anything else.
    static JSON::Value parseWelcome(ByteView body);
    // The viewer's hello body.
    static JSON::Value helloBody(Viewer& viewer);

    // ---- The connect road ----

    // Connects the session once by the first road that works; an empty text on success, else the
    // text for the user.
    std::string connect(Viewer& viewer);
    std::string connectLanDirect(Viewer& viewer);

    // ---- Sending ----

    // The body of the thread "view-send": drains `queue` onto `link`, merging runs that supersede
    // each other, until the queue is closed and empty.
    static void sendLoop(const std::shared_ptr<ViewSession>& session, const std::shared_ptr<SendQueue>& queue,
                         const std::shared_ptr<Link>& link);
    // One queued message in flat form (kind byte, then body) on the link.
    static void sendQueued(ByteView message, Link& link, ViewSession& session);
    // The 12-byte input record that lets go of every key and button.
    static const Bytes& releaseAllRecord();
    // The connection that may carry datagrams for this link: a viewing session's punched link
    // whose reliable-UDP connection takes datagrams, when the host lists "dgram1".
    std::shared_ptr<RudpConn> datagramConn(const std::shared_ptr<Link>& onLink);
    // Queues a message while the session is live; false when it is not or the queue refused it.
    bool queueMessage(Bytes message);
    // [kind] + body on the send queue; a full queue or a session between links loses it.
    void queueMessage(uint8_t kind, ByteView body);

    // ---- Commands to the host and stream settings ----

    // Kind 25 when the control flag differs from the last one sent (or none was sent yet).
    void syncControl();
    // Kind 24 when the wanted audio state differs from the last one sent; hosts with "audio1" only.
    void syncAudio();
    // Kind 66 unless the image equals the last one exchanged; hosts with "clip2" only.
    void sendClipImage(ByteView image);
    // Kind 22 straight on the link; the reply object for the page.
    JSON::Value displayRequest(const JSON::Value& request);
    // A foreground document replaces the current one only when it names a non-null "game".
    void foreground(const std::optional<JSON::Value>& document);
    // The host's screen scaled down (never up) into the requested box, keeping its aspect.
    std::optional<std::pair<int64_t, int64_t>> fitSize(const JSON::Value& request);
    // The host's welcome (or latest state document) as held now.
    JSON::Value welcomeDoc() const { return welcome.get(); }

    // ---- The live link ----

    // The body of "view-ping": kind 80 every second on `onLink`, and a reconnect when the relay
    // rate of the account changes under a relay grant.
    static void pingLoop(const std::shared_ptr<ViewSession>& session, const std::shared_ptr<Link>& onLink,
                         Viewer& viewer);
    // Reads the current link until it ends or the session is no longer wanted.
    void receiveLoop(Viewer& viewer);
    // One message of the host, as the receive loop dispatches it.
    void handleMessage(Viewer& viewer, uint8_t kind, const Bytes& body);
    // Media to the sink when set, else to the page through the viewer's bridge.
    void deliver(uint8_t kind, ByteView body);
    // Wakes a pause of the run loop (close calls it).
    void wake();
    // Waits up to ms, or until woken while the predicate holds no longer.
    void pause(int64_t ms, const std::function<bool()>& keepWaiting);

    // ---- Datagram media and the native carrier of the current link ----

    // Whether the host's welcome lists the capability.
    bool peerHas(const std::string& capability) const;
    // The stream request as it goes on the link: the viewer's when the session has one, else the
    // config with "dgram" true while the datagram path is on.
    JSON::Value wireConfig();
    // On a live LAN-direct link, when this viewer and the host both list "carrier1": a carrier on
    // `udp` (none: the carrier opens its own endpoint), offered at once.
    void startCarrier(std::shared_ptr<Rudp> udp, const std::vector<std::string>& ownCaps, std::string want = "auto");
    // Media of kinds 18, 19 and 23 under dgramLock (link and datagram media keep one order).
    void deliverMedia(uint8_t kind, const Bytes& body);
    // The carrier's ready callback: datagram media on the carrier's connection when the host
    // lists "dgram1" and `link` is still the session's live link.
    void carrierReady(const std::shared_ptr<Link>& link, const std::shared_ptr<RudpConn>& conn);
    // Datagram media on a punched link: a viewing session on a "p2p" link whose reliable-UDP
    // connection carries datagrams, with the host listing "dgram1". True when started.
    bool startPunchedDatagrams(bool allowDgram);
    // For the session's receive loop, before a link message is handled: kind 28 goes to the
    // carrier and no further; media kinds are reported to the datagram receiver, which may
    // judge them stale. False: do not deliver it.
    bool takeLinkMessage(uint8_t kind, const Bytes& body);
    // The end of a link: the carrier stopped and dropped, the link closed, the punched receive
    // loop joined and the datagram state cleared.
    void endLink();

private:
    void runDatagrams(const std::shared_ptr<Link>& link, const std::shared_ptr<RudpConn>& conn);
    NamedThread viewDgram_;
    std::mutex pauseLock_;
    std::condition_variable pauseWake_;
    std::mutex settleLock_;
    std::condition_variable settled_;
};

}  // namespace qxvell
