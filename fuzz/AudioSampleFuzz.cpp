// Captured sound buffers come from the sound server: any length, channel count, rate and sample
// value, NaN and infinities included. Every group that comes out must be two whole ADTS frames.
//
// Opening libavcodec's AAC encoder costs about 15 ms under the sanitizers, many times what the rest
// of an input does, and it cannot be reset to how it opened. So most inputs run the feed and the
// encoder's own work (the format checks, cleaning, stamps, time base, chunking, silence rules, the
// resampler at the buffer's rate, ADTS framing and groups) with a stand-in for libavcodec's frame
// encoding; one input in 64, picked by a hash of its bytes so that it is picked again when replayed,
// runs the real encoder, freshly opened as capture opens it.
#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <limits>

#include <sanitizer/asan_interface.h>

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

// Like libavcodec's encoder it holds its first frame back and then gives one packet a frame; the
// packet is as long as the frame's first samples say, 1 to 8200 bytes, so the lengths an ADTS header
// cannot carry come too. What reaches it must be finite: the feed cleans what the server sent and
// the resampler keeps it so.
struct StandIn {
    bool holding = false;
    size_t held = 0;
    qxvell::Bytes bytes = qxvell::Bytes(8200, 0x5A);

    void operator()(const float* left, const float* right, const std::function<void(qxvell::ByteView)>& out) {
        for (size_t i = 0; i < qxvell::AACEncoder::kChunkFloats / 2; ++i) {
            if (!std::isfinite(left[i]) || !std::isfinite(right[i])) __builtin_trap();
        }
        if (holding) out(qxvell::ByteView(bytes.data(), held));
        holding = true;
        held = 1 + static_cast<size_t>(std::fabs(left[0] * 4096.0f) + std::fabs(right[0] * 4096.0f)) % 8200;
    }
};

bool realEncoder(const uint8_t* data, size_t size) {
    uint32_t hash = 2166136261u;
    for (size_t i = 0; i < size; ++i) hash = (hash ^ data[i]) * 16777619u;
    return hash % 64 == 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const double rates[] = {48000, 44100, 8000, 192000, 96000, 7999, 0, -48000,
                                   std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity()};
    static const double odd[] = {std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(),
                                 -1e300, 4294967296.4};
    qxvell::AudioFeed feed(checkGroup, realEncoder(data, size) ? qxvell::AACEncoder::FrameCoder() : StandIn());
    qxvell::fuzz::Records records(data, size);
    double clock = 0;
    // About 30 chunks of stereo sound per input: past the silence limit of 24, still quick.
    constexpr size_t kBudget = 30 * 8192;
    size_t budget = kBudget;
    // One buffer serves every input (a new one this large would be mapped and faulted in afresh each
    // time under the sanitizers); what lies past a buffer's bytes is poisoned, so reading beyond them
    // is still caught.
    static uint8_t* const space = new uint8_t[kBudget];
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
        const size_t length = std::min(budget, body.size() * repeat);
        ASAN_UNPOISON_MEMORY_REGION(space, kBudget);
        for (size_t at = 0; at < length; at += body.size())
            std::memcpy(space + at, body.data(), std::min(body.size(), length - at));
        ASAN_POISON_MEMORY_REGION(space + length, kBudget - length);
        budget -= length;
        b.bytes = qxvell::ByteView(space, length);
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
            clock += static_cast<double>(length / 4 / b.channels) * 1000.0 / b.rate;
    }
    return 0;
}
