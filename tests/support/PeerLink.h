#pragma once
// The far end of a viewer's session link, as a peer host that sends media datagrams and offers a
// native carrier would run it. Written apart from Link on purpose: frames and datagrams are
// sealed and opened here by hand, so a fault shared by both ends of Link cannot hide, and this
// end can start a stream switch, which the program's own links only ever answer.
//
// One reader thread reads the link: a handler installed before start() may take messages (the
// media peer answers fragment requests there); everything else waits in two queues, one for
// carrier messages (kind 28, parsed) and one for the rest.
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "QXVellCore/foundation/ByteStream.h"
#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/transport/Rudp.h"

namespace qxvell {
class Cipher;
}

namespace qxvell::test {

class PeerLink {
public:
    // True when the handler consumed the message.
    using Handler = std::function<bool(const Link::Message&)>;

    // sendKey is the peer's (host to viewer), receiveKey the viewer's.
    PeerLink(std::shared_ptr<ByteStream> stream, Bytes sendKey, Bytes receiveKey);
    ~PeerLink();
    PeerLink(const PeerLink&) = delete;
    PeerLink& operator=(const PeerLink&) = delete;

    void setHandler(Handler handler);
    void start();
    // Closes every stream the link has used or was about to use; the reader ends.
    void close();
    bool ended();

    bool send(uint8_t kind, ByteView body);
    // Kind 28 with "op": "carrier" added.
    bool sendCarrier(JSON::Value message);
    std::optional<Link::Message> next(int64_t timeoutMs);
    std::optional<JSON::Value> nextCarrier(int64_t timeoutMs);

    // Datagrams under the datagram keys: the peer's own counter for sealing.
    std::optional<Bytes> sealDatagram(ByteView payload);
    std::optional<Bytes> openDatagram(ByteView datagram) const;
    uint64_t datagramCounter();

    // The key a carrier connection with this conversation id runs under, as the viewer derives it.
    Bytes carrierConnKey(const std::string& conv) const;
    // Opens this side of a carrier: asks the viewer to dial `udp`'s port with the conversation id
    // and dials the viewer's offered port at the same time. The connection, or why not.
    RudpResult openCarrier(Rudp& udp, int viewerPort, const std::string& conv, int64_t timeoutMs);
    // Moves the link onto `next` as the side that asks: the request on the current stream, then
    // nothing more is written until the viewer's answer has arrived there; after it both
    // directions run on `next`. False when no answer came in time.
    bool switchTo(std::shared_ptr<ByteStream> next, int64_t timeoutMs);
    std::shared_ptr<ByteStream> readStream();

private:
    void readerMain();
    std::optional<Link::Message> readFrame(ByteStream& stream);

    const Bytes sendKey_;
    const Bytes receiveKey_;
    std::shared_ptr<Cipher> sendCipher_, recvCipher_, dgramSend_, dgramRecv_;

    std::mutex sendMu_;  // orders frames; held by a switch until the answer arrives
    uint64_t sendCounter_ = 0;
    std::shared_ptr<ByteStream> writeStream_;  // under sendMu_

    std::mutex mu_;  // everything below
    std::condition_variable cv_;
    std::shared_ptr<ByteStream> readStream_;
    std::shared_ptr<ByteStream> switchTo_;  // set while a switch waits for its answer
    bool switched_ = false;
    bool ended_ = false;
    bool closing_ = false;
    std::deque<Link::Message> messages_;
    std::deque<JSON::Value> carrier_;
    uint64_t dgramCounter_ = 0;
    std::mutex handlerMu_;  // held while the handler runs
    Handler handler_;

    uint64_t recvCounter_ = 0;  // reader thread only
    NamedThread reader_;
};

}  // namespace qxvell::test
