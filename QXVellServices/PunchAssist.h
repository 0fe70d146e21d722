#pragma once
// The punch-assist probes of the rendezvous service: four IPv4 UDP sockets that let two devices
// behind routers punch a direct path where plain hellos cannot, because one router (or both)
// gives every destination a new public port.
//
// A device's punching socket asks each probe for a receipt (the address that probe saw, sealed
// here so that it cannot be made up), hands the four receipts to probe 0 with its rendezvous
// request, and gets back the other device's public address and how to punch it: a router that
// kept one port for all four probes is reached at that port; one that did not is met by many
// sockets from its side (fan-out) against a spray of predicted or random ports from the other.
// Probe 0 then gives both the start signal once both polled. What probe 0 has for the side that
// asked first (its peer reply, the start, a refusal) goes to it as soon as the second side's
// request decides it, not at its next poll. Two routers that both change ports cannot be
// punched: probe 0 refuses both, for good, and both take the relay at once. Messages are 160
// bytes each way.
//
// `Table` is the exchange without sockets (tests and the fuzz target drive it); `PunchAssist`
// runs it on its sockets with a thread of its own, joined by `stop`. Only tokens the service
// issued for a connect are answered, for a limited time.
#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/foundation/Thread.h"

namespace qxvell::services {

class PunchAssist {
public:
    static constexpr size_t kMessageBytes = 160;
    static constexpr size_t kTokenBytes = 40;
    static constexpr int64_t kTokenMs = 120000;   // a token issued for a connect lives this long
    static constexpr size_t kTokensMax = 4096;
    static constexpr int64_t kSideSilentMs = 1500;  // a side that polls no more has gone or restarted
    static constexpr int kFanCount = 384;

    // An IPv4 address and port.
    struct Endpoint {
        uint32_t ip = 0;
        uint16_t port = 0;
        bool operator==(const Endpoint&) const = default;
    };
    using Message = std::array<uint8_t, kMessageBytes>;
    struct Reply {
        int probe = 0;  // the socket it leaves from
        Endpoint to;    // the sender, or the other side of its session
        Message bytes{};
    };

    class Table {
    public:
        Table();
        void issue(ByteView token, int64_t nowMs);
        // One datagram that probe `probe` received from `from`; what goes back.
        std::vector<Reply> handle(int probe, Endpoint from, ByteView datagram, int64_t nowMs);
        size_t tokens() const { return tokens_.size(); }

    private:
        struct Side {
            Endpoint address;  // its punching socket as probe 0 saw it
            std::array<int, 4> ports{};  // as each probe saw it; 0 for a receipt that did not hold
            bool polled = false;
            int64_t seenMs = 0;
            uint8_t round = 0;  // of its latest request; a side's round only grows
            Endpoint told;      // the partner its last peer reply named
        };
        struct Exchange {
            int64_t expiresMs = 0;
            std::vector<Side> sides;  // at most two
            bool refused = false;
        };
        std::array<uint8_t, 15> receiptMac(ByteView token, int probe, Endpoint seen) const;
        static Message peerReply(ByteView request, const Side& me, const Side& other);
        // The mode, step and fan-out count that `me` is told for punching towards `other`; at
        // least one of the two routers keeps its port.
        static void plan(const Side& me, const Side& other, uint8_t& mode, int& step, int& fans);

        Bytes secret_;
        std::map<std::string, Exchange> tokens_;  // by token bytes
    };

    PunchAssist() = default;
    ~PunchAssist();
    PunchAssist(const PunchAssist&) = delete;
    PunchAssist& operator=(const PunchAssist&) = delete;

    // Binds the four ports (0: any free port) on `address` and starts answering. False when a
    // port cannot be had.
    bool start(const std::string& address, const std::vector<int>& ports);
    void stop();
    bool running() const { return running_.load(); }
    std::vector<int> ports() const;
    // A fresh token, answered from now on for kTokenMs.
    Bytes issue();

private:
    void loop();

    std::atomic<bool> running_{false};
    std::array<int, 4> fds_{-1, -1, -1, -1};
    std::array<int, 4> ports_{};
    std::mutex lock_;
    Table table_;  // under lock_
    NamedThread thread_;
};

}  // namespace qxvell::services
