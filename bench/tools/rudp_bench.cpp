// rudp-bench: measures one bulk transfer (and optionally request/response latency) over the
// reliable-UDP transport or over TCP, checks every byte that arrived, and prints one JSON line
// as its last line, e.g.
//   {"over": "rudp", "bytes": N, "received": N, "complete": true, "match": true, "seconds": S,
//    "goodput_mbps": G, "retrans_bytes": R, "sent_bytes": B, "retrans_share": R/B, ...}
//
// Where the two ends run:
//   (default)          both ends in this process, on loopback
//   --lab SPEC         both ends in this process, the sender in end A and the receiver in end B
//                      of a network lab whose wire follows SPEC (e.g. "delay=25ms,loss=1%,
//                      rate=50mbit,queue=1bdp"); adds the wire's counters and, from a UDP probe
//                      every 10 ms across the same wire, the round trip before and during the transfer
//   --serve PORT       the receiving end alone: waits on PORT for one measurement, then exits
//   --to HOST:PORT     the sending end alone, against a --serve process
// The two ends of --serve/--to need the same --key TEXT (the reliable-UDP conversation ids and
// keys and the link keys are derived from it) and the same --over, --link, --msg and --rr.
//
// What is measured:
//   --over rudp|tcp    the transport (default rudp); TCP runs through the program's TcpSocket
//   --cc NAME          TCP congestion control set on each socket (cubic, bbr, reno); exit code 3
//                      when the kernel does not have it
//   --bytes N          bytes sent (default 67108864)
//   --seconds S        the receiver stops counting after S seconds (goodput over what arrived)
//   --link --msg N     the transfer as encrypted session-link messages of N bytes (default 1 MiB);
//                      a link gives up after 45 s without a message, so with --to the transfer
//                      (whose result comes back as one message at its end) must end sooner
//   --rr               100-byte request/response every 10 ms on a second connection: p50 and
//                      p99 latency alone, then beside the bulk transfer (which should outlast
//                      the requests: --rr-count x 10 ms)
//   --rr-count N       requests per phase (default 300)
//   --loss P           reliable UDP only, in-process only: the endpoints' own test loss switches
//   --both             in-process only: send in both directions at the same time
//   --dgram-rate N     reliable UDP, in-process: N datagrams a second (of --dgram-size bytes,
//                      default 1000) beside the transfer; reports how many were lost on the way
//                      and how many the sender dropped as stale
//   --stats            reliable UDP: the sending connection's statistics document on stderr at the end
// In-process runs also report "cpu_seconds" and "cpu_s_per_gib": user plus system CPU time of the
// process (both ends) from the start of the transfer until the receiver has it all.
#include <linux/tcp.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Hash.h"
#include "QXVellCore/foundation/Hex.h"
#include "QXVellCore/foundation/Random.h"
#include "QXVellCore/foundation/TcpListener.h"
#include "QXVellCore/foundation/TcpSocket.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/link/Msg.h"
#include "QXVellCore/transport/Rudp.h"
#include "QXVellCore/transport/RudpConnProbe.h"
#include "tests/lab/LabSockets.h"
#include "tests/lab/NetLab.h"

using namespace qxvell;

namespace {

constexpr size_t kChunk = 256u << 10;
constexpr int64_t kConnectMs = 15'000;
constexpr int64_t kIdleMs = 60'000;  // longest silence a reader accepts before giving up
constexpr int64_t kDayMs = 86'400'000;
constexpr size_t kHeader = 16;       // "QXB1", 4 reserved bytes, 64-bit length
constexpr size_t kRecord = 24;       // received bytes, elapsed µs, match and complete flags
constexpr size_t kRrBytes = 100;

struct Options {
    uint64_t bytes = 64ull << 20;
    double seconds = 0;
    double loss = 0;
    bool both = false;
    bool tcp = false;
    std::string cc;
    std::optional<std::string> lab;
    int serve = 0;
    std::string toHost;
    int toPort = 0;
    std::string key;
    bool link = false;
    size_t msg = 1u << 20;
    bool rr = false;
    int rrCount = 300;
    bool stats = false;
    double dgramRate = 0;
    size_t dgramSize = 1000;
};

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: rudp-bench [--over rudp|tcp] [--cc cubic|bbr|reno] [--bytes N] [--seconds S]\n"
                 "                  [--link [--msg N]] [--rr [--rr-count N]] [--loss P] [--both] [--stats]\n"
                 "                  [--dgram-rate N [--dgram-size N]]\n"
                 "                  [--lab SPEC | --serve PORT --key TEXT | --to HOST:PORT --key TEXT]\n");
    std::exit(2);
}

[[noreturn]] void fail(const std::string& why, int code = 1) {
    std::fprintf(stderr, "rudp-bench: %s\n", why.c_str());
    std::exit(code);
}

uint64_t number(const char* text) {
    char* end = nullptr;
    const unsigned long long v = std::strtoull(text, &end, 10);
    if (!end || *end || !*text) usage();
    return v;
}

double real(const char* text) {
    char* end = nullptr;
    const double v = std::strtod(text, &end);
    if (!end || *end || !*text) usage();
    return v;
}

Options parse(int argc, char** argv) {
    Options o;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        const bool hasValue = i + 1 < argc;
        if (a == "--both") {
            o.both = true;
        } else if (a == "--link") {
            o.link = true;
        } else if (a == "--rr") {
            o.rr = true;
        } else if (a == "--stats") {
            o.stats = true;
        } else if (a == "--bytes" && hasValue) {
            o.bytes = number(argv[++i]);
        } else if (a == "--seconds" && hasValue) {
            o.seconds = real(argv[++i]);
            if (o.seconds < 0) usage();
        } else if (a == "--loss" && hasValue) {
            o.loss = real(argv[++i]);
            if (o.loss < 0 || o.loss >= 1) usage();
        } else if (a == "--over" && hasValue) {
            const std::string v = argv[++i];
            if (v != "tcp" && v != "rudp") usage();
            o.tcp = v == "tcp";
        } else if (a == "--cc" && hasValue) {
            o.cc = argv[++i];
            if (o.cc.empty() || o.cc.size() >= 16) usage();
        } else if (a == "--lab" && hasValue) {
            o.lab = argv[++i];
        } else if (a == "--serve" && hasValue) {
            o.serve = int(number(argv[++i]));
            if (o.serve <= 0 || o.serve > 65535) usage();
        } else if (a == "--to" && hasValue) {
            const std::string v = argv[++i];
            const auto colon = v.rfind(':');
            if (colon == std::string::npos || colon == 0) usage();
            o.toHost = v.substr(0, colon);
            if (o.toHost.size() > 2 && o.toHost.front() == '[' && o.toHost.back() == ']') {
                o.toHost = o.toHost.substr(1, o.toHost.size() - 2);
            }
            o.toPort = int(number(v.c_str() + colon + 1));
            if (o.toPort <= 0 || o.toPort > 65535) usage();
        } else if (a == "--key" && hasValue) {
            o.key = argv[++i];
        } else if (a == "--msg" && hasValue) {
            o.msg = size_t(number(argv[++i]));
            if (o.msg == 0 || o.msg + 1 > Msg::maxPlaintext) usage();
        } else if (a == "--dgram-rate" && hasValue) {
            o.dgramRate = real(argv[++i]);
            if (o.dgramRate <= 0 || o.dgramRate > 100'000) usage();
        } else if (a == "--dgram-size" && hasValue) {
            o.dgramSize = size_t(number(argv[++i]));
            if (o.dgramSize < 4 || o.dgramSize > 1200) usage();
        } else if (a == "--rr-count" && hasValue) {
            o.rrCount = int(number(argv[++i]));
            if (o.rrCount <= 0) usage();
        } else {
            usage();
        }
    }
    const bool apart = o.serve || o.toPort;
    if ((o.serve && o.toPort) || (apart && o.lab)) fail("--serve, --to and --lab exclude each other", 2);
    if (apart && o.key.empty()) fail("--serve and --to need the same --key on both sides", 2);
    if (apart && (o.both || o.loss > 0)) fail("--both and --loss work only with both ends in this process", 2);
    if (o.tcp && o.loss > 0) fail("--loss is the reliable-UDP endpoints' switch; use --lab for TCP", 2);
    if (!o.tcp && !o.cc.empty()) fail("--cc applies to --over tcp", 2);
    if (o.dgramRate > 0 && (o.tcp || apart)) fail("--dgram-rate needs reliable UDP with both ends in this process", 2);
    if (o.key.empty()) o.key = Random::hex(16);
    return o;
}

double nowSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string fixed(double v, int decimals = 2) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// ---- Keys and content ----------------------------------------------------------------------

// Connection `index`'s conversation id and key, and the link keys, all from the --key text.
std::string convFor(const Options& o, int index) {
    const Bytes d = Hash::sha256(Bytes(o.key.begin(), o.key.end()));
    const Bytes id = Hash::hmacLabel(d, "rudp-bench/conv/" + std::to_string(index));
    return Hex::encode(ByteView(id).first(8));
}

Bytes keyFor(const Options& o, const std::string& purpose) {
    const Bytes d = Hash::sha256(Bytes(o.key.begin(), o.key.end()));
    return Hash::hmacLabel(d, "rudp-bench/" + purpose);
}

// The bytes of the transfer are a function of their offset, so the receiver checks each one
// without holding what was sent.
void pattern(uint64_t offset, uint8_t* out, size_t n) {
    for (size_t i = 0; i < n;) {
        const uint64_t word = (offset + i) / 8;
        uint64_t z = word + 0x9e3779b97f4a7c15ull;
        z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
        z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
        z ^= z >> 31;
        for (size_t b = (offset + i) % 8; b < 8 && i < n; ++b, ++i) out[i] = uint8_t(z >> (8 * b));
    }
}

// ---- A channel: the raw stream or link messages over it --------------------------------------

class Channel {
public:
    Channel(std::shared_ptr<ByteStream> stream, std::shared_ptr<Link> link) : stream_(std::move(stream)), link_(std::move(link)) {}

    bool put(ByteView bytes) { return link_ ? link_->send(Msg::fileData, {}, bytes) : stream_->write(bytes); }
    // Some bytes: what one read gave, or one message; none when the channel ended.
    std::optional<Bytes> get(int64_t timeoutMs) {
        if (!link_) return stream_->readSome(kChunk, timeoutMs);
        auto m = link_->receive();
        if (!m) return std::nullopt;
        return std::move(m->body);
    }
    // Exactly n bytes (one message on a link).
    std::optional<Bytes> getExactly(size_t n, int64_t timeoutMs) {
        if (!link_) return stream_->readExactly(n, timeoutMs);
        auto m = link_->receive();
        if (!m || m->body.size() != n) return std::nullopt;
        return std::move(m->body);
    }
    void close() {
        if (link_) link_->close();
        stream_->close();
    }

private:
    std::shared_ptr<ByteStream> stream_;
    std::shared_ptr<Link> link_;
};

// ---- Ends: sockets that live where their end runs ---------------------------------------------

// One end's reach: the network namespace its sockets live in (none: this process's), the
// reliable-UDP endpoint when the transport is reliable UDP, and the TCP listener of the receiving end.
struct End {
    std::function<void(const std::function<void()>&)> inside = [](const std::function<void()>& fn) { fn(); };
    std::shared_ptr<Rudp> rudp;
    std::shared_ptr<TcpListener> listener;

    ~End() {
        if (rudp) rudp->close();
        if (listener) listener->close();
    }
};

// One connected stream and what measures its sender afterwards.
struct Conn {
    std::shared_ptr<ByteStream> stream;
    std::shared_ptr<RudpConn> rudp;
    std::shared_ptr<TcpSocket> tcp;
};

// Sets the congestion control on a TCP socket, loading its module once when the kernel lacks
// it; answers what the socket uses afterwards.
std::string setCongestion(int fd, const std::string& cc) {
    if (!cc.empty() && ::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, cc.data(), socklen_t(cc.size())) != 0) {
        const int err = errno;
        static std::once_flag loaded;
        std::call_once(loaded, [&] { qxvell::lab::run("", {"modprobe", "tcp_" + cc}, 20'000); });
        if (::setsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, cc.data(), socklen_t(cc.size())) != 0) {
            fail("TCP congestion control \"" + cc + "\" is not available here (" + std::strerror(err) +
                     "); the kernel offers: " + [] {
                         FILE* f = std::fopen("/proc/sys/net/ipv4/tcp_available_congestion_control", "r");
                         char line[256] = {};
                         if (f) {
                             if (!std::fgets(line, sizeof line, f)) line[0] = 0;
                             std::fclose(f);
                         }
                         std::string s = line;
                         while (!s.empty() && s.back() == '\n') s.pop_back();
                         return s;
                     }(),
                 3);
        }
    }
    char used[32] = {};
    socklen_t len = sizeof used - 1;
    if (::getsockopt(fd, IPPROTO_TCP, TCP_CONGESTION, used, &len) != 0) return "?";
    return std::string(used, strnlen(used, len));
}

// A TCP connection of either end, with the congestion control asked for.
std::optional<Conn> tcpConn(const Options& o, Conn c, std::string* ccUsed) {
    if (!c.tcp) return std::nullopt;
    const std::string used = setCongestion(c.tcp->fd(), o.cc);
    if (ccUsed) *ccUsed = used;
    c.stream = c.tcp;
    return c;
}

// Connection `index` over reliable UDP, opened from either end.
std::optional<Conn> rudpConn(const Options& o, End& end, int index, const RudpPlan& plan) {
    RudpResult r = end.rudp->connect(convFor(o, index), keyFor(o, "rudp/" + std::to_string(index)), plan, kConnectMs);
    if (!r.ok()) {
        std::fprintf(stderr, "rudp-bench: connection %d not opened: %s\n", index, r.failed.c_str());
        return std::nullopt;
    }
    Conn c;
    c.rudp = r.connected;
    c.stream = c.rudp;
    return c;
}

// The receiving end's half of connection `index`.
std::optional<Conn> acceptOn(const Options& o, End& end, int index, std::string* ccUsed) {
    Conn c;
    if (o.tcp) {
        c.tcp = end.listener->accept(kConnectMs);
        return tcpConn(o, std::move(c), ccUsed);
    }
    return rudpConn(o, end, index, RudpPlan{});
}

// The sending end's half of connection `index`, dialled from inside its end.
std::optional<Conn> dialFrom(const Options& o, End& end, const std::string& host, int port, int index,
                             std::string* ccUsed) {
    Conn c;
    if (o.tcp) {
        // The receiving end may still be starting: a refused connection is tried again.
        for (const double until = nowSeconds() + double(kConnectMs) / 1000; !c.tcp && nowSeconds() < until;) {
            end.inside([&] { c.tcp = TcpSocket::connect(host, port, kConnectMs); });
            if (!c.tcp) std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return tcpConn(o, std::move(c), ccUsed);
    }
    RudpPlan plan;
    plan.candidates = {host.find(':') != std::string::npos ? "[" + host + "]:" + std::to_string(port)
                                                           : host + ":" + std::to_string(port)};
    return rudpConn(o, end, index, plan);
}

Channel channelOf(const Options& o, const Conn& c, bool dialler) {
    if (!o.link) return Channel(c.stream, nullptr);
    const Bytes up = keyFor(o, "link/up"), down = keyFor(o, "link/down");
    const Bytes& send = dialler ? up : down;
    const Bytes& receive = dialler ? down : up;
    auto link = c.tcp ? Link::initOnTcpSocket(c.tcp, "lan", send, receive) : Link::initOnRudpConn(c.stream, "p2p", send, receive);
    return Channel(c.stream, link);
}

// ---- Sender statistics --------------------------------------------------------------------------

struct SenderStats {
    uint64_t sent = 0;     // payload bytes put on the wire, retransmissions included
    uint64_t retrans = 0;  // of which retransmitted
    double srttMs = 0;
    std::string more;  // reliable UDP: congestion counters, as further JSON members
};

SenderStats senderStats(const Conn& c) {
    SenderStats s;
    if (c.rudp) {
        std::lock_guard<std::mutex> lock(c.rudp->mu);
        s.sent = rudpState(c.rudp).dataSent + rudpState(c.rudp).retxBytes;
        s.retrans = rudpState(c.rudp).retxBytes;
        s.srttMs = double(rudpState(c.rudp).srtt) / 1000;
        const RudpConn& k = *c.rudp;
        s.more = "\"cwnd\": " + std::to_string(rudpState(k).cwnd) +
                 ", \"congestion_events\": " + std::to_string(rudpState(k).congestion) +
                 ", \"rtos\": " + std::to_string(rudpState(k).rtos) +
                 ", \"tlps\": " + std::to_string(rudpState(k).tlps) +
                 ", \"spurious\": " + std::to_string(rudpState(k).spurious) +
                 ", \"min_rtt_ms\": " + fixed(double(rudpState(k).minRtt) / 1000, 1);
    } else if (c.tcp) {
        tcp_info info{};
        socklen_t len = sizeof info;
        if (::getsockopt(c.tcp->fd(), IPPROTO_TCP, TCP_INFO, &info, &len) == 0) {
            s.sent = info.tcpi_bytes_sent;
            s.retrans = info.tcpi_bytes_retrans;
            s.srttMs = double(info.tcpi_rtt) / 1000;
        }
    }
    return s;
}

// ---- The bulk transfer --------------------------------------------------------------------------

struct BulkResult {
    uint64_t total = 0;  // what the sender announced
    uint64_t received = 0;
    double seconds = 0;
    bool match = true;
    bool complete = false;
    bool timedOut = false;  // stopped by --seconds
};

// Writes the header and `total` bytes of the pattern until done, a write fails or `stop` is set.
void sendBulk(Channel& ch, uint64_t total, size_t piece, const std::atomic<bool>& stop) {
    Bytes header = {'Q', 'X', 'B', '1', 0, 0, 0, 0};
    Data::appendU64BE(header, total);
    if (!ch.put(header)) return;
    Bytes buf(piece);
    for (uint64_t sent = 0; sent < total && !stop.load();) {
        const size_t n = size_t(std::min<uint64_t>(piece, total - sent));
        pattern(sent, buf.data(), n);
        if (!ch.put(ByteView(buf).first(n))) return;
        sent += n;
    }
}

// Reads a header and what follows, checking every byte, until all arrived, the channel ends,
// nothing comes for a minute, or `seconds` (when positive) passed since the header arrived.
BulkResult receiveBulk(Channel& ch, double seconds) {
    BulkResult r;
    Bytes pending;
    // The sender may first spend a while on request/response: ten minutes for the header.
    for (const double until = nowSeconds() + 600; pending.size() < kHeader;) {
        auto got = ch.get(kIdleMs);
        if (!got || (got->empty() && nowSeconds() > until)) return r;
        pending.insert(pending.end(), got->begin(), got->end());
    }
    if (std::memcmp(pending.data(), "QXB1", 4) != 0) {
        r.match = false;
        return r;
    }
    const uint64_t total = r.total = Data::readU64BE(pending, 8);
    pending.erase(pending.begin(), pending.begin() + kHeader);
    const double start = nowSeconds();
    Bytes expect;
    auto check = [&](const Bytes& got) {
        const size_t n = size_t(std::min<uint64_t>(got.size(), total - r.received));
        expect.resize(n);
        pattern(r.received, expect.data(), n);
        if (n != got.size() || std::memcmp(expect.data(), got.data(), n) != 0) r.match = false;
        r.received += n;
    };
    if (!pending.empty()) check(pending);
    while (r.received < total && r.match) {
        int64_t wait = kIdleMs;
        if (seconds > 0) {
            const double left = start + seconds - nowSeconds();
            if (left <= 0) {
                r.timedOut = true;
                break;
            }
            wait = std::min<int64_t>(wait, int64_t(left * 1000) + 1);
        }
        auto got = ch.get(wait);
        if (!got) break;
        if (!got->empty()) check(*got);
    }
    r.complete = r.received == total;
    r.seconds = nowSeconds() - start;
    return r;
}

Bytes recordOf(const BulkResult& r) {
    Bytes b;
    Data::appendU64BE(b, r.received);
    Data::appendU64BE(b, uint64_t(r.seconds * 1e6));
    b.push_back(r.match);
    b.push_back(r.complete);
    b.push_back(r.timedOut);
    b.resize(kRecord);
    return b;
}

std::optional<BulkResult> parseRecord(const Bytes& b) {
    if (b.size() != kRecord) return std::nullopt;
    BulkResult r;
    r.received = Data::readU64BE(b, 0);
    r.seconds = double(Data::readU64BE(b, 8)) / 1e6;
    r.match = b[16];
    r.complete = b[17];
    r.timedOut = b[18];
    return r;
}

// ---- Request/response ---------------------------------------------------------------------------

struct RrResult {
    std::vector<double> ms;  // round trips of the answered requests
    int asked = 0;
};

double percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

// `count` requests of 100 bytes, one every 10 ms whether or not the last was answered.
RrResult requestResponse(Channel& ch, int count) {
    RrResult r;
    r.asked = count;
    std::vector<double> sentAt(size_t(count), 0);
    std::mutex lock;
    std::thread reader([&] {
        for (int answered = 0; answered < count; ++answered) {
            auto got = ch.getExactly(kRrBytes, kIdleMs);
            if (!got) return;
            const double at = nowSeconds();
            const uint32_t seq = Data::readU32BE(*got, 0);
            std::lock_guard<std::mutex> guard(lock);
            if (seq < uint32_t(count) && sentAt[seq] > 0) r.ms.push_back((at - sentAt[seq]) * 1000);
        }
    });
    const double start = nowSeconds();
    for (int i = 0; i < count; ++i) {
        const double due = start + i * 0.010;
        if (const double wait = due - nowSeconds(); wait > 0) std::this_thread::sleep_for(std::chrono::duration<double>(wait));
        Bytes req;
        Data::appendU32BE(req, uint32_t(i));
        req.resize(kRrBytes);
        {
            std::lock_guard<std::mutex> guard(lock);
            sentAt[size_t(i)] = nowSeconds();
        }
        if (!ch.put(req)) break;
    }
    reader.join();
    return r;
}

// Answers each 100-byte request with the same bytes until the channel ends.
void answerRequests(Channel& ch) {
    while (auto got = ch.getExactly(kRrBytes, kIdleMs)) {
        if (!ch.put(*got)) return;
    }
}

// ---- Datagrams beside the stream ------------------------------------------------------------------

struct Report;

// Datagrams at a constant rate from one connection to its peer, each numbered, while the stream
// carries the transfer; the receiver counts each number once.
class DgramFlow {
public:
    static constexpr int kChannel = 7;

    DgramFlow(std::shared_ptr<RudpConn> out, std::shared_ptr<RudpConn> in, double perSecond, size_t size)
        : out_(std::move(out)), in_(std::move(in)) {
        receiver_ = std::thread([this] { receive(); });
        sender_ = std::thread([this, perSecond, size] { send(perSecond, size); });
    }
    ~DgramFlow() { finish(); }

    // Stops sending, then waits until nothing more arrives for a while (the last ones were in
    // flight) before it stops counting.
    void finish() {
        if (!sender_.joinable()) return;
        stopSending_ = true;
        sender_.join();
        int64_t quiet = 300;
        {
            std::lock_guard<std::mutex> guard(out_->mu);
            quiet = std::max<int64_t>(quiet, 3 * rudpState(out_).srtt / 1000);
        }
        for (const double until = nowSeconds() + 5; nowSeconds() < until;) {
            const uint64_t before = received_.load();
            std::this_thread::sleep_for(std::chrono::milliseconds(quiet));
            if (received_.load() == before) break;
        }
        stopReceiving_ = true;
        receiver_.join();
    }

    void report(Report& out);

private:
    void send(double perSecond, size_t size) {
        Bytes d(size);
        const double start = nowSeconds();
        for (uint32_t i = 0; !stopSending_.load(); ++i) {
            if (const double wait = start + i / perSecond - nowSeconds(); wait > 0) {
                std::this_thread::sleep_for(std::chrono::duration<double>(wait));
            }
            d[0] = uint8_t(i >> 24), d[1] = uint8_t(i >> 16), d[2] = uint8_t(i >> 8), d[3] = uint8_t(i);
            const int r = out_->sendDatagram(kChannel, d);
            if (r > 0) {
                ++queued_;
            } else if (r == 0) {
                ++full_;
            } else {
                ++refused_;
                if (out_->isClosed()) return;
            }
        }
    }

    void receive() {
        while (!stopReceiving_.load()) {
            RudpDgramRecv d = in_->receiveDatagram(100);
            if (d.kind == RudpDgramRecv::Kind::closed) return;
            if (d.kind != RudpDgramRecv::Kind::dgram || d.channel != kChannel || d.data.size() < 4) continue;
            const uint32_t seq = Data::readU32BE(d.data, 0);
            if (seq >= seen_.size()) seen_.resize(size_t(seq) + 1024, false);
            if (!seen_[seq]) {
                seen_[seq] = true;
                ++received_;
            }
        }
    }

    std::shared_ptr<RudpConn> out_, in_;
    std::atomic<bool> stopSending_{false}, stopReceiving_{false};
    std::atomic<uint64_t> queued_{0}, full_{0}, refused_{0}, received_{0};
    std::vector<bool> seen_;
    std::thread receiver_, sender_;
};

// ---- Round-trip probe across the lab's wire -----------------------------------------------------

// Small UDP echoes every 10 ms from end A to end B: the queueing delay any flow sees at the
// bottleneck, independent of the transport being measured.
class Probe {
public:
    Probe(const lab::NetLab& lab) {
        echo_ = lab::Fd(lab.socketIn(lab::NetLab::End::b, SOCK_DGRAM));
        ping_ = lab::Fd(lab.socketIn(lab::NetLab::End::a, SOCK_DGRAM));
        lab::bindTo(echo_, lab::NetLab::addressB, 0);
        to_ = lab::localAddress(echo_);
        to_.sin_addr = lab::ipv4(lab::NetLab::addressB, 0).sin_addr;
        echoThread_ = std::thread([this] {
            while (!stop_.load()) {
                auto d = lab::receive(echo_, 50);
                if (d) lab::sendTo(echo_, d->bytes, d->from);
            }
        });
        pingThread_ = std::thread([this] { pingLoop(); });
    }
    ~Probe() {
        stop_ = true;
        pingThread_.join();
        echoThread_.join();
    }
    void mark(int phase) { phase_ = phase; }
    // Median round trip, in ms, of the answers to probes sent in `phase`.
    double median(int phase) {
        std::lock_guard<std::mutex> guard(lock_);
        std::vector<double> v;
        for (auto [p, ms] : samples_)
            if (p == phase) v.push_back(ms);
        return percentile(v, 0.5);
    }
    size_t count(int phase) {
        std::lock_guard<std::mutex> guard(lock_);
        return size_t(std::count_if(samples_.begin(), samples_.end(), [&](auto& s) { return s.first == phase; }));
    }

private:
    void pingLoop() {
        double next = nowSeconds();
        while (!stop_.load()) {
            if (nowSeconds() >= next) {
                char msg[24] = {};
                const double at = nowSeconds();
                const int phase = phase_.load();
                std::memcpy(msg, &at, 8);
                std::memcpy(msg + 8, &phase, sizeof phase);
                lab::sendTo(ping_, std::string_view(msg, sizeof msg), to_);
                next += 0.010;
            }
            const int wait = std::max(1, int((next - nowSeconds()) * 1000));
            if (auto d = lab::receive(ping_, wait); d && d->bytes.size() == 24) {
                double at;
                int phase;
                std::memcpy(&at, d->bytes.data(), 8);
                std::memcpy(&phase, d->bytes.data() + 8, sizeof phase);
                std::lock_guard<std::mutex> guard(lock_);
                samples_.emplace_back(phase, (nowSeconds() - at) * 1000);
            }
        }
    }

    lab::Fd echo_, ping_;
    sockaddr_in to_{};
    std::atomic<bool> stop_{false};
    std::atomic<int> phase_{0};
    std::mutex lock_;
    std::vector<std::pair<int, double>> samples_;
    std::thread echoThread_, pingThread_;
};

// ---- Output -------------------------------------------------------------------------------------

// User plus system CPU time of this process so far.
double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    auto s = [](const timeval& v) { return double(v.tv_sec) + double(v.tv_usec) / 1e6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

struct Report {
    std::string fields;
    void add(const std::string& key, const std::string& raw) { fields += (fields.empty() ? "" : ", ") + ("\"" + key + "\": " + raw); }
    void text(const std::string& key, const std::string& v) { add(key, "\"" + v + "\""); }
    void flag(const std::string& key, bool v) { add(key, v ? "true" : "false"); }
    void num(const std::string& key, double v, int decimals = 2) { add(key, fixed(v, decimals)); }
    void count(const std::string& key, uint64_t v) { add(key, std::to_string(v)); }
};

void addBulk(Report& out, const BulkResult& r, double deliveredBytes) {
    out.count("bytes", r.total);
    out.count("received", r.received);
    out.flag("complete", r.complete);
    out.flag("match", r.match);
    out.num("seconds", r.seconds, 3);
    out.num("goodput_mbps", r.seconds > 0 ? deliveredBytes * 8 / r.seconds / 1e6 : 0);
}

void addSender(Report& out, const SenderStats& s) {
    out.count("retrans_bytes", s.retrans);
    out.count("sent_bytes", s.sent);
    out.num("retrans_share", s.sent ? double(s.retrans) / double(s.sent) : 0, 4);
    out.num("srtt_ms", s.srttMs, 1);
    if (!s.more.empty()) out.fields += ", " + s.more;
}

void addRr(Report& out, const std::string& name, const RrResult& r) {
    out.num(name + "_p50_ms", percentile(r.ms, 0.50));
    out.num(name + "_p99_ms", percentile(r.ms, 0.99));
    out.count(name + "_answered", r.ms.size());
}

void DgramFlow::report(Report& out) {
    finish();
    uint64_t stale = 0, lost = 0;
    {
        std::lock_guard<std::mutex> guard(out_->mu);
        stale = rudpState(out_).dgStale;
        lost = rudpState(out_).dgLost;
    }
    const uint64_t queued = queued_.load(), received = received_.load();
    out.count("dgram_queued", queued);
    out.count("dgram_full", full_.load());
    out.count("dgram_refused", refused_.load());
    out.count("dgram_received", received);
    out.num("dgram_loss", queued ? 1.0 - double(received) / double(queued) : 0, 4);
    out.count("dgram_stale", stale);
    out.count("dgram_lost_counted", lost);
}

bool succeeded(const BulkResult& r) { return r.match && (r.complete || r.timedOut); }

// ---- The three ways to run ----------------------------------------------------------------------

// Opens the receiving end's endpoint or listener (on `port`, 0: any) inside the end.
bool openReceiving(const Options& o, End& end, int port) {
    end.inside([&] {
        if (o.tcp) {
            end.listener = TcpListener::listen(port, false);
        } else {
            end.rudp = Rudp::initOnPort(port);
        }
    });
    return o.tcp ? end.listener != nullptr : end.rudp != nullptr;
}

bool openSending(const Options& o, End& end) {
    if (o.tcp) return true;
    end.inside([&] { end.rudp = Rudp::initOnPort(0); });
    return end.rudp != nullptr;
}

int localPort(const Options& o, const End& end) { return o.tcp ? end.listener->port() : end.rudp->localPort(); }

// The receiving end of --serve: one measurement, then exit.
int serve(const Options& o) {
    End end;
    if (!openReceiving(o, end, o.serve)) fail("cannot listen on port " + std::to_string(o.serve));
    std::fprintf(stderr, "rudp-bench: waiting on port %d (%s)\n", o.serve, o.tcp ? "tcp" : "rudp");
    // TCP connections are accepted in the order the sender opens them: the bulk one first.
    // Reliable-UDP ones are told apart by their conversation ids.
    std::optional<Conn> bulk, rr;
    if (o.tcp) {
        // No time limit on the first accept: the sender may start whenever it likes.
        while (!bulk) bulk = acceptOn(o, end, 0, nullptr);
        if (o.rr) rr = acceptOn(o, end, 1, nullptr);
    } else {
        auto rrWait = std::async(std::launch::async, [&]() -> std::optional<Conn> {
            if (!o.rr) return std::nullopt;
            for (;;)
                if (auto c = acceptOn(o, end, 1, nullptr)) return c;
        });
        while (!bulk) bulk = acceptOn(o, end, 0, nullptr);
        rr = rrWait.get();
    }
    if (o.rr && !rr) fail("the request/response connection did not open");
    std::thread answering;
    std::optional<Channel> rrCh;
    if (rr) {
        rrCh.emplace(channelOf(o, *rr, false));
        answering = std::thread([&] { answerRequests(*rrCh); });
    }
    Channel ch = channelOf(o, *bulk, false);
    const BulkResult r = receiveBulk(ch, o.seconds);
    ch.put(recordOf(r));
    // The sender closes once it has the record; wait for that so the record is not cut off.
    while (auto more = ch.get(kIdleMs)) {
    }
    ch.close();
    if (rrCh) {
        if (answering.joinable()) answering.join();
        rrCh->close();
    }
    Report out;
    out.text("over", o.tcp ? "tcp" : "rudp");
    out.text("role", "receiver");
    addBulk(out, r, double(r.received));
    std::printf("{%s}\n", out.fields.c_str());
    return succeeded(r) ? 0 : 1;
}

// The sending end of --to: connects, measures, prints.
int dial(const Options& o) {
    End end;
    if (!openSending(o, end)) fail("no socket");
    std::string cc;
    auto bulk = dialFrom(o, end, o.toHost, o.toPort, 0, &cc);
    if (!bulk) fail("cannot reach " + o.toHost + ":" + std::to_string(o.toPort));
    std::optional<Conn> rr;
    if (o.rr && !(rr = dialFrom(o, end, o.toHost, o.toPort, 1, nullptr))) fail("the request/response connection did not open");

    Report out;
    out.text("over", o.tcp ? "tcp" : "rudp");
    if (o.tcp) out.text("cc", cc);
    out.flag("link", o.link);
    if (o.link) out.count("msg", o.msg);

    std::optional<Channel> rrCh;
    RrResult alone, beside;
    if (rr) {
        rrCh.emplace(channelOf(o, *rr, true));
        alone = requestResponse(*rrCh, o.rrCount);
    }
    Channel ch = channelOf(o, *bulk, true);
    std::atomic<bool> stop{false};
    std::thread sender([&] { sendBulk(ch, o.bytes, o.link ? o.msg : kChunk, stop); });
    if (rrCh) beside = requestResponse(*rrCh, o.rrCount);
    auto record = ch.getExactly(kRecord, kDayMs);
    const SenderStats stats = senderStats(*bulk);
    if (o.stats && bulk->rudp) std::fprintf(stderr, "%s\n", bulk->rudp->statsJSON().c_str());
    stop = true;
    ch.close();
    sender.join();
    if (rrCh) rrCh->close();
    auto r = record ? parseRecord(*record) : std::nullopt;
    if (!r) fail("the receiver sent no result");
    r->total = o.bytes;
    addBulk(out, *r, double(r->received));
    addSender(out, stats);
    if (rr) {
        addRr(out, "rr_alone", alone);
        addRr(out, "rr_beside_bulk", beside);
    }
    std::printf("{%s}\n", out.fields.c_str());
    return succeeded(*r) ? 0 : 1;
}

// Both ends here: on loopback, or in the two ends of a lab.
int local(const Options& o) {
    std::optional<lab::NetLab> netlab;
    End receiving, sending;
    std::string host = "127.0.0.1";
    if (o.lab) {
        if (auto why = lab::NetLab::unavailable()) fail("no network lab here: " + *why, 3);
        std::string error;
        netlab = lab::NetLab::create(*o.lab, &error);
        if (!netlab) fail("no network lab: " + error);
        receiving.inside = [&](const std::function<void()>& fn) { netlab->callIn(lab::NetLab::End::b, fn); };
        sending.inside = [&](const std::function<void()>& fn) { netlab->callIn(lab::NetLab::End::a, fn); };
        host = lab::NetLab::addressB;
    }
    if (!openReceiving(o, receiving, 0) || !openSending(o, sending)) fail("no socket");
    if (!o.tcp) {
        for (auto& r : {receiving.rudp, sending.rudp}) {
            r->setTxLoss(o.loss);
            r->setRxLoss(o.loss);
        }
    }
    const int port = localPort(o, receiving);

    std::string cc;
    auto accepted = std::async(std::launch::async, [&] { return acceptOn(o, receiving, 0, nullptr); });
    auto bulkOut = dialFrom(o, sending, host, port, 0, &cc);
    auto bulkIn = accepted.get();
    if (!bulkOut || !bulkIn) fail("the bulk connection did not open");
    std::optional<Conn> rrOut, rrIn;
    if (o.rr) {
        auto rrAccepted = std::async(std::launch::async, [&] { return acceptOn(o, receiving, 1, nullptr); });
        rrOut = dialFrom(o, sending, host, port, 1, nullptr);
        rrIn = rrAccepted.get();
        if (!rrOut || !rrIn) fail("the request/response connection did not open");
    }

    Report out;
    out.text("over", o.tcp ? "tcp" : "rudp");
    if (o.tcp) out.text("cc", cc);
    if (o.lab) out.text("lab", *o.lab);
    out.flag("link", o.link);
    if (o.link) out.count("msg", o.msg);

    std::optional<Probe> probe;
    if (netlab) {
        probe.emplace(*netlab);
        // A quiet second first: the base round trip.
        for (double until = nowSeconds() + 1.0; nowSeconds() < until && probe->count(0) < 50;) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }

    std::optional<Channel> rrOutCh, rrInCh;
    std::thread answering;
    RrResult alone, beside;
    if (o.rr) {
        rrOutCh.emplace(channelOf(o, *rrOut, true));
        rrInCh.emplace(channelOf(o, *rrIn, false));
        answering = std::thread([&] { answerRequests(*rrInCh); });
        alone = requestResponse(*rrOutCh, o.rrCount);
    }

    Channel out1 = channelOf(o, *bulkOut, true), in1 = channelOf(o, *bulkIn, false);
    std::optional<Channel> out2, in2;
    if (o.both) {
        out2.emplace(channelOf(o, *bulkIn, true));
        in2.emplace(channelOf(o, *bulkOut, false));
    }
    if (probe) probe->mark(1);
    std::optional<DgramFlow> dgrams;
    if (o.dgramRate > 0) dgrams.emplace(bulkOut->rudp, bulkIn->rudp, o.dgramRate, o.dgramSize);
    std::atomic<bool> stop{false};
    const size_t piece = o.link ? o.msg : kChunk;
    const double cpuBefore = cpuSeconds();
    std::thread s1([&] { sendBulk(out1, o.bytes, piece, stop); });
    std::thread s2;
    std::future<BulkResult> r2;
    if (o.both) {
        // A link has one receiver and its own direction keys: the reverse transfer runs as a
        // second link over the same stream only without --link.
        s2 = std::thread([&] { sendBulk(*out2, o.bytes, piece, stop); });
        r2 = std::async(std::launch::async, [&] { return receiveBulk(*in2, o.seconds); });
    }
    auto rrBeside = std::async(std::launch::async, [&] { return o.rr ? requestResponse(*rrOutCh, o.rrCount) : RrResult{}; });
    BulkResult r = receiveBulk(in1, o.seconds);
    const double cpuUsed = cpuSeconds() - cpuBefore;
    if (probe) probe->mark(2);
    if (dgrams) dgrams->finish();
    if (o.both) {
        const BulkResult back = r2.get();
        r.match = r.match && back.match;
        r.complete = r.complete && back.complete;
        r.timedOut = r.timedOut || back.timedOut;
        r.received += back.received;
        r.total += back.total;
        r.seconds = std::max(r.seconds, back.seconds);
    }
    beside = rrBeside.get();
    SenderStats stats = senderStats(*bulkOut);
    if (o.stats && bulkOut->rudp) std::fprintf(stderr, "%s\n", bulkOut->rudp->statsJSON().c_str());
    if (o.both) {
        const SenderStats back = senderStats(*bulkIn);
        stats.sent += back.sent;
        stats.retrans += back.retrans;
    }
    std::optional<lab::WireStats> wire;
    if (netlab) wire = netlab->wireStats();
    stop = true;
    out1.close();
    in1.close();
    s1.join();
    if (s2.joinable()) s2.join();
    if (o.rr) {
        rrOutCh->close();
        rrInCh->close();
        answering.join();
    }

    addBulk(out, r, double(r.received));
    addSender(out, stats);
    // Both ends run in this process: the CPU time of the whole transfer, sender and receiver.
    out.num("cpu_seconds", cpuUsed, 3);
    out.num("cpu_s_per_gib", r.received > 0 ? cpuUsed / (double(r.received) / double(1u << 30)) : 0, 3);
    if (probe) {
        const double base = probe->median(0), loaded = probe->median(1);
        out.num("base_rtt_ms", base);
        out.num("loaded_rtt_ms", loaded);
        out.num("rtt_inflation_ms", loaded > 0 && base > 0 ? loaded - base : 0);
    }
    if (wire) {
        out.count("wire_lost", wire->a2b.lost + wire->b2a.lost);
        out.count("wire_queue_drops", wire->a2b.queueDrops + wire->b2a.queueDrops);
    }
    if (o.rr) {
        addRr(out, "rr_alone", alone);
        addRr(out, "rr_beside_bulk", beside);
    }
    if (dgrams) {
        out.num("dgram_rate", o.dgramRate, 1);
        out.count("dgram_size", o.dgramSize);
        dgrams->report(out);
    }
    std::printf("{%s}\n", out.fields.c_str());
    return succeeded(r) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const Options o = parse(argc, argv);
    if (o.both && o.link) fail("--both and --link: a link has a single receiver per side", 2);
    if (o.serve) return serve(o);
    if (o.toPort) return dial(o);
    return local(o);
}
