#include "QXVellCore/host/AppLock.h"

#include "QXVellCore/host/HostPlatform.h"
#include "QXVellCore/host/VellHost.h"

namespace qxvell {

AppLock::AppLock(VellHost& host) : host_(host), file_(host.platform()->dataDirectory() / "app-lock.json") {
    host_.journal().add("AppLock.init");
}

}  // namespace qxvell
