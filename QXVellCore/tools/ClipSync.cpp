#include "QXVellCore/tools/ClipSync.h"

#include "QXVellCore/host/VellHost.h"

namespace qxvell {

ClipSync::ClipSync(VellHost& host) : host_(host) { host_.journal().add("ClipSync.init"); }

void ClipSync::start() {
    host_.journal().add("ClipSync.start");
    running = true;
}

void ClipSync::dropDeferred() { host_.journal().add("ClipSync.dropDeferred"); }

void ClipSync::dropDeferredForSession(ViewSession&) { host_.journal().add("ClipSync.dropDeferredForSession"); }

void ClipSync::dropDeferredForSession(AgentSession&) { host_.journal().add("ClipSync.dropDeferredForSession agent"); }

}  // namespace qxvell
