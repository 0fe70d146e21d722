// The developer variables of the feedback capture: the self-test's "mode[-ui][:seconds]" and the
// region's "x,y,w,h". Whatever the text, the self-test's settings are a known mode with a finite,
// positive time, and the region is four finite numbers.
#include <cmath>
#include <string>

#include "QXVell/feedback/FeedbackCapture.h"
#include "QXVell/feedback/FeedbackSelfTest.h"

using namespace qxvell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto settings = FeedbackSelfTest::parse(text);
    if (settings.mode != "shot" && settings.mode != "record") __builtin_trap();
    if (!std::isfinite(settings.seconds) || settings.seconds <= 0) __builtin_trap();
    const auto region = FeedbackCapture::parseRegionOverride(text);
    if (region.size() != 4) __builtin_trap();
    for (double v : region)
        if (!std::isfinite(v)) __builtin_trap();
    return 0;
}
