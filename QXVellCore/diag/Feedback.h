#pragma once
// The feedback chat, its local cache and the diagnostic bundles. Until they arrive every feedback
// route answers "unsupported".
#include <string>

#include "QXVellCore/foundation/JSON.h"

namespace qxvell {

class VellHost;

class Feedback {
public:
    explicit Feedback(VellHost& host);
    Feedback(const Feedback&) = delete;
    Feedback& operator=(const Feedback&) = delete;

    // A complete reply record {status, contentType, body}.
    JSON::Value handleDiagRoute(const std::string& path, const JSON::Value& body, const std::string& windowId);
    JSON::Value handleRoute(const std::string& method, const std::string& path, const JSON::Value& query,
                            const JSON::Value& body);

private:
    VellHost& host_;
};

}  // namespace qxvell
