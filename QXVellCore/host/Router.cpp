#include "QXVellCore/host/Router.h"

#include "QXVellCore/foundation/SerialQueue.h"
#include "QXVellCore/host/VellHost.h"

namespace qxvell {

Router::Router(VellHost& host) : host_(host), queue_(std::make_unique<SerialQueue>("qxvell.bridge")) {
    host_.journal().add("Router.init");
}

Router::~Router() = default;

}  // namespace qxvell
