#include "QXVellCore/tools/Tools.h"

#include "QXVellCore/host/VellHost.h"

namespace qxvell {

Tools::Tools(VellHost& host) : host_(host) { host_.journal().add("Tools.init"); }

void Tools::start() {
    host_.journal().add("Tools.start");
    running = true;
}

void Tools::stop() {
    host_.journal().add("Tools.stop");
    running = false;
}

JSON::Value Tools::call(const std::string& deviceId, int, const std::string&, const JSON::Value&, int64_t) {
    if (deviceId.size() != 32) {
        return JSON::Value::object({{"success", false}, {"error", "bad_request"}, {"message", "设备号不对"}});
    }
    return unsupportedAnswer();
}

void Tools::handlePowerRoute(const std::string&, const std::string&, const std::string&, const Completion& completion) {
    completion(JSON::Value::object(
        {{"status", 200}, {"contentType", "application/json"}, {"body", JSON::text(unsupportedAnswer())}}));
}

JSON::Value Tools::handlePullRoute(const std::string&, const std::vector<std::string>&) { return unsupportedAnswer(); }

JSON::Value Tools::handleUploadRoute(const std::string&, const std::string&, const std::vector<std::string>&) {
    return unsupportedAnswer();
}

void Tools::openTerm(const std::string&, const std::string&, bool, const std::string&, const std::string&, int64_t,
                     int64_t, const Completion& completion) {
    completion(unsupportedAnswer());
}

JSON::Value Tools::handleTermInputRoute(const std::string&, const std::string&) { return unsupportedAnswer(); }
JSON::Value Tools::handleTermResizeRoute(const std::string&, int64_t, int64_t) { return unsupportedAnswer(); }
JSON::Value Tools::closeTerm(const std::string&) { return unsupportedAnswer(); }

}  // namespace qxvell
