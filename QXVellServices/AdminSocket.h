#pragma once
// The admin command channel of qxvell-services: a Unix socket, owner-only, that takes one JSON
// request line per connection and answers one JSON line. Only processes of the daemon's own
// user (or root) are served; the account API's port never carries admin commands.
#include <atomic>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/foundation/Thread.h"

namespace qxvell::services {

class AdminSocket {
public:
    static constexpr size_t kRequestMax = 65536;
    // The daemon's bound for reading a request, and again for writing its answer.
    static constexpr int kRequestMs = 5000;
    // How long a client waits for its answer: past the daemon's bounds and the command itself,
    // since its clock starts when it connects, before a busy daemon takes the connection.
    static constexpr int kAnswerMs = 30000;

    using Handler = std::function<JSON::Value(const JSON::Value& request)>;

    AdminSocket(std::filesystem::path path, Handler handler);
    ~AdminSocket();
    AdminSocket(const AdminSocket&) = delete;
    AdminSocket& operator=(const AdminSocket&) = delete;

    // False when the path is taken (by a running daemon or by something that is not a socket)
    // or cannot be bound. A socket left behind by a daemon that is gone is replaced.
    bool start(std::string& error);
    void stop();

    // The framing of both directions: one line. Ready when the bytes received so far hold a line
    // feed (`line` is the text before it), refused once they pass kRequestMax without one.
    enum class Frame { incomplete, refused, ready };
    static Frame frame(std::string_view received, std::string& line);
    // The request a line carries: a JSON object, or none.
    static std::optional<JSON::Value> request(std::string_view line);

    // One request to a running daemon; none when it cannot be reached or gives no answer in time.
    static std::optional<JSON::Value> call(const std::filesystem::path& path, const JSON::Value& request,
                                           int timeoutMs = kAnswerMs);

private:
    void acceptLoop();
    void serve(int fd);

    std::filesystem::path path_;
    Handler handler_;
    int fd_ = -1;
    std::atomic<bool> running_{false};
    NamedThread thread_;
};

}  // namespace qxvell::services
