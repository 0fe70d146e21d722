// Requests that reach the account service: the HTTP parser, then the routes (admin ones too)
// of a fresh in-memory service with one signed-in device. "TOKEN" in an Authorization header
// stands for that device's real token, so the signed-in routes are reached.
#include "QXVellServices/AccountService.h"
#include "QXVellServices/ServiceHttp.h"

using namespace qxvell;
using namespace qxvell::services;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ServiceRequest request;
    if (ServiceHttp::parse(ByteView(data, size), request) != ServiceHttp::Parse::ready) return 0;
    AccountService::Options options;
    options.admin = true;
    AccountService service(options);
    const int64_t user = service.createUser("fuzz", "fuzz@example.com");
    const std::string id = "0123456789abcdef0123456789abcdef";
    const std::string token = service.createDevice(user, id, "box");
    service.createDevice(service.createUser("other", ""), std::string(32, 'b'), "other");
    auto& auth = request.headers["authorization"];
    if (const size_t at = auth.find("TOKEN"); at != std::string::npos) auth.replace(at, 5, token);
    if (auth.empty()) request.headers.erase("authorization");
    (void)ServiceHttp::responseBytes(service.handle(request));
    // A second request on the same state: a refresh followed by a guest connect.
    const auto again = service.handle(request);
    (void)again;
    return 0;
}
