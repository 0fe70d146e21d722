#pragma once
// The developer build of the desktop program on a test's private desktop, with its own data folder
// and its page script endpoint on a free loopback port: a test runs script in the program's own
// windows and reads the result, as ChromiumPage does in a browser. The program ends with this
// object.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "QXVellCore/foundation/JSON.h"
#include "support/DesktopSession.h"
#include "support/TempDir.h"

namespace qxvell::test {

class QXVellWindow {
public:
    // A whole answer of the endpoint.
    struct Answer {
        int status = 0;
        JSON::Value document;
    };

    // Runs before the program starts, on its data folder (to sign it in, say), and may add
    // "NAME=value" entries to its environment; false, with the reason in `error`, stops the start.
    using Prepare = std::function<bool(const std::filesystem::path& dataDirectory, std::vector<std::string>& environment,
                                       std::string& error)>;

    // A preparation that only adds the given "NAME=value" entries to the program's environment.
    static Prepare addingEnvironment(std::vector<std::string> entries);

    // Starts `program` and waits (at most `timeoutMs`) until its endpoint is announced; none when
    // it does not come up (the reason in `error`, when given).
    static std::unique_ptr<QXVellWindow> start(DesktopSession& session, const std::filesystem::path& program,
                                               int64_t timeoutMs = 60000, std::string* error = nullptr,
                                               const Prepare& prepare = nullptr);
    ~QXVellWindow();
    QXVellWindow(const QXVellWindow&) = delete;
    QXVellWindow& operator=(const QXVellWindow&) = delete;

    // Ends the program (SIGTERM) and starts it again on the same data folder and environment, as a
    // user starts it again; false (the reason in `error`, when given) when it does not come up.
    bool restart(int64_t timeoutMs = 60000, std::string* error = nullptr);

    int port() const { return port_; }
    pid_t pid() const { return program_ ? program_->pid() : -1; }
    const std::string& token() const { return token_; }
    const std::filesystem::path& dataDirectory() const { return data_.path(); }
    // What the program wrote to its standard output and error so far.
    std::string output() const;

    // Runs the script (the body of an async function) in the page of `window` (empty: the main
    // window) and returns the endpoint's answer; none when no whole answer came in time.
    std::optional<Answer> eval(const std::string& script, const std::string& window = "", int64_t timeoutMs = 30000);
    // Repeats `return Boolean(<expression>)` in the main page until it is true; false after the
    // time-out.
    bool waitFor(const std::string& expression, int64_t timeoutMs);

    // A request written in the given pieces (each its own write) to 127.0.0.1:`port`, and the
    // whole reply up to the endpoint's close; none when the connection failed or no end came in time.
    static std::optional<std::string> exchange(int port, const std::vector<std::string>& pieces, int64_t timeoutMs);
    // An answer's status and document; none for bytes that are no such answer.
    static std::optional<Answer> answerOf(const std::string& reply);
    // A whole request carrying the token, for `exchange`.
    std::string request(const std::string& script, const std::string& window = "") const;

private:
    QXVellWindow() = default;
    bool launch(int64_t timeoutMs, std::string& why);
    TempDir data_;
    std::filesystem::path programPath_;
    std::vector<std::string> environment_;
    std::unique_ptr<ChildProcess> program_;
    int port_ = 0;
    std::string token_;
};

}  // namespace qxvell::test
