// Reads arbitrary bytes as a rendezvous "punch" member and builds a plan from it, then feeds the
// first spray description straight to the target builder: no input may crash it or break the
// bounds the connection code relies on.
#include <cstdlib>
#include <set>

#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/transport/RudpAddr.h"
#include "QXVellCore/transport/RudpPlan.h"

using namespace qxvell;

namespace {
void checkTargets(const std::vector<std::string>& targets) {
    if (targets.size() > RudpPlan::kMaxSpray) std::abort();
    std::set<std::string> seen;
    for (const auto& t : targets) {
        auto addr = RudpAddr::parse(t);
        if (!addr || !addr->isIPv4Mapped() || addr->text() != t) std::abort();
        if (!seen.insert(t).second) std::abort();
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto parsed = JSON::parse(ByteView(data, size));
    if (!parsed) return 0;
    const RudpPlan plan = RudpPlan::parse({"1.2.3.4:5"}, JSON::dict(JSON::Value::object({{"punch", *parsed}}), "punch"));
    if (plan.candidates.size() != 1) std::abort();
    if (plan.punchToken) {
        if (plan.punchToken->size() != RudpPlan::kTokenBytes || plan.probes.size() != 4) std::abort();
        if (plan.fan != 0 || !plan.fanTo.empty() || !plan.spray.empty()) std::abort();
    }
    if (plan.fan < 0 || plan.fan > RudpPlan::kMaxFan || plan.fanTo.size() > RudpPlan::kMaxFanTo) std::abort();
    if (plan.sprayMs < 100 || plan.sprayMs > 10000 || plan.passes < 1 || plan.passes > 4) std::abort();
    checkTargets(plan.spray);
    for (const auto& t : plan.fanTo) {
        auto addr = RudpAddr::parse(t);
        if (!addr || !addr->isIPv4Mapped()) std::abort();
    }
    if (!RudpPlan::hasWork(plan) && (plan.fan != 0 || !plan.fanTo.empty() || plan.sprayMs != 2000)) std::abort();

    if (auto spray = JSON::dict(*parsed, "spray")) {
        const auto seq = JSON::dict(*spray, "seq").value_or(JSON::Value::object());
        const auto rand = JSON::dict(*spray, "rand").value_or(JSON::Value::object());
        checkTargets(RudpPlan::sprayTargets(JSON::string(*spray, "ip", ""), JSON::int_(seq, "from", 0),
                                            JSON::int_(seq, "step", 1), JSON::int_(seq, "n", 0), JSON::int_(rand, "n", 0),
                                            JSON::int_(rand, "lo", 1024), JSON::int_(rand, "hi", 65535)));
    }
    return 0;
}
