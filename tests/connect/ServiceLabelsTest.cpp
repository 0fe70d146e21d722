// The labels shared with the services: fixed lengths, and no two alike, so that no key or mac made
// for one purpose is ever accepted for another.
#include <gtest/gtest.h>

#include <string_view>
#include <vector>

#include "QXVellCore/connect/ServiceLabels.h"
#include "QXVellCore/foundation/SettingsLabels.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/transport/RudpConnShared.h"

namespace qxvell {
namespace {

TEST(ServiceLabelsTest, LengthsAreFixedAndNoLabelRepeatsAnother) {
    EXPECT_EQ(kGuestSealLabel.size(), 20u);
    EXPECT_EQ(kRendezvousLabel.size(), 14u);
    EXPECT_EQ(kRelayMacPrefix.size(), 6u);
    EXPECT_EQ(lanlabels::kProtocolLabel.size(), 13u);
    EXPECT_EQ(lanlabels::kBaseLabel.size(), 15u);
    EXPECT_EQ(lanlabels::kWrapLabel.size(), 9u);
    EXPECT_EQ(lanlabels::kCredentialLabel.size(), 19u);
    EXPECT_EQ(lanlabels::kCredentialLabel.back(), '|');
    EXPECT_EQ(lanlabels::kControllerLabel.size(), 9u);
    EXPECT_EQ(lanlabels::kHostLabel.size(), 9u);
    EXPECT_EQ(lanlabels::kPairLabel.size(), 4u);
    EXPECT_EQ(lanlabels::kStoreLabel.size(), 19u);

    const std::vector<std::string_view> all = {
        kGuestSealLabel, kRendezvousLabel, kRelayMacPrefix, lanlabels::kProtocolLabel, lanlabels::kBaseLabel,
        lanlabels::kWrapLabel, lanlabels::kCredentialLabel, lanlabels::kControllerLabel, lanlabels::kHostLabel,
        lanlabels::kPairLabel, lanlabels::kStoreLabel, lanlabels::kTrustedTag, lanlabels::kKnownTag,
        // Landed before: the state files, the session link and the transport.
        kSealKeyLabel, kAuthDataLabel, Link::carrierLabel, Link::datagramLabel, Link::controllerToAgentLabel,
        Link::agentToControllerLabel, Link::peerToPeerLabel, std::string_view(rudpconn::kKeyLabel, 16)};
    for (size_t i = 0; i < all.size(); ++i) {
        for (size_t j = i + 1; j < all.size(); ++j) EXPECT_NE(all[i], all[j]) << i << " " << j;
    }
}

}  // namespace
}  // namespace qxvell
