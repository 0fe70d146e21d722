#pragma once
// Four probe servers of the rendezvous service for tests, on loopback. They hand out receipts,
// pair the two sides that share a punch token, answer each with the other's public address and a
// punching mode, and give the start signal once both sides poll. Every request is logged so a
// test can follow the stages a connection goes through.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/transport/RudpAddr.h"
#include "QXVellCore/transport/RudpWire.h"

namespace qxvell::test {

class PunchProbeStandIn {
public:
    struct Request {
        int probe = 0;  // which of the four servers got it
        uint8_t kind = 0;
        uint8_t round = 0;
        uint8_t seq = 0;
        RudpAddr from;
        uint64_t conv = 0;
        Bytes receipts;  // what a rendezvous request carried
    };

    // On loopback, or on the given IPv4 address (a namespace's public side).
    explicit PunchProbeStandIn(const std::string& host = "127.0.0.1") : host_(host) {
        for (size_t i = 0; i < fds_.size(); ++i) fds_[i] = openOn(host, &ports[i]);
        thread_ = std::thread([this] { run(); });
    }
    ~PunchProbeStandIn() {
        stop_ = true;
        thread_.join();
        for (int fd : fds_) ::close(fd);
    }
    PunchProbeStandIn(const PunchProbeStandIn&) = delete;
    PunchProbeStandIn& operator=(const PunchProbeStandIn&) = delete;

    // The four "host:port" texts, as a plan carries them.
    std::vector<std::string> probeTexts() const {
        std::vector<std::string> out;
        for (int p : ports) out.push_back(host_ + ":" + std::to_string(p));
        return out;
    }
    // The peer reply for a side whose public host is `host` names this mode instead of `mode`.
    void setModeFor(const std::string& host, int m) {
        std::lock_guard lock(mu_);
        modeByHost_[host] = m;
    }
    std::vector<Request> requests() const {
        std::lock_guard lock(mu_);
        return log_;
    }
    // Forget both sides, as the service does after a round it gave up on.
    void forgetSides() {
        std::lock_guard lock(mu_);
        sides_.clear();
    }

    std::array<int, 4> ports{};
    // What the peer reply says: punching mode 0..4, the port step and the fan-out count.
    std::atomic<int> mode{0};
    std::atomic<int> step{0};
    std::atomic<int> fanCount{0};
    std::atomic<bool> refuse{false};       // answer rendezvous requests with a refusal
    std::atomic<bool> answerPeers{true};   // false: never pair the sides
    std::atomic<bool> answerStart{true};   // false: never give the start signal

private:
    struct Side {
        RudpAddr addr;  // public address of its punching socket as probe 0 saw it
        bool polled = false;
        std::chrono::steady_clock::time_point seen;
    };

    static int openOn(const std::string& host, int* port) {
        const int fd = socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, host.c_str(), &a.sin_addr);
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t len = sizeof a;
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        *port = ntohs(a.sin_port);
        return fd;
    }
    static void sendTo(int fd, const RudpAddr& to, ByteView bytes) {
        sockaddr_storage ss{};
        const size_t len = to.toSockaddr(false, &ss);
        if (len == 0) return;
        sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<sockaddr*>(&ss), socklen_t(len));
    }

    // A reply that echoes the request's conversation id, token and round.
    static std::array<uint8_t, RudpWire::kPunchBytes> reply(ByteView request, uint8_t kind, uint8_t arg) {
        std::array<uint8_t, RudpWire::kPunchBytes> out{};
        std::memcpy(out.data(), request.data(), 49);
        out[49] = kind;
        out[50] = request[50];
        out[51] = arg;
        return out;
    }

    void handle(int probe, const RudpAddr& from, ByteView d) {
        const uint8_t kind = d[49];
        {
            std::lock_guard lock(mu_);
            Bytes receipts;
            if (kind == RudpWire::kRendezvousRequest) receipts.assign(d.begin() + 52, d.begin() + 52 + 88);
            log_.push_back({probe, kind, d[50], d[51], from, Data::readU64BE(d, 1), std::move(receipts)});
        }
        const std::string token(reinterpret_cast<const char*>(d.data() + 9), RudpWire::kPunchTokenBytes);
        if (kind == RudpWire::kReceiptRequest) {
            if (d[51] != probe) return;
            auto r = reply(d, RudpWire::kReceiptReply, uint8_t(probe));
            r[52] = uint8_t(probe);
            from.writeBytes(MutableByteView(r), 53);
            Data::writeU16BE(MutableByteView(r), uint16_t(from.port), 69);
            sendTo(fds_[size_t(probe)], from, r);
            return;
        }
        if (probe != 0) return;
        std::lock_guard lock(mu_);
        auto& sides = sides_[token];
        Side* me = nullptr;
        Side* other = nullptr;
        const auto now = std::chrono::steady_clock::now();
        // A side polls every 100 ms; one silent for 1.5 s has moved to a fresh socket or gone.
        std::erase_if(sides, [&](const Side& s) { return !(s.addr == from) && now - s.seen > std::chrono::milliseconds(1500); });
        for (auto& s : sides) (s.addr == from ? me : other) = &s;
        if (me) me->seen = now;
        if (kind == RudpWire::kRelease) {
            std::erase_if(sides, [&](const Side& s) { return s.addr == from; });
            return;
        }
        if (kind == RudpWire::kRendezvousRequest) {
            if (refuse) {
                sendTo(fds_[0], from, reply(d, RudpWire::kRefusalReply, 0));
                return;
            }
            if (!me) {
                // A restarted side comes back from a fresh socket: it replaces the older of two.
                if (sides.size() >= 2) sides.erase(sides.begin());
                sides.push_back({from, false, now});
                me = &sides.back();
                other = sides.size() == 2 ? &sides.front() : nullptr;
            }
            if (!other || !answerPeers) return;
            const auto chosen = modeByHost_.find(from.hostText());
            const int m = chosen != modeByHost_.end() ? chosen->second : mode.load();
            auto r = reply(d, RudpWire::kPeerReply, uint8_t(m));
            Data::writeU32BE(MutableByteView(r), other->addr.ipv4Value(), 52);
            Data::writeU16BE(MutableByteView(r), uint16_t(other->addr.port), 56);
            Data::writeU16BE(MutableByteView(r), uint16_t(step.load()), 58);
            Data::writeU16BE(MutableByteView(r), uint16_t(fanCount.load()), 60);
            sendTo(fds_[0], from, r);
            return;
        }
        if (kind == RudpWire::kReadyPoll) {
            if (refuse) {
                sendTo(fds_[0], from, reply(d, RudpWire::kRefusalReply, 0));
                return;
            }
            if (!me) return;
            me->polled = true;
            if (answerStart && other && other->polled) sendTo(fds_[0], from, reply(d, RudpWire::kStartReply, 0));
        }
    }

    void run() {
        uint8_t buf[2048];
        while (!stop_) {
            pollfd p[4];
            for (size_t i = 0; i < 4; ++i) p[i] = {fds_[i], POLLIN, 0};
            if (poll(p, 4, 50) <= 0) continue;
            for (int i = 0; i < 4; ++i) {
                if (!(p[i].revents & POLLIN)) continue;
                sockaddr_storage ss;
                socklen_t sl = sizeof ss;
                const ssize_t n = recvfrom(p[i].fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&ss), &sl);
                if (n != ssize_t(RudpWire::kPunchBytes) || buf[0] != RudpWire::kPunchMagic) continue;
                const auto src = RudpAddr::fromSockaddr(&ss, sl);
                if (src) handle(i, *src, ByteView(buf, size_t(n)));
            }
        }
    }

    std::string host_;
    std::array<int, 4> fds_{};
    std::map<std::string, int> modeByHost_;
    mutable std::mutex mu_;
    std::vector<Request> log_;
    std::map<std::string, std::vector<Side>> sides_;
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

}  // namespace qxvell::test
