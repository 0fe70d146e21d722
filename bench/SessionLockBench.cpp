// The session-lock sampler against a mocked login manager on a private system bus: how many
// session reads 100 lock-state calls a second for 2 s cause, and the cost of a call answered from
// the last read beside a bare locked read of the same state, in the same run.
#include <cstdio>
#include <string>

#include "QXVell/system/SessionLock.h"
#include "NsPerCall.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Thread.h"
#include "support/LogindMock.h"

namespace {

using namespace qxvell;
using bench::nsPerCall;


}  // namespace

int main() {
    unsetenv("XDG_SESSION_ID");
    std::string why;
    auto mock = test::LogindMock::start(&why);
    if (!mock) {
        std::fprintf(stderr, "no logind mock: %s\n", why.c_str());
        return 1;
    }
    if (mock->addSession("b1").empty()) return 1;
    SessionLock::resetForTesting();

    // 100 Hz for 2 s on the real clock.
    const int64_t start = Clock::ms();
    for (int i = 0; i < 200; ++i) {
        SessionLock::lockState();
        sleepMs(start + 10 * (i + 1) - Clock::ms());
    }
    const double elapsed = static_cast<double>(Clock::ms() - start) / 1000.0;
    std::printf("100 Hz lockState for %.2f s: %zu session reads (at most 11)\n", elapsed, mock->sessionReads("b1"));

    // Answered from the last read: every call here falls inside the 200 ms reuse.
    const int calls = 2000000;
    SessionLock::resetState();
    const int64_t now = Clock::ms();
    SessionLock::lockState(now);
    volatile bool sink = false;
    const double cached = nsPerCall(calls, [&](int) { sink = SessionLock::lockState(now).viewable; });
    const double bare = nsPerCall(calls, [&](int) {
        sink = SessionLock::state().withLock([](SessionLock::State& s) { return s.locked || !s.onConsole; });
    });
    (void)sink;
    std::printf("lockState from the last read: %.1f ns/call; bare locked read: %.1f ns/call; ratio %.2f\n", cached,
                bare, cached / bare);
    return 0;
}
