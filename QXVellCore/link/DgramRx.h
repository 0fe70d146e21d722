#pragma once
// The viewer's receiver of datagram media: opens each datagram, hands video fragments to the
// reassembler, keeps audio and cursor in order, and turns the results into link messages for
// the viewer's media path (18 video, 19 cursor, 23 audio, 124 draw tile) and requests for the
// host (17 key frame, 106 fragments, 107 frame lost).
//
// No lock of its own: every call is made under the viewing session's datagram lock, including
// noteLinkMessage from the link's receive path, so datagram and link media reach the page in
// the order decided here.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/link/Dgram.h"
#include "QXVellCore/link/DgramReasm.h"

namespace qxvell {

class Link;
class RudpConn;

class DgramRx {
public:
    struct Stats {
        int64_t datagrams = 0, probe = 0, badChannel = 0, badMac = 0, audio = 0, audioOld = 0, cursor = 0,
                cursorOld = 0, cursorNoLook = 0, tile = 0, unknown = 0;
    };

    struct Out {
        enum class Action { deliver, send };
        Action action;
        uint8_t kind;  // a link message kind
        Bytes body;
        bool operator==(const Out&) const = default;
    };

    // Opens a sealed datagram with the link's datagram receive key; none when it does not open.
    using Opener = std::function<std::optional<Bytes>(ByteView)>;

    std::vector<Out> receive(int channel, ByteView datagram, int64_t now, bool defer, const Opener& open);
    std::vector<Out> handle(ByteView payload, int64_t now, bool defer);
    std::vector<Out> tick(int64_t now);
    int64_t nextDue(int64_t now) const { return video.nextDue(now); }
    // False when a message that arrived over the link is older than what was already shown and
    // must not be delivered.
    bool noteLinkMessage(uint8_t kind, ByteView body, int64_t now);
    JSON::Value statsDictionary() const;

    // One wait for a datagram of the connection's datagram channel.
    struct Received {
        enum class Kind { dgram, timeout, closed };
        Kind kind = Kind::timeout;
        int channel = 0;
        Bytes data;
    };

    // What the receive loop needs of the connection, the link and the viewing session. A
    // reliable-UDP connection and a link fill these in; tests fill them with fakes.
    struct LoopIO {
        std::function<bool()> alive;                                 // link alive and session running
        std::function<Received(int64_t timeoutMs)> receiveDatagram;  // 0 = only what is waiting
        std::function<std::pair<double, double>()> rtt;              // the connection's rtt, rttMin
        Opener open;
        std::function<void(uint8_t kind, const Bytes& body)> deliver;  // under the datagram lock
        std::function<std::optional<Bytes>(ByteView payload)> seal;    // none without a send key
        std::function<void(int channel, const Bytes& datagram)> sendDatagram;
        std::function<void(uint8_t kind, const Bytes& body)> sendLink;
        std::function<void(const JSON::Value&)> storeStats;
        std::function<int64_t()> now;  // Clock::ms when empty
    };

    // The link's part of the loop's collaborators: alive while the link is and `running` says so,
    // datagrams opened and sealed with the link's datagram keys, requests sent on the link under
    // its send lock. The connection's and the session's parts are left for the caller to fill.
    static LoopIO linkIO(std::shared_ptr<Link> link, std::function<bool()> running);
    // linkIO plus the connection's part: its datagram channel both ways and its round-trip
    // times. The session's part (deliver, storeStats) is left for the caller.
    static LoopIO connIO(std::shared_ptr<RudpConn> conn, std::shared_ptr<Link> link, std::function<bool()> running);

    // Runs until the link dies, the session stops or the connection closes. lock is the
    // session's datagram lock.
    void receiveLoop(std::mutex& lock, const LoopIO& io);

    DgramReasm video;
    Stats stats;
    uint8_t cursorVisible = 0;
    uint32_t cursorShape = 0;
    bool cursorLook = false;
    std::optional<uint16_t> cursorSeq;
    std::optional<uint32_t> audioTs;

private:
    void mapVideo(std::vector<DgramReasm::Out> in, std::vector<Out>& out);
};

}  // namespace qxvell
