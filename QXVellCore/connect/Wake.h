#pragma once
// Wake-on-LAN: this host's wake report for the account service, what the device list shows for
// sleeping devices of the account, and the magic packets that wake them (sent from here when this
// host shares their LAN, or on a neighbour's behalf when the rendezvous service asks).
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/foundation/JSON.h"

namespace qxvell {

class VellHost;
struct UdpInterface;

class Wake {
public:
    static constexpr int64_t kReportMaxAgeMs = 300000;
    static constexpr int64_t kRoundGapMs = 400;
    static constexpr int kRounds = 3;
    static constexpr size_t kMagicSize = 102;

    explicit Wake(VellHost& host);
    Wake(const Wake&) = delete;
    Wake& operator=(const Wake&) = delete;

    // This host's wake report, rebuilt from the platform at most every five minutes.
    JSON::Value report();
    // The app state's "wake": readiness, wired and the reason, from the report.
    JSON::Value status();
    // What the device list shows for an account device that is not online.
    JSON::Value deviceInfo(const std::string& deviceId, const std::vector<std::string>& online);
    // Wakes an account device: directly when it shares this host's LAN, and through helpers the
    // rendezvous service finds.
    JSON::Value wake(const std::string& deviceId);
    // A "wake_send" message: sends the packets for a device on this host's LAN.
    void helpNeighbour(const JSON::Value& message, std::stop_token stop = {});
    // Three rounds of magic packets for the cards; the number of datagrams that went out. A fired
    // token ends it between rounds.
    int sendMagicPackets(const std::vector<JSON::Value>& cards, std::stop_token stop = {});

    // Where the packets go and which card addresses were left out.
    struct Destinations {
        std::vector<std::string> to;
        std::vector<std::string> skipped;
    };
    // The limited broadcast, every local interface's directed broadcast, then each card's
    // directed broadcast and address, in that order and without duplicates. Only addresses
    // this host's own subnets reach are kept: a card address elsewhere is skipped.
    static Destinations destinations(const std::vector<UdpInterface>& local, const std::vector<JSON::Value>& cards);
    // The 102-byte packet for a card's "mac" (colons and dashes allowed); none unless it gives
    // exactly six bytes.
    static std::optional<Bytes> magicPacket(const JSON::Value& card);
    // The object elements of a message's "nics".
    static std::vector<JSON::Value> cardsOf(const JSON::Value& message);
    // The developer test port from its text: decimal with an optional sign, 0 otherwise.
    static int testPortOf(const char* text);

    // Guards cached and cachedAt.
    std::mutex lock;
    JSON::Value cached = JSON::Value::object();
    int64_t cachedAt = -1000000;
    // Developer builds: every packet goes once to 127.0.0.1 on this port instead.
    const int testPort;

private:
    VellHost& host_;
};

}  // namespace qxvell
