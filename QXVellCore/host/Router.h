#pragma once
// The local web API that the pages reach through the script bridge. Every request is a record
// {method, path, query, body, windowId}; it runs on the serial queue "qxvell.bridge", passes the
// app-lock gate and is matched against one ordered route table. The answer is a reply record
// {status, contentType, body} handed to the completion exactly once.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/foundation/JSON.h"

namespace qxvell {

class VellHost;
class SerialQueue;
struct HttpReply;

// What decides the capability list, gathered from the configuration, the platforms and the services.
struct CapabilityInputs {
    bool supportsControl = false;
    bool maskSupported = false;
    bool supportsLocalMute = false;
    bool loginWindow = false;
    bool padSource = false;
    int64_t emailState = 0;
    bool screenWindows = false;
    bool portMap = false;
    bool diag = false;
    std::vector<std::string> platformTags;
    std::string platformName;
    bool canLockScreen = false;
    bool supportsKeepAwake = false;
    bool appLock = false;
    bool terminalWindows = false;
    // The developer switch "QXVELL_CAPS_OFF"; honoured only in developer builds.
    std::optional<std::string> capsOff;
};

std::vector<std::string> capabilityList(const CapabilityInputs& in);

class Router : public std::enable_shared_from_this<Router> {
public:
    using Completion = std::function<void(JSON::Value reply)>;

    explicit Router(VellHost& host);
    ~Router();
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    // Returns at once; the request runs on the queue. Dropped without a reply when the router is
    // gone or closed before it runs.
    void handle(JSON::Value request, Completion completion);
    // Takes no more requests and waits for the one running, if any; the host calls it before its
    // components go.
    void close();
    // Runs on the queue: the gate, then the first matching row of the table.
    void dispatch(const JSON::Value& request, const Completion& completion);

    // Reply records. A text value is the body unchanged, anything else its JSON text.
    static JSON::Value reply(int64_t status, const JSON::Value& value);
    static void replyOk(const JSON::Value& document, const Completion& completion);
    static JSON::Value ok();  // {success: true}
    static JSON::Value errorReply(int64_t status, const std::string& error, const std::string& message);
    // The answer when the thread a request needs could not be started (the process is at its limit).
    static JSON::Value noThreadReply();
    // A reply of the maker's web API passed on to the page; status 0 means no answer.
    static JSON::Value relayReply(int64_t status, ByteView bytes);
    static JSON::Value relayReply(const HttpReply& reply);

    // The documents that describe this installation to the UI.
    JSON::Value appState();
    JSON::Value capabilities();
    JSON::Value serviceStatus();
    JSON::Value idleUpdateInfo();

    // Starts the side effects of every setting that differs between two snapshots of the store.
    void applySettings(const JSON::Value& before, const JSON::Value& after);
    // The service address or its authority file changed: what the old sign-in held ends.
    void serviceSettingsChanged();
    // The account's devices for the UI, each with its online state, wake object and session.
    JSON::Value devices();
    JSON::Value deviceEntry(JSON::Value device, bool rendezvousOnline, const std::vector<std::string>& onlineIds,
                            const std::vector<JSON::Value>& sessionInfos);
    // The mobile client's download document; a successful fetch is kept for 10 minutes.
    JSON::Value androidInfo();
    static constexpr int64_t kAndroidCacheMs = 600000;
    // Milliseconds on the monotonic clock; tests set their own before the first request.
    void setClock(std::function<int64_t()> now) { now_ = std::move(now); }

    SerialQueue& queue() { return *queue_; }

private:
    struct Request {
        const JSON::Value& record;
        std::string method;
        std::string path;
        JSON::Value query;
        JSON::Value body;
        std::string windowId;
    };

    bool developerRows() const;
    // The rows after the terminal-window rules; false when no row took the request.
    void walkGeneralRows(const Request& r, const Completion& completion);

    // Routes the router answers itself.
    // Row 2: true when the request was answered; false lets it go on to the general rows.
    bool terminalWindowRules(const Request& r, const Completion& completion);
    void windowCommand(const Request& r, const Completion& completion);
    void openFolder(const Request& r, const Completion& completion);
    void pickFolder(const Request& r, const Completion& completion);
    void pickFiles(const Request& r, const Completion& completion);
    void accountLogout(const Request& r, const Completion& completion);
    void accountNewDevice(const Request& r, const Completion& completion);
    void accountRefresh(const Request& r, const Completion& completion);
    void devicesRoute(const Request& r, const Completion& completion);
    void androidRoute(const Request& r, const Completion& completion);
    void closeSessions(const Request& r, const Completion& completion);
    void control(const Request& r, const Completion& completion);
    void deviceRename(const Request& r, const Completion& completion);
    void deviceRemove(const Request& r, const Completion& completion);
    void remoteFiles(const Request& r, const Completion& completion);
    void remoteApps(const Request& r, const Completion& completion);
    void termOpen(const Request& r, const Completion& completion);
    void settingsUpdate(const Request& r, const Completion& completion);

    VellHost& host_;
    std::unique_ptr<SerialQueue> queue_;
    std::atomic<bool> closed_{false};
    std::optional<JSON::Value> androidCache_;
    int64_t androidAt_ = 0;
    std::function<int64_t()> now_;
};

}  // namespace qxvell
