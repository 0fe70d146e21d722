#pragma once
// The media side of a peer host that sends its picture, sound and pointer as datagrams: video
// frames cut into fragments with parity, audio and cursor payloads, each sealed under the link's
// datagram key with the peer's own counter and sent on channel 1 of a reliable-UDP connection.
// It keeps recent frames and sends the pieces again that the viewer asks for, whether the request
// comes as a datagram or on the link, and notes when the viewer gave a frame up or asked for a key
// frame.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/link/Dgram.h"
#include "support/PeerLink.h"

namespace qxvell {
class RudpConn;
}

namespace qxvell::test {

class MediaPeer {
public:
    struct Options {
        uint32_t k = 4;
        size_t pieceSize = Dgram::maxParityPiece;
        uint32_t epoch = 1;
    };

    struct Counts {
        int nacks = 0;          // fragment requests answered (copies of one request count once)
        int piecesResent = 0;
        int nackDatagrams = 0;  // requests that came as datagrams, copies included
        int keyRequests = 0;
        int frameLost = 0;
        int64_t highestLost = -1;
        int acks = 0;
        int queueFull = 0;      // datagrams the connection's ring had no room for
    };

    // Takes over the link's handler for fragment requests, frame-lost notices, key requests and
    // acknowledgements, and reads the connection's datagrams until it closes.
    MediaPeer(PeerLink& link, std::shared_ptr<RudpConn> conn, Options options);
    ~MediaPeer();
    MediaPeer(const MediaPeer&) = delete;
    MediaPeer& operator=(const MediaPeer&) = delete;

    // Sends one frame (the body of a link video message); the number of datagrams queued.
    int sendVideo(uint32_t number, const Bytes& body, bool key);
    bool sendAudio(ByteView body);
    bool sendCursor(uint16_t sequence, uint16_t x, uint16_t y);
    // True once after the viewer gave a frame up or asked for a key frame.
    bool takeKeyDue();
    Counts counts();
    // Waits until the counts satisfy `done`, at most timeoutMs.
    bool waitFor(const std::function<bool(const Counts&)>& done, int64_t timeoutMs);

private:
    bool sendPayload(ByteView payload);
    void onRequest(uint8_t kind, ByteView body, bool asDatagram);
    void answerNack(ByteView body);
    void readDatagrams();

    PeerLink& link_;
    const std::shared_ptr<RudpConn> conn_;
    const Options options_;
    std::mutex mu_;
    std::condition_variable cv_;
    struct Kept {
        Bytes body;
        bool key = false;
    };
    std::map<uint32_t, Kept> kept_;
    std::map<std::string, int64_t> answeredAt_;  // request body -> when it was last answered
    Counts counts_;
    bool keyDue_ = false;
    bool stopping_ = false;
    NamedThread reader_;
};

// A frame body as a link video message carries it: flags (bit 0 key frame), five bytes, the
// 32-bit timestamp, then the picture; here the picture begins with the frame number and is
// filled up to `size` bytes from the number, so a receiver can check each frame it gets.
Bytes mediaFrame(uint32_t number, bool key, size_t size);
// The frame number in such a body, when the rest of it is as made.
std::optional<uint32_t> mediaFrameNumber(ByteView body);

}  // namespace qxvell::test
