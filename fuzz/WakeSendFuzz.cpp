// A "wake_send" message from the rendezvous service, handed to the wake component as a helper
// device does: the cards are read, the packets built and sent. The developer test port keeps
// every datagram on loopback, and a stop token that has already fired ends it after the first
// round instead of sleeping between rounds. The destination list of the same cards, for made-up
// interfaces, must stay on those interfaces' subnets.
#include <sys/socket.h>

#include <cstdlib>
#include <filesystem>
#include <stop_token>
#include <string>

#include "QXVellCore/connect/Wake.h"
#include "QXVellCore/foundation/UdpSocket.h"
#include "QXVellCore/host/VellHost.h"
#include "fuzz/FuzzHost.h"

using namespace qxvell;

namespace {

// The test port is read when the host is made, so the sink is bound and named first.
std::shared_ptr<UdpSocket> namedSink() {
    auto sink = UdpSocket::bind(0, false, false);
    if (!sink) std::abort();
    setenv("QXVELL_WAKE_PORT", std::to_string(sink->port()).c_str(), 1);
    return sink;
}

struct World {
    std::shared_ptr<UdpSocket> sink = namedSink();
    fuzz::HostWorld hosted;
    std::shared_ptr<VellHost>& host = hosted.host;

    World() {
        if (host->wake()->testPort != sink->port()) std::abort();
    }
    std::filesystem::path folder() const { return hosted.folder(); }
};

World& world() { return fuzz::lastingWorld<World>(); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    World& w = world();
    const auto message = JSON::parse(ByteView(data, size));
    if (!message) return 0;
    std::stop_source stopped;
    stopped.request_stop();
    w.host->wake()->helpNeighbour(*message, stopped.get_token());
    // Whatever reached the test port is a whole magic packet.
    while (auto datagram = w.sink->receive(2048, 0)) {
        if (datagram->bytes.size() != Wake::kMagicSize) std::abort();
    }

    const std::vector<JSON::Value> cards = Wake::cardsOf(*message);
    for (const auto& card : cards) {
        const auto packet = Wake::magicPacket(card);
        if (packet && packet->size() != Wake::kMagicSize) std::abort();
    }
    const std::vector<UdpInterface> local = {{"eth0", "192.168.1.20", "255.255.255.0"}, {"eth1", "10.0.0.5", "255.0.0.0"}};
    for (const auto& to : Wake::destinations(local, cards).to) {
        const bool ownNet = to.rfind("192.168.1.", 0) == 0 || to.rfind("10.", 0) == 0;
        if (to != "255.255.255.255" && !ownNet) std::abort();
    }
    return 0;
}
