#pragma once
// A device's side of the rendezvous service without any of the program's logic: the report-in
// that gives the ticket, the sealed control connection, and one end of a relay attach. Shared by
// the service's tests.
#include <memory>
#include <string>

#include "QXVellCore/connect/RendezvousRecord.h"
#include "QXVellCore/foundation/Cipher.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Hex.h"
#include "QXVellCore/foundation/Random.h"
#include "QXVellCore/foundation/TcpSocket.h"
#include "QXVellServices/Services.h"

namespace qxvell::services::rvclient {

using Obj = JSON::Value;
namespace Rec = RendezvousRecord;

constexpr int64_t kWaitMs = 10000;

struct Grant {
    std::string ticket;
    Bytes channelKey;
};

// A device's report-in at the account service: its rendezvous ticket and channel key.
inline Grant reportIn(Services& services, const std::string& id, const std::string& token) {
    ServiceRequest r;
    r.method = "POST";
    r.target = r.path = "/api/vell/hello";
    r.headers["authorization"] = "Vell " + id + "." + token;
    r.body = Data::bytes("{}");
    const auto body = JSON::parseObject(services.account().handle(r).body).value_or(Obj());
    const auto rv = JSON::dict(body, "rendezvous").value_or(Obj());
    return {JSON::string(rv, "ticket", ""), Hex::decode(JSON::string(rv, "channel_key", "")).value_or(Bytes{})};
}

// One control connection as a device would run it, without any of the program's logic.
struct Client {
    std::shared_ptr<TcpSocket> socket;
    std::shared_ptr<Cipher> cipher;
    Bytes connKey;
    uint64_t sent = 0;
    uint64_t received = 0;
    Obj welcome;

    // The hello and its answer; the welcome is read when keyed.
    bool open(int port, const Grant& grant, Obj* refusal = nullptr) {
        socket = TcpSocket::connect("127.0.0.1", port, kWaitMs);
        if (!socket) return false;
        const Bytes cn = Random::bytes(16);
        socket->write(Rec::plain(Rec::kHello, Obj::object({{"cn", Hex::encode(cn)}, {"ticket", grant.ticket}, {"v", 1}})));
        const auto header = socket->readExact(4, kWaitMs);
        const auto length = header ? Rec::length(*header, 2, Rec::kHelloMax) : std::nullopt;
        const auto body = length ? socket->readExact(*length, kWaitMs) : std::nullopt;
        if (!body) return false;
        const Obj answer = JSON::parseObject(ByteView(*body).subspan(1)).value_or(Obj());
        if ((*body)[0] == Rec::kRefusal) {
            if (refusal) *refusal = answer;
            return false;
        }
        const auto sn = Hex::decode(JSON::string(answer, "sn", ""));
        if ((*body)[0] != Rec::kServerNonce || !sn || sn->size() != 16) return false;
        connKey = Rec::connectionKey(grant.channelKey, cn, *sn);
        cipher = Cipher::create(connKey);
        welcome = next();
        return JSON::string(welcome, "t", "") == "welcome";
    }

    bool send(const Obj& message) {
        const auto record = Rec::seal(*cipher, Rec::kClientTag, ++sent, message);
        return record && socket->write(*record);
    }

    // The next message; null at the end of the connection or on a fault.
    Obj next(int64_t timeoutMs = kWaitMs) {
        const auto header = socket->readExact(4, timeoutMs);
        const auto length = header ? Rec::length(*header, Rec::kSealedMin, Rec::kRecordMax) : std::nullopt;
        const auto body = length ? socket->readExact(*length, timeoutMs) : std::nullopt;
        if (!body || (*body)[0] != Rec::kSealed) return Obj();
        auto opened = Rec::open(*cipher, Rec::kServiceTag, ByteView(*body).subspan(1), received);
        if (!opened) return Obj();
        received = opened->counter;
        return JSON::parseObject(opened->plaintext).value_or(Obj());
    }

    // The next message of kind t, skipping others.
    Obj nextOf(const std::string& t) {
        const int64_t end = Clock::ms() + kWaitMs;
        while (Clock::ms() < end) {
            Obj m = next(end - Clock::ms());
            if (m.isNull()) return m;
            if (JSON::string(m, "t", "") == t) return m;
        }
        return Obj();
    }

    // True once the service has ended the connection.
    bool dropped() {
        const int64_t end = Clock::ms() + kWaitMs;
        while (Clock::ms() < end) {
            const auto chunk = socket->read(4096, 200);
            if (!chunk) return true;
        }
        return false;
    }
};

// Attaches one end of a relay; the byte the relay answered, or -1.
inline int attach(int port, uint8_t type, const Obj& body, std::shared_ptr<TcpSocket>& socket) {
    socket = TcpSocket::connect("127.0.0.1", port, kWaitMs);
    if (!socket || !socket->write(Rec::plain(type, body))) return -1;
    const auto ack = socket->readExact(1, kWaitMs);
    return ack ? (*ack)[0] : -1;
}

}  // namespace qxvell::services::rvclient
