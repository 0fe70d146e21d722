#pragma once
// Discovery and pairing on the local network without a server: the LAN id and connection code
// kept in "lan.json", the discovery responder and the scan, the controllers this host admitted
// and the hosts this device paired with, the wrong-code lock and the "QXL1" pairing handshake.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/foundation/Locked.h"

namespace qxvell {

class VellHost;
class ByteStream;
class UdpSocket;

class LanDirect {
public:
    // A controller this host remembers; `cred` is sealed under the store key.
    struct Trusted {
        std::string cid, name, cred;
        int64_t at = 0;
    };
    // A host this device paired with as controller; `cred` is sealed under the store key.
    struct Known {
        std::string name, ip;
        int64_t tcp = 0;
        std::string kid, cred;
        int64_t at = 0;
    };
    // A controller admitted recently without being remembered; `cred` is plain hex, memory only.
    struct Ephemeral {
        std::string cid, name, cred;
        int64_t used = 0;
    };
    // A host the user asked to connect to.
    struct Peer {
        std::string name, ip;
        int64_t tcp = 0;
        std::string code, kid, cred;
        bool remember = false;
        bool open = false;
    };
    struct Parked {
        std::shared_ptr<ByteStream> stream;
        std::string sid;
        Bytes c2a, a2c;
        int64_t at = 0;
    };
    // The host side's result of a handshake.
    struct Accepted {
        std::string sid, cid, name, mode, kid;
        Bytes c2a, a2c;
    };
    // The controller side's result: ok, or a failure with the text for the user.
    struct HandshakeResult {
        bool ok = false;
        std::string name, kid, cred;
        bool keep = false;
        Bytes c2a, a2c;
        std::string text;
        bool halt = false;
        std::string why;
        JSON::Value extra;
    };
    // What a successful controller-side handshake hands over to be parked.
    struct AttemptLink {
        bool ok = false;
        std::shared_ptr<ByteStream> stream;
        std::string sid, name, kid, cred;
        bool keep = false;
        Bytes c2a, a2c;
    };
    // The outcome of pairing at once: ok with the link parked, or a failure for the caller.
    struct LanAttempt {
        bool ok = false;
        std::string error, reason;
        bool stop = false;
        int64_t left = -1, wait = -1;
        std::string id, name, ip;
        int64_t tcp = 0;
        std::string auth;
    };
    // A typed address: port 0 when none was typed.
    struct Address {
        std::string host;
        int port = 0;
        bool operator==(const Address&) const = default;
    };
    // The result of dialing a registered host: the stream with its session id and keys, or the
    // text for the user and whether the viewer must wait for the user before trying again.
    struct LanDial {
        bool ok = false;
        std::shared_ptr<ByteStream> stream;
        std::string sid;
        Bytes c2a, a2c;
        std::string text;
        bool halt = false;
    };
    // One local interface: address and netmask as 32-bit values, first dotted number highest.
    struct Iface {
        uint32_t address = 0;
        uint32_t mask = 0;
        bool operator==(const Iface&) const = default;
    };

    static constexpr std::string_view kDiscoveryRequest = R"({"t":"lan?","v":1})";
    static constexpr std::string_view kCodeAlphabet = "23456789abcdefghjkmnpqrstuvwxyz";
    static constexpr int kIterations = 200000;
    // The least count a controller accepts from a host.
    static constexpr int kMinIterations = 100000;
    // How long either side of the handshake waits for each read, besides the time a read that
    // waits for the peer's code derivation is given for it.
    static constexpr int64_t kHandshakeReadMs = 5000;
    static constexpr int64_t kLockMs = 600000;
    static constexpr int kMaxWrongCodes = 5;
    static constexpr int64_t kAdmittedSeconds = 43200;
    static constexpr size_t kAdmittedCarried = 63;

    explicit LanDirect(VellHost& host);
    ~LanDirect();
    LanDirect(const LanDirect&) = delete;
    LanDirect& operator=(const LanDirect&) = delete;

    // ---- State, store and routes ----
    bool allowed();
    JSON::Value status();
    JSON::Value renewCode();
    JSON::Value revoke(const std::string& kid);
    void revokeController(const std::string& kid);
    void clearKnown();
    void settingsChanged();
    void dropPeer(const std::string& hostId);

    // ---- Connect by code and registered hosts ----
    // Registers the host and opens a preview session to it; the reply of that open, or a refusal.
    JSON::Value connect(const std::string& hostId, const std::string& code, bool remember);
    // The refusal text, empty when the host was registered.
    std::string validateConnect(const std::string& hostId, const std::string& code, bool remember);
    JSON::Value forget(const std::string& hostId);
    // The host refused the stored credential: it is forgotten, the typed code stays.
    void dropCredential(const std::string& hostId);
    bool peerOpen(const std::string& hostId);
    // One guest row per open peer, by host id.
    std::vector<JSON::Value> guestRows();
    // Trimmed, without blanks and dashes, lower case.
    static std::string normaliseCode(std::string_view typed);

    // ---- Pairing at once and parked links ----
    LanAttempt connectAddress(const std::string& address, const std::string& code, bool remember);
    LanAttempt connectById(const std::string& hostId, const std::string& name, const std::string& ip, int64_t tcp,
                           const std::string& code, bool remember, bool useStored);
    static std::optional<Address> parseAddress(std::string_view text);
    static std::string addressText(const std::string& host, int64_t port);
    // The port a probe reply names, when it is a discovery reply sent by `host` itself.
    static std::optional<int> probeReplyPort(ByteView datagram, const std::string& sender, const std::string& host);
    void parkLink(const std::string& hostId, const std::string& ip, int64_t tcp, LanAttempt& attempt,
                  const AttemptLink& link, bool remember);
    // Body of "lan-park": after the keep time (or at once when the host stops), closes the parked
    // link of the host unless a dial took it or a newer one replaced it.
    void expireParked(const std::string& hostId, const std::string& sid);
    void dropParked(const std::string& hostId);
    void registerPeer(const std::string& hostId, const std::string& name, const std::string& ip, int64_t tcp,
                      const std::string& code, bool remember);
    void forgetCredentials(const std::string& hostId);
    bool isKnown(const std::string& hostId);
    bool hasCredential(const std::string& hostId);
    std::vector<JSON::Value> scanFor(int64_t durationMs);
    static constexpr int64_t kParkUseMs = 3000;
    static constexpr int64_t kParkKeepMs = 3500;

    // ---- Dialing a registered host ----
    LanDial dial(const std::string& hostId, const std::string& mode);
    // What "lan.json" holds, entries with malformed keys or values that are not objects left out;
    // none when the bytes are not a JSON object.
    struct StoreContents {
        std::string id, code;
        std::map<std::string, Trusted> trusted;
        std::map<std::string, Known> known;
    };
    static std::optional<StoreContents> parseStore(ByteView bytes);
    // Caller holds `lock`.
    void loadStore();
    void saveStore();
    Bytes storeKey();
    std::string sealCredential(const std::string& credentialHex, const std::string& context);
    std::string openCredential(const std::string& sealedHex, const std::string& context);
    // Every credential this device holds in the clear or sealed in the store, opened (hex), and
    // the codes typed for hosts: what a diagnostic bundle must never carry.
    std::vector<std::string> secretValues();
    static std::string trustedContext(const std::string& kid, const std::string& cid);
    static std::string knownContext(const std::string& hostId, const std::string& kid);
    static std::string newCode();
    static bool isValidCode(std::string_view text);
    // Exactly n characters of 0-9 and a-f.
    static bool isLowerHex(std::string_view text, size_t n);

    // ---- Discovery and scan ----
    void start();
    void stop();
    std::vector<int> discoveryPorts();
    // The ports a developer build's override names; empty when it names none.
    static std::vector<int> parsePorts(const std::string& text);
    // Answers one request when it is sound, from the local network and within the rate limits.
    void answerDiscovery(ByteView datagram, const std::string& sender, int senderPort);
    // The reply this host would send, none when the request is not one to answer by its form.
    static bool isDiscoveryRequest(ByteView datagram);
    bool isLocalSender(const std::string& sender);
    static bool isLocalSender(uint32_t sender, const std::vector<Iface>& nets);
    // Counts the reply when it allows it. `now` defaults to the monotonic clock.
    bool allowReply(const std::string& sender, std::optional<int64_t> now = std::nullopt);
    std::vector<Iface> localNets();
    std::string osName();
    static std::string firstWord(const std::string& text);
    JSON::Value scan();
    JSON::Value scanStatus();
    void runScan();
    // Rows found within `durationMs`, in the order found (each with its "id").
    std::vector<JSON::Value> scanNow(int64_t durationMs);
    // Marks the rows known or not, keeps them as the last scan and tells the page.
    std::vector<JSON::Value> finishScan(std::vector<JSON::Value> rows, bool endsScanning);
    std::vector<std::string> scanTargets();
    static std::vector<std::string> scanTargets(const std::vector<std::string>& extra, const std::vector<Iface>& nets);
    std::vector<std::string> subnetAddresses();
    static std::vector<std::string> subnetAddresses(const std::vector<Iface>& nets);
    static std::optional<JSON::Value> parseReply(ByteView datagram, const std::string& sender, const std::string& ownId);
    // The interface list used until it is 30 s old (tests use it to keep a scan on loopback).
    void setInterfaces(std::vector<Iface> nets);
    // Replaces the scan's targets (tests: loopback only); none restores the normal list.
    void setScanTargetsForTesting(std::optional<std::vector<std::string>> targets);
    // Replaces the discovery ports, both the ones to bind and the ones a scan asks (tests: ports
    // of their own); 0 binds a free one, which status() reports. None restores the normal list.
    void setDiscoveryPortsForTesting(std::optional<std::vector<int>> ports);

    // ---- Pairing key derivation ----
    static Bytes transcriptHash(ByteView m1, ByteView m2);
    static Bytes baseMac(ByteView key, ByteView shared);
    static std::string wrapCredential(ByteView baseKey, const std::string& kid, ByteView credential);
    static std::optional<Bytes> unwrapCredential(ByteView baseKey, const std::string& kid, const std::string& wrappedHex);

    // ---- Wrong-code lock and controller credentials ----
    int noteWrongCode(std::optional<int64_t> nowMs = std::nullopt, const std::string& source = "");
    int64_t lockSecondsLeft(std::optional<int64_t> nowMs = std::nullopt);
    std::string credentialFor(const std::string& kid, const std::string& cid, std::optional<int64_t> nowSeconds = std::nullopt);
    void rememberController(const std::string& kid, const std::string& credentialHex, const std::string& cid,
                            const std::string& name, bool remember, std::optional<int64_t> nowSeconds = std::nullopt);

    // ---- The pairing handshake ----
    using OnHostId = std::function<void(const std::string&)>;
    HandshakeResult handshake(ByteStream& stream, const std::string& hostId, const std::string& sid,
                              const std::string& mode, const std::string& code, const std::string& kid,
                              const std::string& cred, bool remember, const OnHostId& onHostId = nullptr);
    std::optional<Accepted> acceptHandshake(const std::shared_ptr<ByteStream>& stream, uint32_t firstLength);
    static bool writeFrame(ByteStream& stream, bool magic, const JSON::Value& payload);
    // One frame's payload (length 2..4096, each read within 5 s); none on any failure.
    static std::optional<Bytes> readFrame(ByteStream& stream, int64_t readMs = kHandshakeReadMs);
    static std::optional<Bytes> readPayload(ByteStream& stream, uint32_t length, int64_t readMs = kHandshakeReadMs);
    // Message 1 as the host checks it; none when it is malformed ("bad").
    struct Offer {
        std::string sid, cid, name, mode, kid;
        bool offersCred = false;
        Bytes pub;
    };
    static std::optional<Offer> parseOffer(ByteView payload);
    // Message 2 as the controller checks it (no refusal in it); none when it is unsound ("bad").
    struct Answer {
        std::string id, name;
        int64_t iter = 0;
        Bytes pub;
    };
    static std::optional<Answer> parseAnswer(const JSON::Value& m2, bool offeredCred, const std::string& hostId);
    // The controller's text and halt flag for a refusal object.
    static std::pair<std::string, bool> refusalText(const JSON::Value& refusal);

    // ---- Fields (guarded by `lock` unless noted) ----
    std::mutex lock;
    bool loaded = false;
    std::string lanId;
    std::string code;
    std::map<std::string, Trusted> trusted;
    std::map<std::string, Known> known;
    std::map<std::string, Ephemeral> ephemeral;
    std::set<std::string> revoked;
    int fails = 0;
    int64_t failAt = 0;
    int64_t lockedUntil = 0;
    Locked<int> handshakes{0};
    std::mutex kdfLock;
    // The count this host names for a code proof. Tests lower it to kMinIterations: a pairing
    // under the sanitizers on a loaded machine costs seconds per derivation.
    std::atomic<int> iterations{kIterations};
    // Each handshake read's own wait, on both sides. A read that waits for the peer's code
    // derivation is given the time a derivation takes here on top (see the handshake).
    std::atomic<int64_t> handshakeReadMs{kHandshakeReadMs};
    // Runs at the start of every code derivation of either side, on the handshake's thread
    // (tests: a derivation as slow as on a starved machine).
    Locked<std::function<void()>> beforeCodeDerivation;
    std::shared_ptr<UdpSocket> udp;
    int udpPort = 0;
    std::atomic<bool> running{false};
    std::map<std::string, int64_t> recent;
    int64_t windowAt = 0;
    int windowCount = 0;
    std::vector<Iface> ifaces;
    int64_t ifacesAt = -1000000;
    std::vector<JSON::Value> scanRows;
    bool scanning = false;
    std::map<std::string, Peer> peers;
    std::set<std::string> adopted;
    std::map<std::string, Parked> parked;

private:
    void discoveryLoop(const std::shared_ptr<UdpSocket>& socket);
    void closeLanSessions(const std::set<std::string>& kids);
    // The code's proof key, and in `tookMs` how long its derivation took.
    Bytes deriveCodeKey(const std::string& secret, ByteView transcript, uint32_t count, int64_t& tookMs);
    std::string ownId();

    VellHost& host_;
    std::optional<std::vector<std::string>> testTargets_;  // under lock
    std::optional<std::vector<int>> testPorts_;             // under lock
};

// PBKDF2 with HMAC-SHA256, 32 bytes: the library's routine, and our own loop when it fails.
Bytes pbkdf2Sha256(std::string_view password, ByteView salt, uint32_t iterations);
// Equal lengths and equal bytes, compared without stopping at the first difference.
bool constantTimeEqual(ByteView a, ByteView b);
// Strict dotted IPv4: four canonical decimal numbers 0..255.
std::optional<uint32_t> parseIPv4(std::string_view text);
std::string ipv4Text(uint32_t value);
bool isPrivateIPv4(uint32_t value);
// The first n characters of a UTF-8 text.
std::string prefixCharacters(const std::string& text, size_t n);

}  // namespace qxvell
