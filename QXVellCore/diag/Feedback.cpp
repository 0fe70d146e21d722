#include "QXVellCore/diag/Feedback.h"

#include "QXVellCore/host/VellHost.h"

namespace qxvell {

Feedback::Feedback(VellHost& host) : host_(host) { host_.journal().add("Feedback.init"); }

JSON::Value Feedback::handleDiagRoute(const std::string&, const JSON::Value&, const std::string&) {
    const JSON::Value answer = JSON::Value::object({{"success", false}, {"error", "not_found"}, {"message", "没有这个接口"}});
    return JSON::Value::object({{"status", 404}, {"contentType", "application/json"}, {"body", JSON::text(answer)}});
}

JSON::Value Feedback::handleRoute(const std::string&, const std::string&, const JSON::Value&, const JSON::Value&) {
    return unsupportedAnswer();
}

}  // namespace qxvell
