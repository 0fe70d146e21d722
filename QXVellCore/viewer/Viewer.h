#pragma once
// The controlling side: the list of view and file sessions to other devices, opening and closing
// them, the session list the UI shows and the capabilities this viewer announces.
//
// A session's slot is its index in `sessions` and is never reused. View sessions stay in the list
// for the life of the process; a file session's entry is emptied (nullptr) once its thread has
// ended, so every walk of `sessions` skips empty entries.
#include <atomic>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/foundation/Locked.h"
#include "QXVellCore/viewer/ViewSession.h"

namespace qxvell {

class VellHost;
class TcpSocket;
class ByteStream;
class Link;
class RudpConn;
struct ClipContent;

class Viewer : public std::enable_shared_from_this<Viewer> {
public:
    static constexpr int kLanDialMax = 6;
    static constexpr int64_t kLanDialEachMs = 900;
    static constexpr int64_t kLanDialAllMs = 1300;
    static constexpr int64_t kWelcomeMs = 4000;
    static constexpr int64_t kPunchPlanMs = 5000;
    static constexpr int64_t kPunchPlainMs = 3000;
    static constexpr int64_t kFileWaitMs = 30000;

    explicit Viewer(VellHost& host);
    Viewer(const Viewer&) = delete;
    Viewer& operator=(const Viewer&) = delete;

    VellHost& host() { return host_; }

    // ---- Switches ----
    bool allowLan() const { return allowLan_.load(); }
    bool allowP2p() const { return allowP2p_.load(); }
    bool allowDgram() const { return allowDgram_.load(); }
    void setAllowLan(bool on) { allowLan_ = on; }
    void setAllowP2p(bool on) { allowP2p_ = on; }
    void setAllowDgram(bool on) { allowDgram_ = on; }
    int64_t upTestMs() const { return upTestMs_.load(); }
    // The fixed upgrade interval a developer switch asks for: a decimal integer above 0, clamped
    // to 200..600000; 0 for anything else.
    static int64_t parseUpgradeMs(const std::string& text);

    // The capability tokens of this viewer's hello.
    std::vector<std::string> caps();

    // ---- Sessions ----
    JSON::Value open(const std::string& deviceId, const JSON::Value& config);
    // Closes the view sessions of one device: every one when `wholeDevice`, else the auxiliary
    // screen with display index `aux`. File sessions stay.
    void close(const std::string& deviceId, int64_t aux, bool wholeDevice);
    // Closes every wanted session, view and file.
    void closeAll();
    // A live file-only session to the device, or none (the reason in lastError()).
    std::shared_ptr<ViewSession> openFileSession(const std::string& deviceId);
    std::string lastError();
    JSON::Value sessionList();
    // Called under lock or not (it is recursive).
    JSON::Value sessionInfo(ViewSession& session);
    JSON::Value auxScreenInfo(ViewSession& session);
    void publishSessions();
    // Session ids of the live sessions that do not run over a LAN-direct link.
    std::vector<std::string> liveSids();
    std::optional<JSON::Value> guestGrant(const std::string& deviceId);
    void resumeDevice(const std::string& deviceId);
    // The control connection is online again: sessions that wait to retry (not halted ones) try
    // now rather than at the end of their wait.
    void retryWaiting();
    // The display index of an auxiliary screen request: a numeric "aux" of 0 or more.
    static std::optional<int64_t> auxIndex(const JSON::Value& config);
    JSON::Value openAux(const std::string& deviceId, int64_t index, const JSON::Value& config);
    // Sessions in the list, empty entries included (the next slot).
    size_t slotCount();
    // File session entries still held.
    size_t heldFileSessions();

    // The session's thread: connects, runs each link until it ends, and reconnects while the
    // session is wanted (a file session ends with its first link).
    static void run(const std::shared_ptr<ViewSession>& session, const std::weak_ptr<Viewer>& weak);

    // ---- Stream settings ----
    // The stream request of an auxiliary screen: "aux" true, "monitor" the display index.
    static JSON::Value auxConfig(const JSON::Value& config, int64_t index);
    // The bitrate (kbps) a stream of this size and rate gets when the user set none.
    static int64_t defaultBitrate(int64_t width, int64_t height, int64_t fps);
    // 24000 kbps for a large focus stream over an internet punched path; none otherwise.
    std::optional<int64_t> focusBitrateCap(ViewSession& session, const JSON::Value& config);
    // The body of kind 16 for the session: the page's request with "hz", the focus cap and
    // "dgram" as the datagram path stands.
    JSON::Value wireConfig(ViewSession& session, const JSON::Value& config);
    // The request with the local display's refresh rate as "hz" (30 Hz or more), unless it has one.
    JSON::Value addRefreshHz(const JSON::Value& config);
    // One entry of the video diagnostics; a given switch turns the datagram path on or off.
    JSON::Value videoDebugEntry(ViewSession& session, std::optional<bool> datagrams);
    // Kind 17 on the live session in that slot.
    void requestKeyFrame(int64_t slot);
    std::shared_ptr<ViewSession> sessionAt(int64_t slot);

    // ---- Commands of other components ----
    // A clipboard-file offer (after its operation, when given) to a controlled, live session.
    void sendClipOffer(ViewSession& session, const std::optional<JSON::Value>& operation, const JSON::Value& offer);
    // Over the controlled, live main view sessions: hosts with "pad1", and among the others those
    // whose virtual gamepad driver is missing.
    std::pair<int64_t, int64_t> padStatus();
    // One pass of pad records to every controlled, live main view session whose host lists "pad1";
    // the number of sessions reached.
    int64_t sendPadRecord(ByteView records);
    // The ready callback of a LAN-direct link's carrier.
    static void startCarrierDatagrams(ViewSession& session, const std::shared_ptr<Link>& link,
                                      const std::shared_ptr<RudpConn>& conn);
    // ---- Relay-to-direct upgrade ----
    // The wait before the next attempt on a relayed link after `attempts` attempts: 6 s, 20 s,
    // 60 s, 180 s, then 600 s; a positive `testMs` replaces every wait.
    static int64_t upgradeWaitMs(int64_t attempts, int64_t testMs);
    // Body of "view-upgrade" for the relayed link `relayed` that went live as generation `gen`:
    // waits, attempts (one at a time for the whole viewer, at most 8 per link) and hands a
    // prepared direct link over to the run loop. A worker of the host: it ends when `stop` fires.
    static void upgradeLoop(const std::shared_ptr<ViewSession>& session, const std::weak_ptr<Viewer>& weak,
                            const std::shared_ptr<Link>& relayed, int64_t gen, const std::stop_token& stop);
    // One attempt: true when a new direct link and its welcome wait in the session's upLink.
    bool tryUpgrade(ViewSession& session);
    // Discards a prepared upgraded link and closes its session id at the rendezvous service.
    static void dropUpgrade(ViewSession& session);
    // ---- Clipboard ----
    // States this viewer's clipboard mode to a live host with "clip1" (on: once per link, then
    // an offer with automatic sync; off: the promise of that host dropped and the mode revoked).
    void syncClipboardMode(ViewSession& session, bool on);
    // Offers the local clipboard to a host with "clip3", once per clipboard state; an empty
    // clipboard is only remembered as offered.
    // Offers the local clipboard as it is now. The change count is taken before the content is
    // read: a copy landing in between is then offered again under its own count, where the other
    // order would file the old content under the new count and never offer the new one.
    void offerClipboard(ViewSession& session);
    void offerClipboard(ViewSession& session, const ClipContent& content, int64_t revision);
    // Kind 64 unless the text is empty or what was last exchanged with that host.
    void sendClipText(ViewSession& session, const std::string& text);
    // The host's clipboard messages: content (kinds 64, 66) and operations (kind 68).
    void handleClipText(ViewSession& session, const Bytes& body);
    void handleClipImage(ViewSession& session, const Bytes& body);
    void handleClipOp(ViewSession& session, const JSON::Value& op);
    // The host's read of the local clipboard.
    void answerClipRead(ViewSession& session, const JSON::Value& request);
    // Text (hosts with "clip1") or an image (hosts with "clip2") to every controlled, live host.
    void broadcastClipText(const std::string& text);
    void broadcastClipImage(const Bytes& image);

    // Test seam: media of every session started after it is set goes here instead of the bridge.
    Locked<std::shared_ptr<ViewSession::MediaSink>> testSink;
    // Test seam of developer builds: the connect step's road replaced by a ready stream and keys;
    // the handshake and everything after it run as usual.
    struct TestRoad {
        std::shared_ptr<ByteStream> stream;
        std::string path = "lan";
        std::string sid;
        Bytes controllerToAgent, agentToController;
        bool lan = true;
    };
    Locked<std::function<std::optional<TestRoad>(ViewSession&)>> testConnect;

    // ---- Connect helpers ----
    // Dials the first 6 addresses on `port` in parallel, 900 ms each; the first connection
    // within 1300 ms wins, later ones are shut down by their own threads.
    static std::shared_ptr<TcpSocket> dialLan(const std::vector<std::string>& addresses, int64_t port);
    static std::string reasonText(const std::string& reason);

    // ---- Input and control ----
    // The one way input, acknowledgements and draw control enter a session's send queue; drops
    // what must not go (input while another device holds control or the app is locked).
    void send(ViewSession& session, const Bytes& message, bool input);
    // Records to the controlled, live main view session of the device; true when one took them.
    bool sendInputTo(const std::string& deviceId, ByteView records);
    // Records to the live main view session in the slot, controlled or not.
    bool sendInputAt(int64_t slot, ByteView records);
    // Records to every controlled, live session.
    void sendInput(ByteView records);
    void releaseAllInput();
    // Tracks held modifiers over a batch of records and, for a paste shortcut, pushes the local
    // clipboard first so the host holds it before the keystroke arrives. Under the viewer lock.
    void clipboardBeforePaste(ViewSession& session, ByteView records);
    void ackFrame(int64_t slot, uint32_t stamp);
    void sendDrawControl(int64_t slot, uint8_t kind, ByteView body);
    void applyControlPeers(const std::vector<std::string>& peers);
    JSON::Value takeover(const std::string& deviceId);

    // ---- Per-device options ----
    JSON::Value setAudio(const std::string& deviceId, bool on);
    JSON::Value selectDisplay(const std::string& deviceId, const JSON::Value& request);
    JSON::Value installPadDriver(const std::string& deviceId);
    // Empty outside developer builds; a given switch turns the datagram path on or off.
    JSON::Value videoDebug(const std::string& peer, std::optional<bool> datagrams);

    // ---- Guest access ----
    JSON::Value connectGuest(const std::string& code, const std::string& password);
    JSON::Value guestList();
    void publishGuests();
    void forgetGuest(const std::string& deviceId);
    void clearGuests();
    void resendClipboardMode();

    // ---- Auxiliary screens and per-slot commands ----
    // Asks the live session's host to install its virtual gamepad driver (kind 26).
    JSON::Value requestPadDriver(ViewSession& session);
    // A snapshot of one session for the slot's owner.
    struct SessionInfo {
        int64_t slot = 0;
        std::string peer, mode, state;
        bool wanted = false;
        std::string path, error;
        int64_t rttMs = -1;
        bool halted = false;
        std::string note, sid;
        bool lan = false, controlled = false;
        bool controlSent = false;  // the last control flag sent was true
        bool relayGrant = false;
        int64_t upgrades = 0, upTries = 0;
        std::string upNote;
        std::string pad;  // the welcome's "pad"
        bool canPad = false;
    };
    std::optional<SessionInfo> sessionInfoAt(int64_t slot);
    void setConfigAt(int64_t slot, const JSON::Value& config);
    JSON::Value displayCommandAt(int64_t slot, const JSON::Value& command);
    // Ends the session in the slot and, for a main view session, the device's auxiliary screens.
    void closeAt(int64_t slot);
    JSON::Value requestPadDriverAt(int64_t slot);
    bool isControlBlockedAt(int64_t slot);
    void takeoverAt(int64_t slot);

    // Guards sessions and guests; held across calls into a session.
    std::recursive_mutex lock;
    std::vector<std::shared_ptr<ViewSession>> sessions;
    std::string primary;
    // Guest grants by device id: {"key", "grant", "name", "expires_at", "code"}.
    std::map<std::string, JSON::Value> guests;
    std::mutex upBusyLock;
    bool upBusy = false;
    // The local display's refresh rate, read at most every 30 s; under hzLock_.
    int64_t localHz = 0;
    int64_t localHzAt = -1000000;

private:
    bool clipboardOn();
    // The session is the controlled, live main session of the primary device, with sync on.
    bool takesHostClipboard(ViewSession& session);
    // The host's text or image: the answer to a paste, or onto the local clipboard.
    void receiveClip(ViewSession& session, const ClipContent& content);
    // Starts the session's thread; false when it could not start (the host is stopping).
    // Steps of one live link; true when an upgraded link is ready to be adopted next.
    static bool runLink(const std::shared_ptr<ViewSession>& session, const std::weak_ptr<Viewer>& weak, bool adopted);
    bool startSession(const std::shared_ptr<ViewSession>& session, const char* name);
    // Re-sends the display state and control on the prepared link, marks it ready and closes the
    // relayed link; drops the prepared link when the relayed one is no longer current.
    static void handOver(ViewSession& session, const std::shared_ptr<Link>& relayed, int64_t gen);
    void closeSession(ViewSession& session);
    void releaseFileSlot(const std::shared_ptr<ViewSession>& session);

    VellHost& host_;
    std::atomic<bool> allowLan_{true};
    std::atomic<bool> allowP2p_{true};
    std::atomic<bool> allowDgram_{true};
    std::atomic<int64_t> upTestMs_{0};
    std::mutex hzLock_;
    std::mutex errorLock_;
    std::string lastError_;
};

}  // namespace qxvell
