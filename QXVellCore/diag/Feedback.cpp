#include "QXVellCore/diag/Feedback.h"

#include "QXVellCore/host/Router.h"
#include "QXVellCore/host/VellHost.h"

namespace qxvell {

Feedback::Feedback(VellHost& host) : host_(host) { host_.journal().add("Feedback.init"); }

JSON::Value Feedback::handleDiagRoute(const std::string& a0, const JSON::Value& a1, const std::string& a2) {
    host_.journal().add(journalEntry("Feedback.handleDiagRoute", a0, a1, a2));
    return Router::errorReply(404, "not_found", "没有这个接口");
}

JSON::Value Feedback::handleRoute(const std::string& a0, const std::string& a1, const JSON::Value& a2, const JSON::Value& a3) {
    host_.journal().add(journalEntry("Feedback.handleRoute", a0, a1, a2, a3));
    return unsupportedAnswer();
}

}  // namespace qxvell
