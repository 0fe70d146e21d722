// Captured sound buffers come from the sound server: any length, channel count, rate and sample
// value, NaN and infinities included. Every group that comes out must be two whole ADTS frames.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>

#include "FuzzInput.h"
#include "QXVell/audio/AudioFeed.h"

namespace {

void checkGroup(qxvell::ByteView group, uint32_t) {
    size_t at = 0;
    int frames = 0;
    while (at < group.size()) {
        if (group.size() - at < 7) __builtin_trap();
        const uint8_t* h = group.data() + at;
        if (h[0] != 0xFF || h[1] != 0xF1 || h[2] != 0x4C || (h[3] & 0xFC) != 0x80 || (h[5] & 0x1F) != 0x1F || h[6] != 0xFC)
            __builtin_trap();
        const size_t length = (size_t(h[3] & 0x03) << 11) | (size_t(h[4]) << 3) | (h[5] >> 5);
        if (length < 8 || at + length > group.size()) __builtin_trap();
        at += length;
        ++frames;
    }
    if (frames != 2) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const double rates[] = {48000, 44100, 8000, 192000, 96000, 7999, 0, -48000,
                                   std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()};
    static const double odd[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                                 -1e300, 4294967296.4};
    qxvell::AudioFeed feed(checkGroup);
    qxvell::fuzz::Records records(data, size);
    double clock = 0;
    // About 40 chunks of stereo sound per input: past the silence limit, still quick.
    size_t budget = 40 * 8192;
    while (auto record = records.next()) {
        if (record->size() < 5) continue;
        const uint8_t* head = record->data();
        qxvell::SoundBuffer b;
        b.format = head[0];
        b.float32 = (head[0] & 0x80) == 0;
        b.bits = (head[0] & 0x40) ? 16 : 32;
        b.channels = head[1] & 0x0F;
        b.rate = rates[head[2] % (sizeof rates / sizeof rates[0])];
        // A short buffer repeated makes enough sound for whole chunks.
        const size_t repeat = 1 + (head[3] & 0x3F);
        const qxvell::ByteView body = record->subspan(5);
        qxvell::Bytes bytes;
        bytes.reserve(std::min(budget, body.size() * repeat));
        for (size_t i = 0; i < repeat && bytes.size() < budget; ++i) bytes.insert(bytes.end(), body.begin(), body.end());
        if (bytes.size() > budget) bytes.resize(budget);
        budget -= bytes.size();
        b.bytes = bytes;
        switch (head[4] % 4) {
            case 0:
                b.stampMs = clock;  // continuing
                break;
            case 1:
                break;  // the uptime
            case 2:
                b.stampMs = odd[(head[4] >> 2) % 4];
                break;
            default:
                b.stampMs = clock + (head[4] >> 2) * 10.0;
                break;
        }
        feed.handle(b);
        if (b.channels > 0 && std::isfinite(b.rate) && b.rate > 0)
            clock += static_cast<double>(bytes.size() / 4 / b.channels) * 1000.0 / b.rate;
    }
    return 0;
}
