#pragma once
// Developer builds only: a loopback HTTP endpoint through which a local tool (and the tests) runs a
// piece of page script in one of the program's web views and reads its result as JSON. Every
// request carries the token the endpoint writes to its data folder at start, so that neither
// another local user nor a web page reaching 127.0.0.1 can run script with the page's rights.
//
// The request reading and the checks are plain functions without GTK; the listener and the
// evaluation exist only in developer builds, and a release build's `start` returns none.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/foundation/Thread.h"

typedef struct _WebKitWebView WebKitWebView;

namespace qxvell {

class DevEval {
public:
    static constexpr const char* kPortVariable = "QXVELL_DEV_EVAL_PORT";
    static constexpr const char* kTokenFile = "dev-eval.token";
    static constexpr const char* kTokenHeader = "x-qxvell-token";
    static constexpr size_t kReadBytes = 1048576;
    // Everything a request may hold, header and body together.
    static constexpr size_t kMaxRequestBytes = 8 * 1048576;
    static constexpr int64_t kIdleMs = 10000;

    // A request whose header has ended.
    struct Request {
        size_t headerBytes = 0;  // through the blank line
        std::vector<std::string> lines;  // the request line first, empty lines dropped
        std::string window;              // after "win=" in the request line; empty for the main page
        int64_t contentLength = 0;
        bool complete = false;  // the whole body is here
        std::string script;     // the body, once complete
    };
    // None while the header has not ended.
    static std::optional<Request> parseRequest(ByteView buffer);

    // What to do with a connection's bytes so far.
    struct Verdict {
        enum Action { wait, run, refuse } action = wait;
        int status = 0;     // for a refusal: 400 or 403
        std::string error;  // for a refusal
    };
    static Verdict judge(size_t bufferBytes, const std::optional<Request>& request, std::string_view token, int port);

    // The port a variable's value names: an optional sign and decimal digits within 0-65535 ("-0"
    // is 0); none otherwise.
    static std::optional<int> portFrom(std::string_view value);

    // A whole HTTP reply carrying the document: 200 when its "ok" is true, else 500, unless a
    // status is given (a refusal).
    static std::string replyBytes(const JSON::Value& document, int status = 0);
    // The document for a script's outcome: its returned text, or the failure's description.
    static JSON::Value outcome(const std::optional<std::string>& returned, const std::string& failure);
    // The posted script as the body of an asynchronous function whose value comes back as JSON text.
    static std::string wrapScript(const std::string& script);

    // Developer builds with the variable holding a port: the endpoint, serving until it goes.
    // `mainView` answers requests that name no window; the token file goes to `dataDirectory`.
    static std::unique_ptr<DevEval> start(WebKitWebView* mainView, const std::filesystem::path& dataDirectory);

    // The pages other windows offer by name; main thread only, developer builds only. A page that
    // goes away is no longer found even while its entry stays.
    static void addPage(const std::string& name, WebKitWebView* view);
    static void removePage(const std::string& name);

    ~DevEval();
    DevEval(const DevEval&) = delete;
    DevEval& operator=(const DevEval&) = delete;

    int port() const { return port_; }

    struct Shared;

private:
    DevEval() = default;
    int port_ = 0;
    std::shared_ptr<Shared> shared_;
    NamedThread thread_;
};

}  // namespace qxvell
