#include "QXVellCore/diag/Diag.h"

#include "QXVellCore/host/VellHost.h"

namespace qxvell {

Diag::Diag(VellHost& host) : host_(host) { host_.journal().add("Diag.init"); }

void Diag::start() {
    host_.journal().add("Diag.start");
    generation.withLock([](int64_t& value) { ++value; });
}

bool Diag::isEnabled() { return false; }

}  // namespace qxvell
