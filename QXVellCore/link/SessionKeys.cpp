#include "QXVellCore/link/SessionKeys.h"

#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Hash.h"
#include "QXVellCore/foundation/Hex.h"
#include "QXVellCore/link/Link.h"

namespace qxvell {

static_assert(Link::controllerToAgentLabel.size() == 3 && Link::agentToControllerLabel.size() == 3 &&
              Link::peerToPeerLabel.size() == 3);

std::optional<SessionKeys> Link::deriveSessionKeys(std::string_view preSharedHex, ByteView agreementKey,
                                                   std::string_view sessionIdHex) {
    const auto preShared = Hex::decode(preSharedHex);
    if (!preShared || preShared->size() != 32 || agreementKey.size() != 32) return std::nullopt;
    const auto sessionId = Hex::decode(sessionIdHex);
    if (!sessionId || sessionId->size() != 8) return std::nullopt;
    Bytes material = *preShared;
    Data::append(material, agreementKey);
    Data::append(material, *sessionId);
    const Bytes digest = Hash::sha256(material);
    if (digest.size() != 32) return std::nullopt;
    return SessionKeys{
        Hash::hmacLabel(digest, controllerToAgentLabel),
        Hash::hmacLabel(digest, agentToControllerLabel),
        Hash::hmacLabel(digest, peerToPeerLabel),
    };
}

Bytes Link::helloTag(std::string_view sessionIdHex) {
    Bytes hello = Data::bytes("QXV1");
    const auto idBytes = sessionIdHex.size() >= 8 ? Hex::decode(sessionIdHex.substr(0, 8)) : std::nullopt;
    if (idBytes) {
        Data::append(hello, *idBytes);
    } else {
        hello.resize(8, 0);
    }
    return hello;
}

}  // namespace qxvell
