#include <gtest/gtest.h>

#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/transport/RudpRelay.h"
#include "QXVellCore/transport/RudpWire.h"

using namespace qxvell;

TEST(RudpRelayTest, UnwrapsOnlyWhatTheRelaySent) {
    const RudpAddr via = RudpAddr::ipv4(0x7F000001, 4000);
    const RudpAddr far = *RudpAddr::parse("[2001:db8::7]:65535");
    Bytes wrapped;
    RudpWire::wrapForRelay(wrapped, far, 9, Data::bytes("inner"));

    auto inner = RudpRelay::unwrap(wrapped, via, via);
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->from, far);
    EXPECT_EQ(Bytes(inner->bytes.begin(), inner->bytes.end()), Data::bytes("inner"));

    Bytes bare;
    RudpWire::wrapForRelay(bare, far, 0, {});
    inner = RudpRelay::unwrap(bare, via, via);
    ASSERT_TRUE(inner);
    EXPECT_TRUE(inner->bytes.empty());

    Bytes badPrefix = wrapped;
    badPrefix[2] ^= 1;
    const struct {
        const char* name;
        Bytes datagram;
        RudpAddr sender;
    } refused[] = {
        {"one byte short of a wrapper", Bytes(bare.begin(), bare.end() - 1), via},
        {"wrong prefix", badPrefix, via},
        {"same host, other port", wrapped, RudpAddr::ipv4(0x7F000001, 4001)},
        {"other host", wrapped, RudpAddr::ipv4(0x7F000002, 4000)},
        {"empty", {}, via},
    };
    for (const auto& c : refused) EXPECT_FALSE(RudpRelay::unwrap(c.datagram, c.sender, via)) << c.name;
}
