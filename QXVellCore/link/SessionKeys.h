#pragma once
// The three 32-byte keys of one session, derived on both sides from the pre-shared secret, the
// P-256 agreement key and the session id (Link::deriveSessionKeys).
#include "QXVellCore/foundation/Bytes.h"

namespace qxvell {

struct SessionKeys {
    Bytes controllerToAgent;  // viewer's link send key, host's link receive key
    Bytes agentToController;  // host's link send key, viewer's link receive key
    Bytes peerToPeer;         // key of the session's punched reliable-UDP connection
};

}  // namespace qxvell
