#include "QXVellCore/link/Link.h"

#include <algorithm>
#include <limits>

#include "QXVellCore/foundation/Cipher.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Hash.h"
#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/foundation/TcpSocket.h"
#include "QXVellCore/link/ClosedStream.h"
#include "QXVellCore/link/Msg.h"

namespace qxvell {

static_assert(Link::carrierLabel.size() == 17);
static_assert(Link::datagramLabel.size() == 15);

namespace {

constexpr size_t kPrefix = 4;
constexpr size_t kTag = Cipher::tagSize;
constexpr size_t kDatagramOverhead = 8 + kTag;
// A receiver takes exactly the boxes of 1 to maxPlaintext bytes of plaintext.
constexpr uint32_t kSmallestBox = 1 + kTag;
constexpr uint32_t kLargestBox = uint32_t(Msg::maxPlaintext + kTag);
// The largest frame whose buffer a link keeps for its next send.
constexpr size_t kKeptSendBuffer = size_t(2) << 20;

// Nonce of the link and datagram streams: four zero bytes, then the counter big-endian.
void writeNonce(uint8_t (&nonce)[Cipher::nonceSize], uint64_t counter) {
    std::fill(nonce, nonce + 4, 0);
    Data::writeU64BE(MutableByteView(nonce).subspan(4), counter, 0);
}

}  // namespace

Link::Link(std::shared_ptr<ByteStream> stream, std::string kind, ByteView sendKey, ByteView receiveKey)
    : streamValue_(std::move(stream)),
      carrierKey_(Hash::hmacLabel(sendKey, carrierLabel)),
      kind_(std::move(kind)),
      sendCipher_(Cipher::create(sendKey)),
      recvCipher_(Cipher::create(receiveKey)),
      dgramSendCipher_(Cipher::create(Hash::hmacLabel(sendKey, datagramLabel))),
      dgramRecvCipher_(Cipher::create(Hash::hmacLabel(receiveKey, datagramLabel))) {}

Link::~Link() = default;

void Link::tuneTcp(TcpSocket& socket) {
    socket.setNoDelay(true);
    socket.setSendBuffer(tcpSendBuffer);
}

std::shared_ptr<Link> Link::init(std::shared_ptr<ByteStream> stream, std::string kind, ByteView sendKey,
                                 ByteView receiveKey) {
    if (auto* socket = dynamic_cast<TcpSocket*>(stream.get())) tuneTcp(*socket);
    return std::shared_ptr<Link>(new Link(std::move(stream), std::move(kind), sendKey, receiveKey));
}

std::shared_ptr<Link> Link::initOnTcpSocket(std::shared_ptr<TcpSocket> socket, std::string kind, ByteView sendKey,
                                            ByteView receiveKey) {
    if (socket) tuneTcp(*socket);
    return std::shared_ptr<Link>(new Link(std::move(socket), std::move(kind), sendKey, receiveKey));
}

std::shared_ptr<Link> Link::initOnRudpConn(std::shared_ptr<ByteStream> conn, std::string kind, ByteView sendKey,
                                           ByteView receiveKey) {
    return std::shared_ptr<Link>(new Link(std::move(conn), std::move(kind), sendKey, receiveKey));
}

std::shared_ptr<Link> Link::initOnClosedStream(std::shared_ptr<ByteStream> stream, std::string kind, ByteView sendKey,
                                               ByteView receiveKey) {
    return std::shared_ptr<Link>(new Link(std::move(stream), std::move(kind), sendKey, receiveKey));
}

std::shared_ptr<Link> Link::closed() {
    const Bytes zeros(32, 0);
    auto link = initOnClosedStream(std::make_shared<ClosedStream>(), "none", zeros, zeros);
    link->aliveFlag_.set(false);
    return link;
}

bool Link::send(uint8_t kind, ByteView header, ByteView body) {
    if (header.size() > Msg::maxPlaintext || body.size() > Msg::maxPlaintext - header.size() ||
        1 + header.size() + body.size() > Msg::maxPlaintext) {
        return false;
    }
    std::lock_guard<std::mutex> guard(sendLock_);
    return sendLocked(kind, header, body);
}

bool Link::sendLocked(uint8_t kind, ByteView header, ByteView body) {
    if (!aliveFlag_.get() || !sendCipher_) return false;
    const size_t plainSize = 1 + header.size() + body.size();
    // The prefix is 32 bits; a caller past the limit must not wrap it into a short frame.
    if (plainSize > std::numeric_limits<uint32_t>::max() - kTag) return false;
    if (sendCounter_ == std::numeric_limits<uint64_t>::max()) {
        close();
        return false;
    }
    // The frame is built in the link's own buffer: the prefix, then the kind, header and body
    // sealed straight from where they lie into place, then the tag; one write sends it all.
    const size_t frameSize = kPrefix + plainSize + kTag;
    if (sendBuffer_.size() < frameSize) sendBuffer_.resize(frameSize);
    const MutableByteView frame(sendBuffer_.data(), frameSize);
    Data::writeU32BE(frame, plainSize + kTag, 0);
    uint8_t nonce[Cipher::nonceSize];
    writeNonce(nonce, sendCounter_++);
    const ByteView plain[] = {ByteView(&kind, 1), header, body};
    const bool sealed = sendCipher_->sealParts(plain, frame.subspan(kPrefix, plainSize), frame.last(kTag), nonce);
    const bool written = sealed && currentStream()->write(frame);
    // A rare large frame does not keep its buffer for the life of the link.
    if (sendBuffer_.size() > kKeptSendBuffer) Bytes().swap(sendBuffer_);
    if (!written) {
        close();
        return false;
    }
    sentBytes_.fetch_add(int64_t(frameSize), std::memory_order_relaxed);
    return true;
}

bool Link::sendText(uint8_t kind, std::string_view text) { return send(kind, {}, Data::view(text)); }

bool Link::sendJSON(uint8_t kind, const JSON::Value& value) { return send(kind, {}, JSON::encode(value)); }

std::optional<Link::Message> Link::receive() { return receive(Msg::receiveTimeoutMs); }

std::optional<Link::Message> Link::receive(int64_t timeoutMs) {
    for (;;) {
        if (!aliveFlag_.get() || !recvCipher_) return std::nullopt;
        const std::shared_ptr<ByteStream> stream = currentStream();
        uint8_t prefix[kPrefix];
        const MutableByteView prefixView(prefix);
        if (!stream->readExactlyInto(std::span(&prefixView, 1), timeoutMs)) {
            close();
            return std::nullopt;
        }
        const uint32_t length = Data::readU32BE(prefixView, 0);
        if (length < kSmallestBox || length > kLargestBox || recvCounter_ == std::numeric_limits<uint64_t>::max()) {
            close();
            return std::nullopt;
        }
        // The box is read straight into its final places (the kind byte, the body, the tag) and
        // opened there: the body is never copied or moved after it arrives.
        const size_t plainSize = length - kTag;
        uint8_t kind = 0;
        Bytes body(plainSize - 1);
        uint8_t tag[kTag];
        const MutableByteView text[] = {MutableByteView(&kind, 1), MutableByteView(body)};
        const MutableByteView box[] = {text[0], text[1], MutableByteView(tag)};
        if (!stream->readExactlyInto(box, timeoutMs)) {
            close();
            return std::nullopt;
        }
        uint8_t nonce[Cipher::nonceSize];
        writeNonce(nonce, recvCounter_++);
        if (!recvCipher_->openPartsInPlace(text, tag, nonce)) {
            close();
            return std::nullopt;
        }
        recvBytes_.fetch_add(int64_t(length) + int64_t(kPrefix), std::memory_order_relaxed);

        if (kind != Msg::switchStream) return Message{kind, std::move(body)};

        // The peer moves the link: answer on the old stream, then every later frame goes to the
        // pending one. The send lock spans reply and swap so nobody writes to the old stream
        // after the reply.
        const std::shared_ptr<ByteStream> pending = nextStream();
        if (plainSize != 1 || !pending || pending == stream) {
            close();
            return std::nullopt;
        }
        {
            std::lock_guard<std::mutex> gate(switchGate_);
            std::lock_guard<std::mutex> guard(sendLock_);
            if (!sendLocked(Msg::switchStream, {}, {})) return std::nullopt;
            // Take whatever is pending now: a concurrent close may have taken it already.
            std::shared_ptr<ByteStream> next = nextStream_.withLock([](auto& value) { return std::exchange(value, nullptr); });
            if (!next) {
                close();
                return std::nullopt;
            }
            streamValue_.set(std::move(next));
        }
        stream->close();
        // A close that ran during the swap closed the old stream only; finish its work.
        if (!aliveFlag_.get()) currentStream()->close();
    }
}

bool Link::isAlive() const { return aliveFlag_.get() && !currentStream()->isClosed(); }

void Link::close() {
    aliveFlag_.set(false);
    currentStream()->close();
    std::shared_ptr<ByteStream> next = nextStream_.withLock([](auto& value) { return std::exchange(value, nullptr); });
    if (next) next->close();
}

void Link::setNextStream(std::shared_ptr<ByteStream> stream) { nextStream_.set(std::move(stream)); }

std::shared_ptr<ByteStream> Link::currentStream() const { return streamValue_.get(); }

std::shared_ptr<ByteStream> Link::nextStream() const { return nextStream_.get(); }

std::optional<Bytes> Link::sealDatagram(ByteView payload) {
    if (!dgramSendCipher_) return std::nullopt;
    // The last counter value is never handed out, so the counter cannot wrap into reuse.
    const auto counter = dgramCounter_.withLock([](uint64_t& value) -> std::optional<uint64_t> {
        if (value == std::numeric_limits<uint64_t>::max()) return std::nullopt;
        return value++;
    });
    if (!counter) return std::nullopt;
    Bytes datagram(8 + payload.size() + kTag);
    Data::writeU64BE(datagram, *counter, 0);
    std::copy(payload.begin(), payload.end(), datagram.begin() + 8);
    uint8_t nonce[Cipher::nonceSize];
    writeNonce(nonce, *counter);
    MutableByteView all(datagram);
    if (!dgramSendCipher_->sealInPlace(all.subspan(8, payload.size()), all.last(kTag), nonce)) return std::nullopt;
    return datagram;
}

std::optional<Bytes> Link::openDatagram(ByteView datagram) const {
    if (!dgramRecvCipher_ || datagram.size() <= kDatagramOverhead) return std::nullopt;
    uint8_t nonce[Cipher::nonceSize];
    writeNonce(nonce, Data::readU64BE(datagram, 0));
    return dgramRecvCipher_->open(datagram.subspan(8), nonce);
}

}  // namespace qxvell
