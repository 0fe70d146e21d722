#include "support/WsTestClient.h"

#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Random.h"
#include "QXVellCore/foundation/TcpSocket.h"

namespace qxvell::test {

std::unique_ptr<WsTestClient> WsTestClient::open(int port, const std::string& target, const std::string& origin,
                                                 int64_t timeoutMs) {
    auto socket = TcpSocket::connect("127.0.0.1", port, timeoutMs);
    if (!socket) return nullptr;
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                          "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                          "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\nSec-WebSocket-Version: 13\r\n";
    if (!origin.empty()) request += "Origin: " + origin + "\r\n";
    request += "\r\n";
    if (!socket->write(Data::view(request))) return nullptr;
    std::string head;
    const int64_t due = Clock::ms() + timeoutMs;
    while (head.find("\r\n\r\n") == std::string::npos) {
        auto byte = socket->readExact(1, std::max<int64_t>(1, due - Clock::ms()));
        if (!byte) return nullptr;
        head.push_back(char((*byte)[0]));
    }
    if (!head.starts_with("HTTP/1.1 101")) return nullptr;
    return std::make_unique<WsTestClient>(socket);
}

WsTestClient::WsTestClient(std::shared_ptr<TcpSocket> socket) : socket_(std::move(socket)) {}

WsTestClient::~WsTestClient() {
    if (socket_) socket_->close();
}

bool WsTestClient::send(ByteView payload) {
    Bytes frame{0x82};
    if (payload.size() < 126) {
        frame.push_back(uint8_t(0x80 | payload.size()));
    } else if (payload.size() < 65536) {
        frame.insert(frame.end(), {uint8_t(0x80 | 126), uint8_t(payload.size() >> 8), uint8_t(payload.size())});
    } else {
        frame.push_back(uint8_t(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8) frame.push_back(uint8_t(uint64_t(payload.size()) >> shift));
    }
    const Bytes mask = Random::bytes(4);
    frame.insert(frame.end(), mask.begin(), mask.end());
    for (size_t i = 0; i < payload.size(); ++i) frame.push_back(uint8_t(payload[i] ^ mask[i % 4]));
    return socket_->write(frame);
}

std::optional<Bytes> WsTestClient::receive(int64_t timeoutMs) {
    const int64_t due = Clock::ms() + timeoutMs;
    const auto left = [&] { return std::max<int64_t>(1, due - Clock::ms()); };
    while (true) {
        auto head = socket_->readExact(2, left());
        if (!head) return std::nullopt;
        const uint8_t opcode = (*head)[0] & 0x0f;
        uint64_t length = (*head)[1] & 0x7f;
        if (length >= 126) {
            const size_t extra = length == 126 ? 2 : 8;
            auto more = socket_->readExact(extra, left());
            if (!more) return std::nullopt;
            length = 0;
            for (uint8_t b : *more) length = (length << 8) | b;
        }
        Bytes payload;
        if (length > 0) {
            auto body = socket_->readExact(size_t(length), left());
            if (!body) return std::nullopt;
            payload = std::move(*body);
        }
        if (opcode == 0x8) return std::nullopt;
        if (opcode == 0x1 || opcode == 0x2) return payload;
    }
}

bool WsTestClient::waitClosed(int64_t timeoutMs) {
    const int64_t due = Clock::ms() + timeoutMs;
    while (Clock::ms() < due) {
        auto got = socket_->read(65536, std::max<int64_t>(1, due - Clock::ms()));
        if (!got) return true;
    }
    return false;
}

}  // namespace qxvell::test
