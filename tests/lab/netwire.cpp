// qxvell-netwire: the lab's wire. Makes a TUN device named "wire" in each of two network
// namespaces and moves the IP packets between them, delaying, dropping and rate-limiting each
// direction as a NetSpec says. Userspace, because the lab machines have no qdisc that delays.
//
//   qxvell-netwire NS_A NS_B [SPEC [ADDR_A ADDR_B]]
//
// End A gets 198.18.0.1 and end B 198.18.0.2 (or the two addresses given), point to point. Prints "ready" once both devices
// are up; each "stats" line on stdin is answered with one line of counters; ends when stdin
// closes (its owner went away) or on SIGTERM / SIGINT.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <sched.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/socket.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <queue>
#include <random>
#include <string>
#include <vector>

#include "tests/lab/NetLab.h"
#include "tests/lab/NetSpec.h"

using namespace qxvell::lab;

namespace {

// Packets held in one direction's queue and delay line together; beyond it the wire drops
// ("overflow"), which only an unrated flood can reach.
constexpr size_t maxHeld = 16384;
constexpr size_t maxPacket = 65536;

int64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stdout, "error: %s: %s\n", what.c_str(), std::strerror(errno));
    std::fflush(stdout);
    std::exit(1);
}

bool setFlags(int sock, const char* name, short set) {
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    if (ioctl(sock, SIOCGIFFLAGS, &ifr) != 0) return false;
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | set);
    return ioctl(sock, SIOCSIFFLAGS, &ifr) == 0;
}

bool setAddr(int sock, const char* name, unsigned long request, const char* addr) {
    ifreq ifr{};
    std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
    sockaddr_in sin{};
    sin.sin_family = AF_INET;
    inet_pton(AF_INET, addr, &sin.sin_addr);
    std::memcpy(&ifr.ifr_addr, &sin, sizeof sin);
    return ioctl(sock, request, &ifr) == 0;
}

// Joins the namespace, makes "wire" there with `local` and the point-to-point `peer`, brings it
// and the loopback up. IPv6 stays off the wire so that no router solicitation or multicast
// report ever mixes with a test's packets.
int makeEnd(const std::string& ns, const char* local, const char* peer) {
    int nsFd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsFd < 0) die("open namespace " + ns);
    if (setns(nsFd, CLONE_NEWNET) != 0) die("join namespace " + ns);
    close(nsFd);

    int fd = open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) die("open /dev/net/tun");
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(ifr.ifr_name, "wire", IFNAMSIZ - 1);
    if (ioctl(fd, TUNSETIFF, &ifr) != 0) die("create the TUN device in " + ns);

    if (FILE* f = std::fopen("/proc/sys/net/ipv6/conf/wire/disable_ipv6", "w")) {
        std::fputs("1", f);
        std::fclose(f);
    }
    int sock = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (sock < 0) die("socket");
    if (!setFlags(sock, "lo", IFF_UP)) die("loopback up in " + ns);
    if (!setAddr(sock, "wire", SIOCSIFADDR, local)) die("address in " + ns);
    if (!setAddr(sock, "wire", SIOCSIFDSTADDR, peer)) die("peer address in " + ns);
    if (!setAddr(sock, "wire", SIOCSIFNETMASK, "255.255.255.255")) die("netmask in " + ns);
    // A long device queue: a sender's burst waits there for the wire instead of being dropped
    // before the wire has seen it, should the wire be kept off the CPU for a moment.
    ifreq qlen{};
    std::strncpy(qlen.ifr_name, "wire", IFNAMSIZ - 1);
    qlen.ifr_qlen = 10000;
    if (ioctl(sock, SIOCSIFTXQLEN, &qlen) != 0) die("queue length in " + ns);
    if (!setFlags(sock, "wire", IFF_UP)) die("wire up in " + ns);
    close(sock);
    return fd;
}

struct Held {
    int64_t at;     // delivery time
    uint64_t seq;   // arrival order, breaks ties
    std::vector<uint8_t> bytes;
};

struct Later {
    bool operator()(const Held& x, const Held& y) const { return x.at != y.at ? x.at > y.at : x.seq > y.seq; }
};

struct Direction {
    const char* name;
    int inFd = -1;
    int outFd = -1;
    Impairment imp;
    std::mt19937_64 rng;

    // Packets whose serialization on the rated link has not finished: (finish time, bytes).
    std::deque<std::pair<int64_t, int64_t>> queue;
    int64_t queuedBytes = 0;
    int64_t linkFreeAt = 0;
    int64_t lastDeliverAt = 0;
    uint64_t seq = 0;
    std::priority_queue<Held, std::vector<Held>, Later> line;
    std::vector<std::vector<uint8_t>> spare;

    uint64_t in = 0, lost = 0, queueDrops = 0, overflow = 0, out = 0, writeDrops = 0;
    int64_t lateSumNs = 0, lateMaxNs = 0;  // how long after its due time each packet left

    // One packet of `len` bytes arrived at `now`: drop it or schedule its delivery.
    void arrive(std::vector<uint8_t>&& bytes, int64_t now) {
        ++in;
        if (imp.loss > 0 && std::uniform_real_distribution<double>(0, 1)(rng) < imp.loss) {
            ++lost;
            recycle(std::move(bytes));
            return;
        }
        if (line.size() >= maxHeld) {
            ++overflow;
            recycle(std::move(bytes));
            return;
        }
        auto len = static_cast<int64_t>(bytes.size());
        int64_t departure = now;
        if (imp.rateBps > 0) {
            while (!queue.empty() && queue.front().first <= now) {
                queuedBytes -= queue.front().second;
                queue.pop_front();
            }
            // An idle link always takes the packet, so a queue smaller than one packet still passes traffic.
            bool full = imp.queuePackets > 0 ? int64_t(queue.size()) >= imp.queuePackets
                                             : queuedBytes + len > imp.queueBytes;
            if (!queue.empty() && full) {
                ++queueDrops;
                recycle(std::move(bytes));
                return;
            }
            int64_t serialize = static_cast<int64_t>(static_cast<__int128>(len) * 8 * 1'000'000'000 / imp.rateBps);
            departure = std::max(now, linkFreeAt) + serialize;
            linkFreeAt = departure;
            queue.emplace_back(departure, len);
            queuedBytes += len;
        }
        int64_t at = departure + imp.delayUs * 1000;
        if (imp.jitterUs > 0) {
            int64_t j = imp.jitterUs * 1000;
            at += std::uniform_int_distribution<int64_t>(-j, j)(rng);
            at = std::max(at, departure);
        }
        if (!imp.reorder) at = std::max(at, lastDeliverAt);
        lastDeliverAt = std::max(lastDeliverAt, at);
        line.push(Held{at, seq++, std::move(bytes)});
    }

    void deliverDue(int64_t now) {
        while (!line.empty() && line.top().at <= now) {
            // priority_queue::top is const; the bytes are moved out just before the pop.
            auto& top = const_cast<Held&>(line.top());
            int64_t late = now - top.at;
            lateSumNs += late;
            lateMaxNs = std::max(lateMaxNs, late);
            if (write(outFd, top.bytes.data(), top.bytes.size()) == ssize_t(top.bytes.size())) {
                ++out;
            } else {
                ++writeDrops;
            }
            std::vector<uint8_t> bytes = std::move(top.bytes);
            line.pop();
            recycle(std::move(bytes));
        }
    }

    std::vector<uint8_t> copyOf(const uint8_t* data, size_t n) {
        std::vector<uint8_t> b;
        if (!spare.empty()) {
            b = std::move(spare.back());
            spare.pop_back();
        }
        b.assign(data, data + n);
        return b;
    }

    void recycle(std::vector<uint8_t>&& b) {
        if (spare.size() < 256) spare.push_back(std::move(b));
    }

    // Reads what the device holds, a bounded batch per wake so the other direction keeps its timing.
    void readBatch() {
        static uint8_t scratch[maxPacket];
        for (int i = 0; i < 256; ++i) {
            ssize_t n = read(inFd, scratch, sizeof scratch);
            if (n <= 0) return;
            arrive(copyOf(scratch, static_cast<size_t>(n)), nowNs());
        }
    }

    std::string stats() const {
        char line[256];
        std::snprintf(line, sizeof line,
                      "%s in=%llu lost=%llu qdrop=%llu overflow=%llu out=%llu wdrop=%llu lateavg=%lld latemax=%lld",
                      name, (unsigned long long)in, (unsigned long long)lost, (unsigned long long)queueDrops,
                      (unsigned long long)overflow, (unsigned long long)out, (unsigned long long)writeDrops,
                      (long long)(out ? lateSumNs / 1000 / int64_t(out) : 0), (long long)(lateMaxNs / 1000));
        return line;
    }
};

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3 || argc > 6 || argc == 5) {
        std::fprintf(stderr, "usage: %s NS_A NS_B [SPEC [ADDR_A ADDR_B]]\n", argv[0]);
        return 2;
    }
    const char* addressA = argc == 6 ? argv[4] : NetLab::addressA;
    const char* addressB = argc == 6 ? argv[5] : NetLab::addressB;
    in_addr checked{};
    if (inet_pton(AF_INET, addressA, &checked) != 1 || inet_pton(AF_INET, addressB, &checked) != 1) {
        std::fprintf(stdout, "error: the end addresses must be IPv4 addresses\n");
        return 2;
    }
    std::string error;
    auto spec = parseNetSpec(argc >= 4 ? argv[3] : "", &error);
    if (!spec) {
        std::fprintf(stdout, "error: spec: %s\n", error.c_str());
        return 2;
    }
    // Wake-ups are what the delay line is made of: ask for them to the microsecond.
    prctl(PR_SET_TIMERSLACK, 1UL);
    // On a busy machine an ordinary process wakes milliseconds late, and every late wake-up is
    // delay the wire did not ask for. A low real-time priority keeps the wake-ups on time; the
    // wire sleeps between packets, so it takes little from anyone. Without the right it runs as is.
    sched_param rt{};
    rt.sched_priority = 10;
    sched_setscheduler(0, SCHED_FIFO | SCHED_RESET_ON_FORK, &rt);
    signal(SIGPIPE, SIG_IGN);

    int fdA = makeEnd(argv[1], addressA, addressB);
    int fdB = makeEnd(argv[2], addressB, addressA);

    Direction dirs[2];
    dirs[0].name = "a2b";
    dirs[0].inFd = fdA;
    dirs[0].outFd = fdB;
    dirs[0].imp = spec->a2b;
    dirs[0].rng.seed(spec->seed);
    dirs[1].name = "b2a";
    dirs[1].inFd = fdB;
    dirs[1].outFd = fdA;
    dirs[1].imp = spec->b2a;
    dirs[1].rng.seed(spec->seed * 0x9e3779b97f4a7c15ULL + 1);

    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigprocmask(SIG_BLOCK, &stopSignals, nullptr);
    int sigFd = signalfd(-1, &stopSignals, SFD_CLOEXEC);
    int timerFd = timerfd_create(CLOCK_MONOTONIC, TFD_CLOEXEC | TFD_NONBLOCK);
    int ep = epoll_create1(EPOLL_CLOEXEC);
    if (sigFd < 0 || timerFd < 0 || ep < 0) die("event descriptors");
    fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
    for (int fd : {fdA, fdB, sigFd, timerFd, 0}) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        if (epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev) != 0) die("epoll");
    }

    std::printf("ready\n");
    std::fflush(stdout);

    std::string command;
    int64_t armedFor = -1;
    for (;;) {
        int64_t next = -1;
        for (auto& d : dirs) {
            if (!d.line.empty() && (next < 0 || d.line.top().at < next)) next = d.line.top().at;
        }
        if (next != armedFor) {
            itimerspec its{};
            if (next >= 0) {
                its.it_value.tv_sec = next / 1'000'000'000;
                its.it_value.tv_nsec = next % 1'000'000'000;
                if (its.it_value.tv_sec == 0 && its.it_value.tv_nsec == 0) its.it_value.tv_nsec = 1;
            }
            timerfd_settime(timerFd, TFD_TIMER_ABSTIME, &its, nullptr);
            armedFor = next;
        }
        epoll_event events[8];
        int n = epoll_wait(ep, events, 8, -1);
        if (n < 0 && errno != EINTR) die("epoll_wait");
        for (int i = 0; i < n; ++i) {
            int fd = events[i].data.fd;
            if (fd == fdA) {
                dirs[0].readBatch();
            } else if (fd == fdB) {
                dirs[1].readBatch();
            } else if (fd == timerFd) {
                uint64_t expirations;
                [[maybe_unused]] ssize_t r = read(timerFd, &expirations, sizeof expirations);
                armedFor = -1;
            } else if (fd == sigFd) {
                return 0;
            } else if (fd == 0) {
                char buf[256];
                ssize_t r = read(0, buf, sizeof buf);
                if (r == 0 || (r < 0 && errno != EAGAIN && errno != EINTR)) return 0;
                if (r > 0) command.append(buf, static_cast<size_t>(r));
                for (size_t nl; (nl = command.find('\n')) != std::string::npos; command.erase(0, nl + 1)) {
                    if (command.compare(0, nl, "stats") == 0) {
                        std::printf("%s %s\n", dirs[0].stats().c_str(), dirs[1].stats().c_str());
                        std::fflush(stdout);
                    }
                }
            }
        }
        for (auto& d : dirs) d.deliverDue(nowNs());
    }
}
