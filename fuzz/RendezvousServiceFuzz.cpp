// The rendezvous service's readers of what devices send, on a service that was never started (no
// ports; its sockets are socket pairs): the hello of a control connection, the sealed control
// messages of two keyed devices of one account and one of another, through the service's handler,
// and the bodies of both kinds of relay attach. Each record's first byte says what the rest is:
//   0  a hello body; "TICKET" in it stands for a valid ticket of a fourth device
//   1  a control message from device A, 2 from device B, 3 from device C (another account)
//   4  a relay attach through the rendezvous port; with "FIX" in it, A's probe and proof go in
//   5  a granted relay attach; with "FIX" in it, the right proof for its grant, sid and side goes in
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "FuzzInput.h"
#include "QXVellCore/connect/RendezvousRecord.h"
#include "QXVellCore/foundation/Cipher.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Hex.h"
#include "QXVellCore/foundation/TcpSocket.h"
#include "QXVellServices/Services.h"

namespace qxvell::services {

struct RendezvousServiceProbe {
    using Control = RendezvousService::Control;

    // A socket of the service and the device's end of it.
    struct Pair {
        std::shared_ptr<TcpSocket> service;
        int device = -1;
        Pair() {
            int fds[2];
            if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) std::abort();
            service = std::make_shared<TcpSocket>(fds[0], "127.0.0.1:1");
            device = fds[1];
        }
        ~Pair() { ::close(device); }
        // Reads away what the service wrote, so that its writes never wait.
        void drain() const {
            char buffer[65536];
            while (::recv(device, buffer, sizeof buffer, MSG_DONTWAIT) > 0) {
            }
        }
    };

    static std::shared_ptr<Control> keyed(RendezvousService& rv, const std::string& id, int64_t user, const Pair& pair) {
        auto c = std::make_shared<Control>();
        c->socket = pair.service;
        c->deviceId = id;
        c->userId = user;
        c->connKey = Bytes(32, uint8_t(id[0]));
        c->cipher = Cipher::create(c->connKey);
        c->probe = Hex::encode(Bytes(16, uint8_t(id[0])));
        std::lock_guard<std::mutex> guard(rv.lock_);
        rv.controls_[id] = c;
        rv.byProbe_[c->probe] = c;
        return c;
    }

    // Running as far as its readers can tell, without a port or a thread.
    static void markRunning(RendezvousService& rv) { rv.running_ = true; }

    static void hello(RendezvousService& rv, ByteView body) {
        Pair pair;
        ::shutdown(pair.device, SHUT_WR);  // the device says nothing more: the read loop ends
        rv.serveControl(pair.service, body, 0);
    }

    static void handle(RendezvousService& rv, const std::shared_ptr<Control>& from, ByteView text) {
        if (auto message = JSON::parseObject(text)) rv.handle(from, *message);
    }

    static void attach(RendezvousService& rv, bool granted, const std::string& body) {
        Pair pair;
        std::string fixed = body;
        if (fixed.find("FIX") != std::string::npos) {
            auto m = JSON::parseObjectText(body).value_or(JSON::Value::object());
            const std::string sid = JSON::string(m, "sid", "");
            if (granted) {
                const int64_t side = JSON::int_(m, "side", 0);
                m.set("mac", rv.grantMac(JSON::string(m, "grant", ""), sid, int(side)));
            } else {
                m.set("probe", Hex::encode(Bytes(16, 'a')));
                m.set("mac", RendezvousRecord::relayMac(Bytes(32, 'a'), sid));
            }
            fixed = JSON::text(m);
        }
        const bool handedOver = granted ? rv.attachWithGrant(pair.service, Data::view(fixed), 0)
                                        : rv.attachThroughRendezvous(pair.service, Data::view(fixed), 0);
        if (handedOver) std::abort();  // no partner waits: the pairing wait is zero
        pair.service->close();
    }
};

}  // namespace qxvell::services

using namespace qxvell;
using namespace qxvell::services;
using Probe = RendezvousServiceProbe;

namespace {

struct World {
    AccountService accounts{AccountService::Options{}};
    std::unique_ptr<RendezvousService> rv;
    Probe::Pair pairs[3];
    std::shared_ptr<Probe::Control> controls[3];
    std::string ticket;

    World() {
        RendezvousService::Options options;
        options.pairMs = 0;
        options.answerMs = 0;
        rv = std::make_unique<RendezvousService>(accounts, options);
        Probe::markRunning(*rv);
        const int64_t user = accounts.createUser("u", "");
        const int64_t other = accounts.createUser("o", "");
        const std::string ids[3] = {std::string(32, 'a'), std::string(32, 'b'), std::string(32, 'c')};
        for (int i = 0; i < 3; ++i) {
            accounts.createDevice(i < 2 ? user : other, ids[i], "d");
            controls[i] = Probe::keyed(*rv, ids[i], i < 2 ? user : other, pairs[i]);
        }
        const std::string fourth(32, 'd');
        const std::string token = accounts.createDevice(user, fourth, "d");
        ServiceRequest r;
        r.method = "POST";
        r.target = r.path = "/api/vell/hello";
        r.headers["authorization"] = "Vell " + fourth + "." + token;
        const auto body = JSON::parseObject(accounts.handle(r).body).value_or(JSON::Value::object());
        ticket = JSON::string(JSON::dict(body, "rendezvous").value_or(JSON::Value::object()), "ticket", "");
        if (ticket.empty()) std::abort();
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static World* world = new World;  // lives for the whole run
    fuzz::Records records(data, size);
    while (auto record = records.next()) {
        if (record->empty()) continue;
        const uint8_t kind = (*record)[0] % 6;
        std::string rest(record->begin() + 1, record->end());
        switch (kind) {
            case 0: {
                if (const size_t at = rest.find("TICKET"); at != std::string::npos) rest.replace(at, 6, world->ticket);
                Probe::hello(*world->rv, Data::view(rest));
                break;
            }
            case 1:
            case 2:
            case 3:
                Probe::handle(*world->rv, world->controls[kind - 1], Data::view(rest));
                break;
            default:
                Probe::attach(*world->rv, kind == 5, rest);
                break;
        }
        for (const auto& pair : world->pairs) pair.drain();
    }
    return 0;
}
