#pragma once
// The controlling side: view and file sessions to other devices. Until the viewer arrives it holds
// no sessions and no guests, and every request to open one answers "unsupported".
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/viewer/ViewSession.h"

namespace qxvell {

class VellHost;

class Viewer {
public:
    explicit Viewer(VellHost& host);
    Viewer(const Viewer&) = delete;
    Viewer& operator=(const Viewer&) = delete;

    void applyControlPeers(const std::vector<std::string>& peers);
    void releaseAllInput();
    // Called under lock.
    JSON::Value sessionInfo(const ViewSession& session);
    void publishSessions();
    void send(ViewSession& session, const Bytes& message, bool input);
    void clipboardBeforePaste(ViewSession& session, ByteView record);
    JSON::Value sessionList();
    JSON::Value guestList();
    void publishGuests();
    void closeAll();
    JSON::Value open(const std::string& deviceId, const JSON::Value& config);
    void close(const std::string& deviceId, int64_t aux, bool wholeDevice);
    JSON::Value selectDisplay(const std::string& deviceId, const JSON::Value& request);
    JSON::Value connectGuest(const std::string& code, const std::string& password);
    void forgetGuest(const std::string& deviceId);
    JSON::Value setAudio(const std::string& deviceId, bool on);
    JSON::Value takeover(const std::string& deviceId);
    JSON::Value setPad(const std::string& deviceId);
    JSON::Value videoDebug(const std::string& peer, int mode);
    void syncClipboardMode(ViewSession& session, bool flag);
    // Session ids of the live sessions that do not run over a LAN-direct link; none until the
    // viewer's rendezvous sessions arrive.
    std::vector<std::string> liveSids();
    // A live file-only session to the device, or none (the reason in lastError()); none until the
    // viewer's sessions arrive.
    std::shared_ptr<ViewSession> openFileSession(const std::string& deviceId);
    std::string lastError();

    // Guards sessions; held across calls into a session.
    std::recursive_mutex lock;
    std::vector<std::shared_ptr<ViewSession>> sessions;

private:
    VellHost& host_;
};

}  // namespace qxvell
