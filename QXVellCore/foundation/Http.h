#pragma once
// The program's only HTTP(S) client: one blocking call per request, on the calling worker thread.
// A call that brings no whole reply answers status 0 and an empty body, with the reason in
// `failure`: transport failures, invalid URLs and replies that do not come in time are "network";
// a body over the call's limit and a stop the caller asked for have their own. Every real HTTP
// status comes back with its body.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>

#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/foundation/JSON.h"

namespace qxvell {

// Why a request brought no reply.
enum class HttpFailure {
    none,
    network,   // no (whole) reply: transport failure, invalid URL, time-out
    tooLarge,  // the body was longer than the call's limit
    cancelled, // the caller's stop token fired
};

// Why a TLS connection was refused, when that was the network failure.
enum class HttpTls {
    none,
    untrusted,     // no trusted authority signed the server's certificate
    nameMismatch,  // the certificate is for another name
    expired,       // the certificate has expired or is not valid yet
    caFile,        // the extra authority file of the call cannot be used
    handshake,     // any other TLS failure
};

struct HttpReply {
    int status = 0;  // 0 when no HTTP response was received
    Bytes body;
    HttpFailure failure = HttpFailure::none;  // none exactly when status is not 0
    HttpTls tls = HttpTls::none;              // with failure "network": the TLS reason, if any

    // The body as a JSON object; an empty object for an empty body, invalid JSON or a non-object.
    JSON::Value json() const;
    // The body as UTF-8, invalid sequences replaced by U+FFFD.
    std::string text() const;
};

namespace Http {

using Headers = std::map<std::string, std::string>;
using Progress = std::function<void(int64_t received, int64_t total)>;

// A reply body held in memory is at most this long unless the call says otherwise.
constexpr size_t kDefaultMaxBody = 16 * 1024 * 1024;

struct CallOptions {
    // When it fires the call ends within a fraction of a second with failure "cancelled",
    // also while it waits for a pooled connection.
    std::stop_token stop;
    // A longer reply body ends the transfer with failure "tooLarge"; zero means no bound (a
    // download's default: its body goes to the file, not into memory).
    size_t maxBody = kDefaultMaxBody;
    // A PEM file of certificate authorities trusted for this call besides the system's. It is used
    // only when it is a regular file (not reached through a link) that is owned by this user or
    // root and that nobody else may write; else the call fails with tls "caFile". Such a call
    // keeps neither its connection nor its TLS session for later calls.
    std::string extraCaFile{};
};

// The text of a TLS reason for a log line; "" for none.
std::string tlsReasonText(HttpTls tls);

// Sends one request and waits for its reply, at most timeoutSeconds + 5 s. A body is not sent
// with "GET". Requests share one pool per process: at most 4 connections per host (further
// requests wait for one), no cookies or cache, proxies from the environment; a transfer idle for
// 20 s or longer than 30 s in total fails.
HttpReply request(const std::string& method, const std::string& url, const Headers& headers,
                  const std::optional<Bytes>& body, double timeoutSeconds, const CallOptions& options = {});

// Letters, marks and digits of any script and "-._~" stay; every other byte becomes %XX.
std::string percentEncode(std::string_view text);

// GET `url` and, on status 200, writes the body to `destination` through a temporary file that
// then replaces it; the body goes to the file as it arrives, never whole into memory. The
// time-out bounds the whole transfer. Any other status, or a failure part-way, writes nothing.
bool download(const std::string& url, const std::filesystem::path& destination, const Progress& progress = nullptr,
              double timeoutSeconds = 600, const CallOptions& options = {.stop = {}, .maxBody = 0});

#ifdef QXVELL_DEV
// Developer builds only: trust the certificates in this PEM file instead of the system's, so that
// tests can talk TLS to a stand-in server with its own authority. Empty restores the system's.
void setDevCaFile(const std::string& path);
#endif

}  // namespace Http
}  // namespace qxvell
