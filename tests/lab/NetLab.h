#pragma once
// Two network namespaces, end A and end B, joined only by the userspace wire (qxvell-netwire)
// that delays, drops and rate-limits each direction as a NetSpec says:
//
//   if (auto why = NetLab::unavailable()) GTEST_SKIP() << *why;
//   auto lab = NetLab::create("delay=25ms,rate=50mbit,queue=1bdp");
//   int fd = lab->socketIn(NetLab::End::b, SOCK_DGRAM);      // a socket that lives in B
//   lab->callIn(NetLab::End::a, [&] { client = Thing::open(...); });  // code whose sockets live in A
//   lab->runIn(NetLab::End::b, {"/path/to/tool", "--listen"}, 5000); // a program in B
//
// A is 198.18.0.1 and B is 198.18.0.2 (a benchmarking range, used only inside the lab). The
// namespaces are named per process and per lab, so parallel runs never meet; the destructor
// tears everything down, and the next lab made on the machine sweeps what a crashed run left.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tests/lab/LabProcess.h"

namespace qxvell::lab {

// One direction's counters of the wire.
struct WireCounters {
    uint64_t in = 0;          // packets that entered the wire
    uint64_t lost = 0;        // dropped by random loss
    uint64_t queueDrops = 0;  // dropped at the full queue
    uint64_t overflow = 0;    // dropped because the wire held too much
    uint64_t out = 0;         // delivered
    uint64_t writeDrops = 0;  // refused by the receiving device
    int64_t lateAvgUs = 0;    // how long after its due time a packet left, on average
    int64_t lateMaxUs = 0;    // ... and at worst
};

struct WireStats {
    WireCounters a2b, b2a;
};

class NetLab {
public:
    enum class End { a, b };
    static constexpr const char* addressA = "198.18.0.1";
    static constexpr const char* addressB = "198.18.0.2";

    // Why a lab cannot be made here (tests skip with it), or none.
    static std::optional<std::string> unavailable();
    // A fresh lab whose wire follows `spec` (see parseNetSpec); none, with a reason in `error`,
    // when the impairment string is malformed or the lab cannot be built.
    static std::optional<NetLab> create(std::string_view spec, std::string* error = nullptr);

    NetLab(NetLab&&) noexcept = default;
    NetLab& operator=(NetLab&&) noexcept = default;
    ~NetLab();

    const std::string& ns(End end) const { return end == End::a ? nsA_ : nsB_; }
    static const char* address(End end) { return end == End::a ? addressA : addressB; }

    // Runs fn on a thread inside the end's namespace (see lab::callIn).
    bool callIn(End end, const std::function<void()>& fn) const;
    // A socket(AF_INET, type, protocol) that lives in the end's namespace; -1 on failure. The caller closes it.
    int socketIn(End end, int type, int protocol = 0) const;
    // Runs a program to its end inside the end's namespace, as `ip netns exec` would.
    RunResult runIn(End end, const std::vector<std::string>& argv, int timeoutMs, std::string_view input = {}) const;
    // Starts a program inside the end's namespace; it is killed when the handle goes away.
    std::optional<Process> spawnIn(End end, const std::vector<std::string>& argv) const;
    // The wire's counters so far; none when the wire does not answer.
    std::optional<WireStats> wireStats();

    // The wire program that create() starts.
    static std::string wirePath();

private:
    NetLab() = default;
    Namespaces namespaces_;
    std::string nsA_, nsB_;
    std::optional<Process> wire_;
};

}  // namespace qxvell::lab
