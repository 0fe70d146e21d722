#pragma once
// The small HTTP/1.1 server on 127.0.0.1 from which the web views load the UI: static files from
// the built-in UI folder and the UI pack cache (paths under "/ui/"), and WebSocket upgrades handed
// to a hook. It never answers the local web API ("/api..." gets 404 "{}"), has no TLS, no
// authentication of its own and no request bodies.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/foundation/Thread.h"

namespace qxvell {

class TcpListener;
class TcpSocket;
class WebSocketConn;
class WebSocketBudget;

class LocalServer : public std::enable_shared_from_this<LocalServer> {
public:
    // (request target with its query, Origin header or "", the connection). Runs on the
    // connection's thread and may keep it as long as it needs.
    using WebSocketHook =
        std::function<void(const std::string& target, const std::string& origin, std::shared_ptr<WebSocketConn> conn)>;

    static constexpr size_t kHeadLimit = 16383;  // a buffer past this is refused before the next read
    static constexpr size_t kReadChunk = 4096;
    // A connection that has not sent a complete head this long after it began waiting for one
    // (at its start, or after its previous answer) is closed, however slowly its bytes trickle in.
    static constexpr int64_t kIdleMs = 10000;
    // Connection threads beyond this many: the connection that has waited longest for a complete
    // head is closed to make room; when every one is busy (answering, or a WebSocket), the newest.
    static constexpr size_t kMaxConnections = 128;
    // What the unfinished WebSocket messages of all connections together may hold.
    static constexpr size_t kWebSocketHeldMax = 64 * 1048576;
    static constexpr int64_t kRetryMs = 200;
    // How long stop waits for the connection threads once their sockets are shut.
    static constexpr int64_t kStopWaitMs = 5000;

    struct RequestHead {
        std::string requestLine;
        std::map<std::string, std::string> headers;  // names lower-cased, values trimmed
        std::set<std::string> repeated;               // names that came more than once
        Bytes remaining;                              // bytes after the blank line
    };

    struct Response {
        int status = 200;
        std::string reason;
        std::string contentType;
        std::string cacheControl;
        Bytes body;
    };

    static std::shared_ptr<LocalServer> create(std::filesystem::path root);
    ~LocalServer();

    void setRoot(std::filesystem::path root);
    void setPackRoot(std::optional<std::filesystem::path> packRoot);
    void setOnWebSocket(WebSocketHook hook);

    // Tighter limits for tests; called before start.
    void setLimits(size_t maxConnections, int64_t headDeadlineMs);
    void setWebSocketHeldMax(size_t bytes);
    // Bytes held by unfinished WebSocket messages right now, and connections closed to make room.
    size_t webSocketHeld() const;
    uint64_t displacedConnections();
    // Connections with a thread that are neither ended nor closed to make room.
    size_t openConnections();

    // Binds 127.0.0.1:port, retrying every 200 ms for up to waitMs, then takes a system-chosen
    // port; returns the bound port, or 0 when nothing could be opened. Started once. `onPortBusy`
    // runs once, on the caller's thread, when the first attempt failed and the wait begins.
    int start(int port, int64_t waitMs, const std::function<void()>& onPortBusy = {});
    // Stops accepting, shuts every open connection (WebSocket ones too) and waits up to kStopWaitMs
    // for their threads to end. A thread still busy then is joined when the server goes away.
    void stop();
    int port() const { return port_.load(); }
    bool isRunning() const { return running_.load(); }

    // The head in `buffer` when its blank line has arrived; none otherwise.
    static std::optional<RequestHead> parseHead(ByteView buffer);
    static std::string mimeType(const std::string& path);
    // A Host header naming this server itself: 127.0.0.1, localhost or [::1] with its port. Any
    // other name may be a page that had its own name resolved to the loopback address.
    static bool isOwnHost(const std::string& host, int port);
    // The answer to a request with this method and target (upgrades aside).
    Response route(const std::string& method, const std::string& target) const;
    // Status line, exactly four headers, and the body unless it is for HEAD.
    static Bytes responseBytes(const Response& response, bool includeBody);

private:
    explicit LocalServer(std::filesystem::path root);
    static void acceptLoop(std::weak_ptr<LocalServer> weak, std::shared_ptr<TcpListener> listener);
    void startConnection(const std::shared_ptr<TcpSocket>& socket);
    void connectionEnded(uint64_t id);
    // Shuts every connection's socket and joins the threads that end within waitMs.
    void endConnections(int64_t waitMs);
    // Moves the threads of ended connections out of the table, to be joined outside connLock_.
    void takeEndedLocked(std::vector<NamedThread>& ended);
    void serveConnection(const std::shared_ptr<TcpSocket>& socket);
    // Reads one head; `carry` holds bytes that arrived after the previous head.
    std::optional<RequestHead> readRequestHead(TcpSocket& socket, Bytes& carry);
    void upgrade(const std::shared_ptr<TcpSocket>& socket, const std::string& target, const RequestHead& head);

    std::shared_ptr<TcpListener> listener_;
    std::atomic<int> port_{0};
    std::atomic<bool> running_{false};
    bool started_ = false;
    mutable std::mutex rootLock_;
    std::filesystem::path root_;
    std::optional<std::filesystem::path> packRoot_;
    std::mutex hookLock_;
    WebSocketHook onWebSocket_;

    std::mutex acceptLock_;  // guards acceptThread_
    NamedThread acceptThread_;
    // One thread per connection, each joined by stop or by the destructor: none outlives the server.
    struct Connection {
        std::shared_ptr<TcpSocket> socket;  // dropped when the connection ends
        NamedThread thread;
        bool ended = false;
        bool displaced = false;
        int64_t waitingSince = 0;  // Clock::ms when it began waiting for a head; 0 while busy
    };
    // Marks the calling connection as waiting for a head (since now) or busy.
    void setWaiting(bool waiting);
    std::mutex connLock_;  // guards connections_ and nextConnection_
    std::condition_variable connectionEnded_;
    std::map<uint64_t, Connection> connections_;
    uint64_t nextConnection_ = 0;
    size_t maxConnections_ = kMaxConnections;
    int64_t headDeadlineMs_ = kIdleMs;
    uint64_t displaced_ = 0;
    std::shared_ptr<WebSocketBudget> budget_;
    // One log line per episode of refused connections, each reset once a connection is served.
    bool loggedFull_ = false;
    bool loggedNoThread_ = false;
};

}  // namespace qxvell
