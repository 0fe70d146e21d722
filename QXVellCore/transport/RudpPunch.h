#pragma once
// The punch-assist exchange: a connecting connection collects a receipt from each of four probe
// servers on one punching socket, hands the receipts back to learn the peer's public address and
// how to punch towards it (many sockets, or a paced spray over the peer's ports), then waits for
// the start signal. Only one connection in the process runs the exchange at a time (the lease),
// so the probe servers see one socket per device at once.
//
// The connection's own steps are members of `RudpConn` (RudpPunch.cpp); what needs no connection
// lives here and works on bytes alone.
#include <cstdint>
#include <optional>

#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/transport/RudpAddr.h"

namespace qxvell::RudpPunch {

// What the peer reply (kind 0x82) says, read from its 160 bytes.
struct PeerReply {
    int mode = 0;  // 0..4
    RudpAddr peer;
    int step = 0;  // signed: a NAT may count its ports downwards
    int fanCount = 0;
};
// None when the mode is above 4 or the port is 0. The caller has checked the reply's header.
std::optional<PeerReply> readPeerReply(ByteView reply);

// The first predicted port: one step past the peer's port, kept inside 1024..65535.
int64_t sequenceStart(int port, int step);

constexpr int kMaxRestarts = 15;
constexpr int64_t kPollUs = 100'000;
constexpr int64_t kRoundUs = 2'500'000;
constexpr int64_t kMode3RoundUs = 600'000;
constexpr int64_t kDirectHelloUs = 150'000;
constexpr int64_t kSprayPassUs = 2'300'000;
constexpr int kMaxSprayChunk = 32;
constexpr uint64_t kPerSecond = 1024;
constexpr uint64_t kInAll = 8192;
constexpr int kMaxPeerFans = 384;

// The process-wide lease.
bool takeLease();
void releaseLease();
bool leaseTaken();

}  // namespace qxvell::RudpPunch
