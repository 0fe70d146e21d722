#include <gtest/gtest.h>

#include "QXVellCore/foundation/Hex.h"
#include "QXVellCore/transport/RudpAddr.h"

using namespace qxvell;

TEST(RudpAddrTest, ParseAcceptsOnlyNumericHostsWithAPort) {
    struct Case {
        const char* text;
        const char* expect;  // text form, or nullptr for none
    };
    const Case cases[] = {
        {" \t1.2.3.4:80 \t", "1.2.3.4:80"},
        {"1.2.3.4:080", "1.2.3.4:80"},
        {"1.2.3.4:0", nullptr},
        {"1.2.3.4:65536", nullptr},
        {"1.2.3.4:123456", nullptr},
        {"1.2.3.4:", nullptr},
        {":80", nullptr},
        {"example.com:80", nullptr},
        {"localhost:80", nullptr},
        {"[::1]:443", "[::1]:443"},
        {"::1:443", nullptr},
        {"[::1]", nullptr},
        {"[::1]443", nullptr},
        {"[1.2.3.4]:80", "1.2.3.4:80"},
        {"1.2.3.4:8a", nullptr},
        {"1.2.3:80", nullptr},
        {"[fe80::1]:5000", "[fe80::1]:5000"},
    };
    for (const auto& c : cases) {
        const auto a = RudpAddr::parse(c.text);
        if (!c.expect) {
            EXPECT_FALSE(a) << c.text;
        } else {
            ASSERT_TRUE(a) << c.text;
            EXPECT_EQ(a->text(), c.expect) << c.text;
        }
    }
}

TEST(RudpAddrTest, FromHostAndForms) {
    const auto loop6 = RudpAddr::fromHost("[::1]", 0);
    ASSERT_TRUE(loop6);
    EXPECT_EQ(loop6->hi, 0u);
    EXPECT_EQ(loop6->lo, 1u);
    EXPECT_EQ(loop6->port, 0);
    EXPECT_FALSE(RudpAddr::fromHost("[]", 1));
    EXPECT_FALSE(RudpAddr::fromHost("", 1));
    EXPECT_FALSE(RudpAddr::fromHost("1.2.3.4", 65536));
    EXPECT_FALSE(RudpAddr::fromHost("1.2.3.4", -1));

    const auto mapped = RudpAddr::fromHost("::ffff:10.0.0.1", 5000);
    ASSERT_TRUE(mapped);
    EXPECT_TRUE(mapped->isIPv4Mapped());
    EXPECT_EQ(mapped->text(), "10.0.0.1:5000");
    EXPECT_EQ(mapped->hostText(), "10.0.0.1");
    EXPECT_EQ(*mapped, *RudpAddr::fromHost("10.0.0.1", 5000));
    EXPECT_EQ(RudpAddr::fromHost("fe80::1", 5000)->text(), "[fe80::1]:5000");

    Bytes buf(20, 0);
    mapped->writeBytes(buf, 2);
    EXPECT_EQ(Hex::encode(ByteView(buf).subspan(2, 16)), "00000000000000000000ffff0a000001");
    EXPECT_EQ(RudpAddr::fromBytes(buf, 2, 5000), *mapped);
}

TEST(RudpAddrTest, PrivateRanges) {
    const std::pair<const char*, bool> cases[] = {
        {"172.31.255.255", true}, {"172.16.0.0", true},  {"172.32.0.1", false}, {"172.15.255.255", false},
        {"100.64.0.1", false},    {"10.1.2.3", true},    {"192.168.1.1", true}, {"169.254.0.1", true},
        {"127.0.0.1", true},      {"8.8.8.8", false},    {"::", false},         {"::1", true},
        {"fd00::1", true},        {"fc00::1", true},     {"fe80::1", true},     {"febf::1", true},
        {"fec0::1", false},       {"2001:db8::1", false},
    };
    for (const auto& [host, expect] : cases) {
        const auto a = RudpAddr::fromHost(host, 1);
        ASSERT_TRUE(a) << host;
        EXPECT_EQ(a->isPrivate(), expect) << host;
    }
}
