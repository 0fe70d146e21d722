#include "support/PageDriver.h"

#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Thread.h"

namespace qxvell::test {

bool PageDriver::waitFor(const std::string& expression, int64_t timeoutMs) {
    const int64_t due = Clock::ms() + timeoutMs;
    while (Clock::ms() < due) {
        const auto value = evaluate("!!(" + expression + ")", 10000);
        if (value && JSON::toBool(*value, false)) return true;
        sleepMs(50);
    }
    return false;
}

}  // namespace qxvell::test
