// A peer's sound packets (kind-23 bodies, one per record) through the AAC decoder as the native
// sound player uses it: nothing the peer sends may crash it, and whatever comes out is whole
// frames of one or two channels at a rate an ADTS header can name. One decoder serves the whole
// run, flushed before each input, so each input starts as a new stream without a new decoder.
#include <cstdlib>
#include <memory>

#include "FuzzInput.h"
#include "QXVell/audio/AACDecoder.h"

using namespace qxvell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static AACDecoder* decoder = AACDecoder::create().release();
    if (!decoder) std::abort();
    decoder->flush();
    fuzz::Records records(data, size);
    while (auto record = records.next()) {
        const auto parsed = AACDecoder::parse(*record);
        size_t runs = 0;
        const size_t decoded = decoder->decodePacket(*record, [&](const AACDecoder::Format& format,
                                                                  std::span<const float> samples) {
            ++runs;
            if (format.channels < 1 || format.channels > AACDecoder::kMaxChannels) std::abort();
            if (format.rate < 7350 || format.rate > 96000) std::abort();
            if (samples.empty() || samples.size() % size_t(format.channels) != 0) std::abort();
        });
        // Only a packet that parses decodes, and never more frames than it holds.
        if (decoded > 0 && (!parsed || decoded > parsed->frames.size() || runs == 0)) std::abort();
        if (parsed && parsed->frames.size() > AACDecoder::kMaxFrames) std::abort();
    }
    return 0;
}
