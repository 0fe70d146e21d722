#include <gtest/gtest.h>

#include "tests/lab/NetSpec.h"

using namespace qxvell::lab;

namespace {

Impairment imp(int64_t delayUs, int64_t jitterUs, double loss, int64_t rateBps, int64_t queuePackets,
               int64_t queueBytes, bool reorder = false) {
    return Impairment{delayUs, jitterUs, loss, rateBps, queuePackets, queueBytes, reorder};
}

}  // namespace

TEST(NetSpecTest, ParsesEachKeyAndUnit) {
    struct Case {
        const char* text;
        Impairment a2b;
        Impairment b2a;
        uint64_t seed = 1;
    };
    const Impairment none{};
    // 50 Mbit/s over a 50 ms round trip: 312,500 bytes in flight.
    const Impairment lab = imp(25'000, 2'000, 0.01, 50'000'000, 0, 312'500);
    const Case cases[] = {
        {"", none, none},
        {"  ", none, none},
        {"delay=25ms,jitter=2ms,loss=1%,rate=50mbit,queue=1bdp", lab, lab},
        {"DELAY = 25MS , Jitter=2000us, loss=1.0%, rate=0.05gbit, queue=1BDP", lab, lab},
        {"delay=1.5s", imp(1'500'000, 0, 0, 0, 0, 0), imp(1'500'000, 0, 0, 0, 0, 0)},
        {"delay=250us,loss=0%", imp(250, 0, 0, 0, 0, 0), imp(250, 0, 0, 0, 0, 0)},
        {"loss=100%", imp(0, 0, 1, 0, 0, 0), imp(0, 0, 1, 0, 0, 0)},
        {"rate=800kbit", imp(0, 0, 0, 800'000, defaultQueuePackets, 0), imp(0, 0, 0, 800'000, defaultQueuePackets, 0)},
        {"rate=1000bit,queue=64", imp(0, 0, 0, 1000, 64, 0), imp(0, 0, 0, 1000, 64, 0)},
        {"rate=1mbit,queue=20pkt", imp(0, 0, 0, 1'000'000, 20, 0), imp(0, 0, 0, 1'000'000, 20, 0)},
        {"rate=1mbit,queue=64kb", imp(0, 0, 0, 1'000'000, 0, 64'000), imp(0, 0, 0, 1'000'000, 0, 64'000)},
        {"rate=1mbit,queue=1500b", imp(0, 0, 0, 1'000'000, 0, 1500), imp(0, 0, 0, 1'000'000, 0, 1500)},
        {"rate=1mbit,queue=2mb", imp(0, 0, 0, 1'000'000, 0, 2'000'000), imp(0, 0, 0, 1'000'000, 0, 2'000'000)},
        {"jitter=3ms,reorder", imp(0, 3'000, 0, 0, 0, 0, true), imp(0, 3'000, 0, 0, 0, 0, true)},
        {"seed=42", none, none, 42},
        // One direction's own values win over the shared ones in either order; the bandwidth-delay
        // product of each direction uses its own rate and the round trip of both delays.
        {"b2a.rate=10mbit,delay=10ms,rate=40mbit,a2b.delay=30ms,queue=0.5bdp,b2a.reorder",
         imp(30'000, 0, 0, 40'000'000, 0, 100'000), imp(10'000, 0, 0, 10'000'000, 0, 25'000, true)},
        {"a2b.loss=10%", imp(0, 0, 0.1, 0, 0, 0), none},
    };
    for (const auto& c : cases) {
        std::string error;
        auto spec = parseNetSpec(c.text, &error);
        ASSERT_TRUE(spec) << c.text << ": " << error;
        EXPECT_EQ(spec->a2b, c.a2b) << c.text;
        EXPECT_EQ(spec->b2a, c.b2a) << c.text;
        EXPECT_EQ(spec->seed, c.seed) << c.text;
    }
}

TEST(NetSpecTest, RefusesMalformedSpecs) {
    const char* cases[] = {
        "delay=25",           // a time needs its unit
        "delay=-5ms",         //
        "delay=5min",         //
        "delay=ms",           //
        "loss=10",            // a loss needs its percent sign
        "loss=101%",          //
        "rate=50mbps",        // bytes per second are not offered: too easy to confuse with bits
        "rate=0mbit",         //
        "queue=10",           // a queue without a rate never fills
        "rate=1mbit,queue=0",  //
        "rate=1mbit,queue=1.5",
        "rate=1mbit,queue=5furlongs",
        "delay=1ms,delay=2ms",  // given twice
        "delay=1ms,,loss=1%",   // empty item
        "delay=1ms,",           //
        "delay=",               //
        "delay",                //
        "reorder=1",            // a flag takes no value
        "bandwidth=1mbit",      // unknown key
        "c2d.delay=1ms",        //
        "a2b.seed=3",           // the seed is shared
        "seed=x",               //
    };
    for (const char* text : cases) {
        std::string error;
        EXPECT_FALSE(parseNetSpec(text, &error)) << text;
        EXPECT_FALSE(error.empty()) << text;
    }
}
