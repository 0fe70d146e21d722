// A request line on the admin socket of qxvell-services, through the commands of an in-memory
// service that was never started (no ports). Every answer says whether it worked.
#include <cstdlib>
#include <string>

#include "QXVellServices/Services.h"

using namespace qxvell;
using namespace qxvell::services;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const auto request = JSON::parseObjectText(std::string_view(reinterpret_cast<const char*>(data), size));
    if (!request) return 0;
    static Services* services = [] {
        auto* made = new Services(Services::Options());  // lives for the whole run
        const int64_t user = made->account().createUser("fuzz", "fuzz@example.com");
        made->account().createDevice(user, "0123456789abcdef0123456789abcdef", "box");
        return made;
    }();
    const JSON::Value answer = services->admin(*request);
    if (!answer.isObject() || !JSON::has(answer, "success")) std::abort();
    if (!JSON::bool_(answer, "success", false) && JSON::string(answer, "error", "").empty()) std::abort();
    return 0;
}
