// A connect request ("incoming") from the rendezvous service, handed to the agent as the
// rendezvous component does, up to its answer. The host has no live service connection, so an
// admitted request's "accept" cannot be sent and its session closes at once: after every input
// no session may be left open. An input may carry "guestPayload", an object that the harness
// seals with this host's guest-seal key into "guest", so that the guest branch is reached with
// grants the fuzzer shapes.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/connect/Account.h"
#include "QXVellCore/connect/ServiceLabels.h"
#include "QXVellCore/foundation/Base64URL.h"
#include "QXVellCore/foundation/Cipher.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Hash.h"
#include "QXVellCore/host/VellHost.h"
#include "fuzz/FuzzHost.h"

using namespace qxvell;

namespace {

const std::string kToken = "fuzz-host-token";

struct World : fuzz::HostWorld {
    Bytes sealKey = Hash::hmacLabel(Hash::sha256(Data::view(kToken)), kGuestSealLabel);

    World() {
        auto& account = *host->account();
        {
            std::lock_guard<std::mutex> guard(account.lock);
            account.token = kToken;
            account.devices = JSON::Value::array();
            account.devices.push(JSON::Value::object(
                {{"id", std::string(32, 'c')}, {"name", "Desk"}, {"pair_key", std::string(64, '7')}}));
        }
        if (host->account()->guestSealKey() != std::optional<Bytes>(sealKey)) std::abort();
    }

    std::string seal(const JSON::Value& payload) const {
        const Bytes nonce(Cipher::nonceSize, 3);
        Bytes out = nonce;
        auto sealed = Cipher::create(sealKey)->seal(JSON::encode(payload), nonce, Data::view(kGuestSealLabel));
        if (!sealed) std::abort();
        Data::append(out, *sealed);
        return Base64URL::encode(out);
    }
};

World& world() { return fuzz::lastingWorld<World>(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    World& w = world();
    auto message = JSON::parseObject(ByteView(data, size));
    if (!message) return 0;
    if (const auto payload = JSON::dict(*message, "guestPayload")) message->set("guest", w.seal(*payload));
    Agent& agent = *w.host->agent();
    agent.handleConnect(*message);
    std::lock_guard<std::mutex> guard(agent.lock);
    if (agent.sessions.size() > 1) std::abort();  // closed ones are pruned by the next admission
    for (const auto& s : agent.sessions) {
        if (s->state != AgentSession::State::closed) std::abort();
        if (!s->recvKey.empty() && (s->recvKey.size() != 32 || s->sendKey.size() != 32)) std::abort();
    }
    return 0;
}
