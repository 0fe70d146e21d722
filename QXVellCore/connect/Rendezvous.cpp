#include "QXVellCore/connect/Rendezvous.h"

#include "QXVellCore/host/VellHost.h"

namespace qxvell {

Rendezvous::Rendezvous(VellHost& host) : host_(host) { host_.journal().add("Rendezvous.init"); }

void Rendezvous::start() {
    host_.journal().add("Rendezvous.start");
    running = true;
}

void Rendezvous::stop() {
    host_.journal().add("Rendezvous.stop");
    running = false;
}

void Rendezvous::sendInfo() { host_.journal().add("Rendezvous.sendInfo"); }

bool Rendezvous::send(const JSON::Value& message) {
    host_.journal().add(journalEntry("Rendezvous.send", message));
    return false;
}

}  // namespace qxvell
