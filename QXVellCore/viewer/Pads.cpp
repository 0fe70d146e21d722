#include "QXVellCore/viewer/Pads.h"

#include "QXVellCore/host/HostPlatform.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/host/VellHostJournal.h"

namespace qxvell {

Pads::Pads(VellHost& host) : source(host.platform()->padSource()), host_(host) { host_.journal().add("Pads.init"); }

void Pads::start() {
    host_.journal().add("Pads.start");
    running.set(true);
}

JSON::Value Pads::status() {
    return JSON::Value::object({{"supported", source != nullptr}, {"running", running.get()}, {"pads", JSON::Value::array()},
                                {"peer", ""}});
}

void Pads::handleFeedback(ByteView body) {
    host_.journal().add(journalEntry("Pads.handleFeedback", int64_t(body.size())));
}

}  // namespace qxvell
