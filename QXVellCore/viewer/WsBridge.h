#pragma once
// The pages' media and input channels over WebSockets of the loopback server. Each window's page
// holds one connection, keyed by the window's name ("" for the main window); a second map says
// which window shows each video slot. Lock order: the owners' lock before the connections' lock.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/foundation/Locked.h"
#include "QXVellCore/foundation/LogThrottle.h"

namespace qxvell {

class VellHost;
class WebSocketConn;
class NativeVideoSink;
class NativeAudioSink;

class WsBridge {
public:
    explicit WsBridge(VellHost& host);
    WsBridge(const WsBridge&) = delete;
    WsBridge& operator=(const WsBridge&) = delete;

    // The window a request target names: "" for the main window, none when the target is refused.
    static std::optional<std::string> windowFromPath(const std::string& target, const std::string& token);

    // The local server's WebSocket hook; runs on the connection's thread until its loop ends.
    void accept(const std::string& target, const std::string& origin, const std::shared_ptr<WebSocketConn>& conn);
    // One media message of the session in that video slot to the page that owns the slot; false
    // when no live page connection took it.
    bool forward(int64_t slot, uint8_t kind, ByteView body);
    // One message of a window's page, as its read loop hands it on.
    void dispatch(const std::string& name, ByteView message);
    void windowClosed(const std::string& name);
    void closeAll();

    JSON::Value forwardStats(int64_t slot);
    std::optional<JSON::Value> nativeStats(int64_t slot);
    JSON::Value windowStats();
    JSON::Value windowInfo(const std::string& name);
    // The window that shows the slot: its claimer while that window is live, else the main window.
    std::string effectiveOwner(int64_t slot);

    // The page origin connections must come from; "" accepts any. Set before the hook is installed.
    Locked<std::string> origin;
    // The access token the pages present, fixed for the bridge's life.
    const std::string token;
    // Set by the desktop application when native video is available.
    LockedShared<NativeVideoSink> nativeVideo;
    // Set by the desktop application when it plays sound itself.
    LockedShared<NativeAudioSink> nativeAudio;

private:
    struct Claim {
        std::optional<std::string> previous;
        std::string owner;
    };
    void readLoop(const std::string& name, const std::shared_ptr<WebSocketConn>& conn);
    bool isCurrent(const std::string& name, const std::shared_ptr<WebSocketConn>& conn);
    bool isLive(const std::string& name);
    std::shared_ptr<WebSocketConn> connOf(const std::string& name);
    // With ownersLock_ held.
    Claim claimSlot(int64_t slot, const std::string& name);

    VellHost& host_;
    // Refusals come in floods when a page retries; one line a second per kind.
    LogThrottle refusals_;
    std::mutex ownersLock_;
    std::map<int64_t, std::string> owners_;
    std::mutex connsLock_;
    std::map<std::string, std::shared_ptr<WebSocketConn>> conns_;
};

}  // namespace qxvell
