#pragma once
// Remote tools over session links: terminals, files, applications, power. Until they arrive every
// request answers "unsupported".
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "QXVellCore/foundation/JSON.h"

namespace qxvell {

class VellHost;
class AgentSession;

class Tools {
public:
    using Completion = std::function<void(JSON::Value)>;

    explicit Tools(VellHost& host);
    Tools(const Tools&) = delete;
    Tools& operator=(const Tools&) = delete;

    void start();
    void stop();

    JSON::Value call(const std::string& deviceId, int kind, const std::string& capability, const JSON::Value& request,
                     int64_t timeoutMs);
    // Replies through the completion with a reply record {status, contentType, body}.
    void handlePowerRoute(const std::string& deviceId, const std::string& op, const std::string& action,
                          const Completion& completion);
    JSON::Value handlePullRoute(const std::string& deviceId, const std::vector<std::string>& paths);
    JSON::Value handleUploadRoute(const std::string& deviceId, const std::string& destination,
                                  const std::vector<std::string>& paths);
    void openTerm(const std::string& deviceId, const std::string& resumeId, bool flag, const std::string& shell,
                  const std::string& windowId, int64_t columns, int64_t rows, const Completion& completion);
    JSON::Value handleTermInputRoute(const std::string& termId, const std::string& data);
    JSON::Value handleTermResizeRoute(const std::string& termId, int64_t columns, int64_t rows);
    JSON::Value closeTerm(const std::string& termId);

    // A tool, file, terminal or tunnel message from a viewer of this host.
    void handleAgentMessage(AgentSession& session, uint8_t kind, const Bytes& body);
    // Closes the session's tunnels, terminals and received files.
    void agentSessionEnded(AgentSession& session);
    // Answers a controller's read of the local clipboard when it holds files: the reply (kind 68)
    // and the file offer (kind 67). Until file offers arrive, the reply says "nothing to paste".
    void agentOfferClipFiles(AgentSession& session, const std::vector<std::string>& files, const JSON::Value& reply,
                             int64_t revision);

    std::atomic<bool> running{false};

private:
    VellHost& host_;
};

}  // namespace qxvell
