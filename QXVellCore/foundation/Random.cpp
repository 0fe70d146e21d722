#include "QXVellCore/foundation/Random.h"

#include <sys/random.h>

#include <cerrno>
#include <random>

#include "QXVellCore/foundation/Hex.h"

namespace qxvell::Random {

namespace {
uint64_t raw64() {
    uint64_t v = 0;
    fill({reinterpret_cast<uint8_t*>(&v), sizeof v});
    return v;
}
}  // namespace

void fill(MutableByteView out) {
    size_t done = 0;
    while (done < out.size()) {
        const ssize_t got = getrandom(out.data() + done, out.size() - done, 0);
        if (got > 0) {
            done += size_t(got);
        } else if (got < 0 && errno == EINTR) {
            continue;
        } else {
            // The kernel source failed: fall back to the standard library's system source.
            std::random_device device;
            for (size_t i = 0; i < out.size(); ++i) out[i] = uint8_t(device());
            return;
        }
    }
}

Bytes bytes(size_t n) {
    Bytes out(n);
    fill(out);
    return out;
}

std::string hex(size_t n) { return Hex::encode(bytes(n)); }

uint64_t below(uint64_t n) {
    if (n <= 1) return 0;
    // Reject the top partial block so every value is equally likely.
    const uint64_t limit = UINT64_MAX - (UINT64_MAX % n);
    for (;;) {
        const uint64_t v = raw64();
        if (v < limit) return v % n;
    }
}

int64_t inRange(int64_t low, int64_t high) {
    const uint64_t span = uint64_t(high) - uint64_t(low);
    if (span == UINT64_MAX) return int64_t(raw64());
    return int64_t(uint64_t(low) + below(span + 1));
}

}  // namespace qxvell::Random
