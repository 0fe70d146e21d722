#include "PeerLink.h"

#include <chrono>
#include <future>
#include <utility>

#include "QXVellCore/foundation/Cipher.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Hash.h"
#include "QXVellCore/link/Msg.h"
#include "QXVellCore/transport/RudpPlan.h"

namespace qxvell::test {

namespace {

Bytes nonceOf(uint64_t counter) {
    Bytes nonce(4, 0);
    Data::appendU64BE(nonce, counter);
    return nonce;
}

}  // namespace

PeerLink::PeerLink(std::shared_ptr<ByteStream> stream, Bytes sendKey, Bytes receiveKey)
    : sendKey_(std::move(sendKey)),
      receiveKey_(std::move(receiveKey)),
      sendCipher_(Cipher::create(sendKey_)),
      recvCipher_(Cipher::create(receiveKey_)),
      dgramSend_(Cipher::create(Hash::hmacLabel(sendKey_, Link::datagramLabel))),
      dgramRecv_(Cipher::create(Hash::hmacLabel(receiveKey_, Link::datagramLabel))),
      writeStream_(stream),
      readStream_(std::move(stream)) {}

PeerLink::~PeerLink() {
    close();
    reader_.join();
}

void PeerLink::setHandler(Handler handler) {
    // Waits for a call of the previous handler to end, so its owner may go once this returns.
    std::lock_guard<std::mutex> g(handlerMu_);
    handler_ = std::move(handler);
}

void PeerLink::start() {
    reader_ = NamedThread("peer-link", [this] { readerMain(); });
}

void PeerLink::close() {
    std::shared_ptr<ByteStream> reading, pending;
    {
        std::lock_guard<std::mutex> g(mu_);
        closing_ = true;
        reading = readStream_;
        pending = switchTo_;
    }
    cv_.notify_all();
    // The reader ends first, which also ends a switch waiting for its answer and so frees the
    // send lock.
    if (reading) reading->close();
    if (pending) pending->close();
    std::lock_guard<std::mutex> g(sendMu_);
    writeStream_->close();
}

bool PeerLink::ended() {
    std::lock_guard<std::mutex> g(mu_);
    return ended_;
}

bool PeerLink::send(uint8_t kind, ByteView body) {
    std::lock_guard<std::mutex> g(sendMu_);
    Bytes plain{kind};
    Data::append(plain, body);
    auto box = sendCipher_->seal(plain, nonceOf(sendCounter_++));
    if (!box) return false;
    Bytes frame;
    Data::appendU32BE(frame, uint32_t(box->size()));
    Data::append(frame, *box);
    return writeStream_->write(frame);
}

bool PeerLink::sendCarrier(JSON::Value message) {
    message.set("op", "carrier");
    return send(Msg::carrier, JSON::encode(message));
}

std::optional<Link::Message> PeerLink::next(int64_t timeoutMs) {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return !messages_.empty() || ended_; });
    if (messages_.empty()) return std::nullopt;
    Link::Message m = std::move(messages_.front());
    messages_.pop_front();
    return m;
}

std::optional<JSON::Value> PeerLink::nextCarrier(int64_t timeoutMs) {
    std::unique_lock<std::mutex> g(mu_);
    cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return !carrier_.empty() || ended_; });
    if (carrier_.empty()) return std::nullopt;
    JSON::Value m = std::move(carrier_.front());
    carrier_.pop_front();
    return m;
}

std::optional<Bytes> PeerLink::sealDatagram(ByteView payload) {
    uint64_t counter;
    {
        std::lock_guard<std::mutex> g(mu_);
        counter = dgramCounter_++;
    }
    auto box = dgramSend_->seal(payload, nonceOf(counter));
    if (!box) return std::nullopt;
    Bytes datagram;
    Data::appendU64BE(datagram, counter);
    Data::append(datagram, *box);
    return datagram;
}

std::optional<Bytes> PeerLink::openDatagram(ByteView datagram) const {
    if (datagram.size() <= 8 + Cipher::tagSize) return std::nullopt;
    return dgramRecv_->open(datagram.subspan(8), nonceOf(Data::readU64BE(datagram, 0)));
}

uint64_t PeerLink::datagramCounter() {
    std::lock_guard<std::mutex> g(mu_);
    return dgramCounter_;
}

Bytes PeerLink::carrierConnKey(const std::string& conv) const {
    return Hash::hmacLabel(Hash::hmacLabel(receiveKey_, Link::carrierLabel), conv);
}

RudpResult PeerLink::openCarrier(Rudp& udp, int viewerPort, const std::string& conv, int64_t timeoutMs) {
    RudpPlan plan;
    plan.candidates = {"127.0.0.1:" + std::to_string(viewerPort)};
    auto dialling = std::async(std::launch::async,
                               [&] { return udp.connect(conv, carrierConnKey(conv), plan, timeoutMs); });
    sendCarrier(JSON::Value::object({{"conv", conv}, {"port", udp.localPort()}}));
    return dialling.get();
}

bool PeerLink::switchTo(std::shared_ptr<ByteStream> next, int64_t timeoutMs) {
    std::lock_guard<std::mutex> sending(sendMu_);
    {
        std::lock_guard<std::mutex> g(mu_);
        switchTo_ = next;
        switched_ = false;
    }
    Bytes plain{Msg::switchStream};
    auto box = sendCipher_->seal(plain, nonceOf(sendCounter_++));
    Bytes frame;
    Data::appendU32BE(frame, uint32_t(box->size()));
    Data::append(frame, *box);
    bool answered = false;
    if (writeStream_->write(frame)) {
        std::unique_lock<std::mutex> g(mu_);
        answered = cv_.wait_for(g, std::chrono::milliseconds(timeoutMs), [&] { return switched_ || ended_ || closing_; }) &&
                   switched_;
    }
    std::lock_guard<std::mutex> g(mu_);
    switchTo_ = nullptr;
    if (answered) writeStream_ = std::move(next);
    return answered;
}

std::shared_ptr<ByteStream> PeerLink::readStream() {
    std::lock_guard<std::mutex> g(mu_);
    return readStream_;
}

std::optional<Link::Message> PeerLink::readFrame(ByteStream& stream) {
    const auto prefix = stream.readExactly(4, Msg::receiveTimeoutMs);
    if (!prefix) return std::nullopt;
    const uint32_t length = Data::readU32BE(*prefix, 0);
    if (length <= Cipher::tagSize || length > Msg::maxPlaintext + Cipher::tagSize) return std::nullopt;
    const auto box = stream.readExactly(length, Msg::receiveTimeoutMs);
    if (!box) return std::nullopt;
    auto plain = recvCipher_->open(*box, nonceOf(recvCounter_++));
    if (!plain || plain->empty()) return std::nullopt;
    return Link::Message{(*plain)[0], Bytes(plain->begin() + 1, plain->end())};
}

void PeerLink::readerMain() {
    for (;;) {
        std::shared_ptr<ByteStream> stream;
        {
            std::lock_guard<std::mutex> g(mu_);
            if (closing_) break;
            stream = readStream_;
        }
        auto m = readFrame(*stream);
        if (!m) break;
        if (m->kind == Msg::switchStream) {
            // Only the answer to our own request is expected, and it is the last frame on the
            // old stream.
            std::lock_guard<std::mutex> g(mu_);
            if (!switchTo_ || !m->body.empty()) break;
            readStream_ = switchTo_;
            switched_ = true;
            cv_.notify_all();
            continue;
        }
        {
            std::lock_guard<std::mutex> g(handlerMu_);
            if (handler_ && handler_(*m)) continue;
        }
        std::lock_guard<std::mutex> g(mu_);
        if (m->kind == Msg::carrier) {
            if (auto object = JSON::parseObject(m->body)) {
                carrier_.push_back(std::move(*object));
                cv_.notify_all();
                continue;
            }
        }
        messages_.push_back(std::move(*m));
        cv_.notify_all();
    }
    std::lock_guard<std::mutex> g(mu_);
    ended_ = true;
    cv_.notify_all();
}

}  // namespace qxvell::test
