#include "QXVellCore/foundation/Http.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utf8proc.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <vector>

#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/FileIO.h"

namespace qxvell {

JSON::Value HttpReply::json() const { return JSON::parseObject(body).value_or(JSON::Value::object()); }

std::string HttpReply::text() const { return Data::utf8Text(body); }

namespace Http {

namespace {

constexpr int kConnectionsPerHost = 4;
constexpr int64_t kIdleLimitMs = 20'000;
constexpr int64_t kTransferLimitMs = 30'000;
constexpr int64_t kGraceMs = 5'000;

// Easy handles per host (scheme, host and port). Each handle keeps at most one connection open
// for reuse, so a host never sees more connections from this process than it has handles.
struct HostHandles {
    std::vector<CURL*> idle;
    int count = 0;  // idle and in use
};

class Pool {
public:
    Pool() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        share_ = curl_share_init();
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Pool::lockShare);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Pool::unlockShare);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    }

    // An easy handle for `host`, waiting for one to come free until the deadline.
    CURL* take(const std::string& host, int64_t deadlineMs, const std::stop_token& stop) {
        std::unique_lock<std::mutex> lock(mu_);
        for (;;) {
            if (stop.stop_requested()) return nullptr;
            HostHandles& h = hosts_[host];
            if (!h.idle.empty()) {
                CURL* handle = h.idle.back();
                h.idle.pop_back();
                return handle;
            }
            if (h.count < kConnectionsPerHost) {
                CURL* handle = curl_easy_init();
                if (handle) ++h.count;
                return handle;
            }
            const int64_t left = deadlineMs - Clock::ms();
            if (left <= 0) return nullptr;
            // Wakes when a handle comes back, the stop token fires or the time is up.
            freed_.wait_for(lock, stop, std::chrono::milliseconds(left),
                            [&h] { return !h.idle.empty() || h.count < kConnectionsPerHost; });
        }
    }

    void give(const std::string& host, CURL* handle) {
        {
            std::lock_guard<std::mutex> lock(mu_);
            hosts_[host].idle.push_back(handle);
        }
        freed_.notify_all();
    }

    CURLSH* share() const { return share_; }

    std::string caFile() {
        std::lock_guard<std::mutex> lock(mu_);
        return caFile_;
    }
    void setCaFile(std::string path) {
        std::lock_guard<std::mutex> lock(mu_);
        caFile_ = std::move(path);
    }

private:
    static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<Pool*>(self)->shareLocks_[data].lock();
    }
    static void unlockShare(CURL*, curl_lock_data data, void* self) {
        static_cast<Pool*>(self)->shareLocks_[data].unlock();
    }

    std::mutex mu_;
    std::condition_variable_any freed_;
    std::map<std::string, HostHandles> hosts_;
    std::string caFile_;
    CURLSH* share_ = nullptr;
    std::mutex shareLocks_[CURL_LOCK_DATA_LAST];
};

// Made once, safely under concurrent first use, and never destroyed: a detached thread may still
// be inside a request while the process exits, and must not find the pool torn down under it.
Pool& pool() {
    static Pool* const instance = new Pool;
    return *instance;
}

// Connections are made close-on-exec from the start, like every socket of the program, so a
// child process never inherits one (curl's own sockets are not).
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* address) {
    return ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
}

struct UrlHandle {
    CURLU* h = curl_url();
    ~UrlHandle() { curl_url_cleanup(h); }
    std::optional<std::string> part(CURLUPart which, unsigned flags = 0) const {
        char* text = nullptr;
        if (curl_url_get(h, which, &text, flags) != CURLUE_OK || text == nullptr) return std::nullopt;
        std::string out = text;
        curl_free(text);
        return out;
    }
};

// The normalised URL and the key of its host's handles, or none when the text is not an
// absolute http or https URL (curl's parser refuses blanks and control characters).
std::optional<std::pair<std::string, std::string>> parseUrl(const std::string& text) {
    if (text.empty()) return std::nullopt;
    UrlHandle url;
    if (url.h == nullptr || curl_url_set(url.h, CURLUPART_URL, text.c_str(), 0) != CURLUE_OK) return std::nullopt;
    const auto scheme = url.part(CURLUPART_SCHEME);
    const auto host = url.part(CURLUPART_HOST);
    const auto port = url.part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    const auto full = url.part(CURLUPART_URL);
    if (!scheme || !host || !port || !full || host->empty() || (*scheme != "http" && *scheme != "https"))
        return std::nullopt;
    return std::pair(*full, *scheme + "://" + *host + ":" + *port);
}

// Where a reply body goes: into memory or to a file, up to a limit.
struct Sink {
    Bytes* memory = nullptr;
    int fd = -1;
    size_t limit = 0;  // 0: none
    size_t received = 0;
    bool tooLarge = false;
    bool writeFailed = false;
    const std::stop_token* stop = nullptr;
    bool cancelled = false;
};

// A count short of what curl handed over ends the transfer with a write error.
size_t collect(char* data, size_t size, size_t count, void* target) {
    Sink& sink = *static_cast<Sink*>(target);
    const size_t n = size * count;
    if (sink.limit > 0 && n > sink.limit - sink.received) {
        sink.tooLarge = true;
        return 0;
    }
    if (sink.memory != nullptr) {
        sink.memory->insert(sink.memory->end(), data, data + n);
    } else {
        size_t written = 0;
        while (written < n) {
            const ssize_t w = ::write(sink.fd, data + written, n - written);
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) {
                sink.writeFailed = true;
                return 0;
            }
            written += size_t(w);
        }
    }
    sink.received += n;
    return n;
}

// Called by curl several times a second while the transfer runs (about once a second when it
// is idle); a non-zero answer aborts it.
int checkStop(void* target, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    Sink& sink = *static_cast<Sink*>(target);
    if (sink.stop != nullptr && sink.stop->stop_requested()) sink.cancelled = true;
    return sink.cancelled ? 1 : 0;
}

struct HeaderList {
    curl_slist* list = nullptr;
    ~HeaderList() { curl_slist_free_all(list); }
    void add(const std::string& line) {
        if (curl_slist* next = curl_slist_append(list, line.c_str())) list = next;
    }
};

bool isHeaderSafe(const std::string& text) {
    return text.find_first_of("\r\n", 0) == std::string::npos && text.find('\0') == std::string::npos;
}

HttpReply failed(HttpFailure why) {
    HttpReply reply;
    reply.failure = why;
    return reply;
}

constexpr size_t kCaFileMax = 1024 * 1024;

// The extra authorities' PEM text, or none when the file is not one this user alone controls: a
// file somebody else may write would let them vouch for any server.
std::optional<std::string> readCaFile(const std::string& path) {
    const uid_t self = ::geteuid();
    const auto trusted = [self](const FileIO::FileFacts& file) {
        return (file.owner == self || file.owner == 0) && (file.mode & (S_IWGRP | S_IWOTH)) == 0;
    };
    auto text = FileIO::readRegularText(path, kCaFileMax, FileIO::Links::refuse, trusted);
    if (text && text->empty()) return std::nullopt;
    return text;
}

// Adds the call's authorities to the store curl built from the system's; none readable fails the
// handshake before anything is sent.
CURLcode addAuthorities(CURL*, void* sslContext, void* pemText) {
    const auto& pem = *static_cast<const std::string*>(pemText);
    X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(sslContext));
    BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    int added = 0;
    while (X509* cert = bio ? PEM_read_bio_X509(bio, nullptr, nullptr, nullptr) : nullptr) {
        if (X509_STORE_add_cert(store, cert) == 1) ++added;
        X509_free(cert);
    }
    BIO_free(bio);
    ERR_clear_error();
    return added > 0 ? CURLE_OK : CURLE_SSL_CACERT_BADFILE;
}

HttpTls tlsReason(CURLcode result, long verifyResult) {
    switch (result) {
    case CURLE_PEER_FAILED_VERIFICATION:
        if (verifyResult == X509_V_ERR_CERT_HAS_EXPIRED || verifyResult == X509_V_ERR_CERT_NOT_YET_VALID)
            return HttpTls::expired;
        // curl checks the name itself once the chain passed, and then marks the result with 1.
        if (verifyResult == X509_V_OK || verifyResult == X509_V_ERR_UNSPECIFIED || verifyResult == X509_V_ERR_HOSTNAME_MISMATCH ||
            verifyResult == X509_V_ERR_IP_ADDRESS_MISMATCH)
            return HttpTls::nameMismatch;
        return HttpTls::untrusted;
    case CURLE_SSL_CACERT_BADFILE:
        return HttpTls::caFile;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_SSL_ISSUER_ERROR:
    case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
    case CURLE_SSL_INVALIDCERTSTATUS:
        return HttpTls::handshake;
    default:
        return HttpTls::none;
    }
}

// One transfer; the body goes to `sink` (memory or file), the reply carries no body of its own.
HttpReply perform(const std::string& method, const std::string& urlText, const Headers& headers,
                  const std::optional<Bytes>& body, double timeoutSeconds, int64_t transferLimitMs, Sink& sink,
                  const CallOptions& options) {
    const std::stop_token& stop = options.stop;
    const auto url = parseUrl(urlText);
    if (!url) return failed(HttpFailure::network);
    if (stop.stop_requested()) return failed(HttpFailure::cancelled);
    std::optional<std::string> authorities;
    if (!options.extraCaFile.empty()) {
        authorities = readCaFile(options.extraCaFile);
        if (!authorities) {
            HttpReply reply = failed(HttpFailure::network);
            reply.tls = HttpTls::caFile;
            return reply;
        }
    }
    const int64_t timeoutMs = std::isfinite(timeoutSeconds) && timeoutSeconds > 0
                                  ? int64_t(std::min(timeoutSeconds, 1e7) * 1000)
                                  : 0;
    const int64_t deadline = Clock::ms() + timeoutMs + kGraceMs;

    Pool& p = pool();
    CURL* curl = p.take(url->second, deadline, stop);
    if (curl == nullptr) return failed(stop.stop_requested() ? HttpFailure::cancelled : HttpFailure::network);
    curl_easy_reset(curl);

    sink.stop = &stop;
    HeaderList lines;
    for (const auto& [name, value] : headers) {
        // A line break in a header would let the text write further headers or a second request.
        if (name.empty() || !isHeaderSafe(name) || !isHeaderSafe(value) || name.find(':') != std::string::npos)
            continue;
        lines.add(value.empty() ? name + ";" : name + ": " + value);
    }
    // curl would otherwise wait for "100 Continue" before sending larger bodies.
    if (std::none_of(headers.begin(), headers.end(), [](const auto& h) { return strcasecmp(h.first.c_str(), "Expect") == 0; }))
        lines.add("Expect:");

    const int64_t left = std::max<int64_t>(deadline - Clock::ms(), 1);
    const int64_t idleMs = std::clamp<int64_t>(std::min(timeoutMs, kIdleLimitMs), 1000, kIdleLimitMs);
    curl_easy_setopt(curl, CURLOPT_URL, url->first.c_str());
    curl_easy_setopt(curl, CURLOPT_SHARE, p.share());
    curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &openSocket);
    curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(curl, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(curl, CURLOPT_MAXREDIRS, 16L);
    curl_easy_setopt(curl, CURLOPT_MAXCONNECTS, 1L);
    curl_easy_setopt(curl, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(std::min(transferLimitMs, left)));
    curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT_MS, long(std::min(idleMs, left)));
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_LIMIT, 1L);
    curl_easy_setopt(curl, CURLOPT_LOW_SPEED_TIME, long((idleMs + 999) / 1000));
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &collect);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &checkStop);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &sink);
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, lines.list);
    const std::string caFile = p.caFile();
    if (!caFile.empty()) {
        curl_easy_setopt(curl, CURLOPT_CAINFO, caFile.c_str());
        curl_easy_setopt(curl, CURLOPT_CAPATH, nullptr);
    }
    if (authorities) {
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_FUNCTION, &addAuthorities);
        curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, &*authorities);
        // A store, connection or session made trusting these authorities serves this call alone:
        // a later call without them must verify afresh.
        curl_easy_setopt(curl, CURLOPT_CA_CACHE_TIMEOUT, 0L);
        curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
        curl_easy_setopt(curl, CURLOPT_SSL_SESSIONID_CACHE, 0L);
    }

    const bool sendBody = body.has_value() && method != "GET";
    if (method == "GET") {
        curl_easy_setopt(curl, CURLOPT_HTTPGET, 1L);
    } else if (method == "HEAD") {
        curl_easy_setopt(curl, CURLOPT_NOBODY, 1L);
    } else {
        if (sendBody || method == "POST") {
            static const uint8_t none = 0;
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(sendBody ? body->size() : 0));
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, sendBody && !body->empty() ? body->data() : &none);
        }
        if (method != "POST") curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method.c_str());
    }

    HttpReply reply;
    const CURLcode result = curl_easy_perform(curl);
    long status = 0;
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
    // A transfer that failed part-way is a failure, whatever status line came before: a cut
    // body must not pass for a whole one.
    if (result == CURLE_OK && status > 0 && !sink.tooLarge && !sink.writeFailed) {
        reply.status = int(status);
    } else {
        reply.failure = sink.cancelled ? HttpFailure::cancelled
                        : sink.tooLarge ? HttpFailure::tooLarge
                                        : HttpFailure::network;
        if (reply.failure == HttpFailure::network) {
            long verifyResult = X509_V_OK;
            curl_easy_getinfo(curl, CURLINFO_SSL_VERIFYRESULT, &verifyResult);
            reply.tls = tlsReason(result, verifyResult);
        }
    }
    // Nothing of this request may stay pointed at by the pooled handle.
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, nullptr);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_XFERINFODATA, nullptr);
    curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 1L);
    curl_easy_setopt(curl, CURLOPT_SSL_CTX_DATA, nullptr);
    p.give(url->second, curl);
    return reply;
}

bool isKeptAsIs(int32_t codepoint) {
    if (codepoint < 0x80)
        return (codepoint >= 'a' && codepoint <= 'z') || (codepoint >= 'A' && codepoint <= 'Z') ||
               (codepoint >= '0' && codepoint <= '9') || codepoint == '-' || codepoint == '.' || codepoint == '_' ||
               codepoint == '~';
    const utf8proc_category_t c = utf8proc_category(codepoint);
    return c >= UTF8PROC_CATEGORY_LU && c <= UTF8PROC_CATEGORY_NO;  // letters, marks, numbers
}

void appendEscaped(std::string& out, uint8_t byte) {
    static const char digits[] = "0123456789ABCDEF";
    out += '%';
    out += digits[byte >> 4];
    out += digits[byte & 15];
}

}  // namespace

HttpReply request(const std::string& method, const std::string& url, const Headers& headers,
                  const std::optional<Bytes>& body, double timeoutSeconds, const CallOptions& options) {
    Bytes received;
    Sink sink;
    sink.memory = &received;
    sink.limit = options.maxBody;
    HttpReply reply = perform(method, url, headers, body, timeoutSeconds, kTransferLimitMs, sink, options);
    if (reply.status != 0) reply.body = std::move(received);
    return reply;
}

std::string percentEncode(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
    size_t i = 0;
    while (i < text.size()) {
        utf8proc_int32_t codepoint = -1;
        const utf8proc_ssize_t n = utf8proc_iterate(p + i, utf8proc_ssize_t(text.size() - i), &codepoint);
        if (n <= 0) {
            // Not UTF-8: escape the byte rather than pass it (and what follows) into a URL raw.
            appendEscaped(out, p[i]);
            ++i;
            continue;
        }
        if (isKeptAsIs(codepoint)) {
            out.append(text.substr(i, size_t(n)));
        } else {
            for (utf8proc_ssize_t k = 0; k < n; ++k) appendEscaped(out, p[i + size_t(k)]);
        }
        i += size_t(n);
    }
    return out;
}

bool download(const std::string& url, const std::filesystem::path& destination, const Progress& progress,
              double timeoutSeconds, const CallOptions& options) {
    const int64_t limitMs = std::isfinite(timeoutSeconds) && timeoutSeconds > 0
                                ? int64_t(std::min(timeoutSeconds, 1e7) * 1000)
                                : 1;
    std::string temp = destination.string() + ".XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) return false;
    Sink sink;
    sink.fd = fd;
    sink.limit = options.maxBody;
    const HttpReply reply = perform("GET", url, {}, std::nullopt, timeoutSeconds, limitMs, sink, options);
    const bool ok = reply.status == 200 && ::fsync(fd) == 0;
    ::close(fd);
    std::error_code error;
    if (ok) std::filesystem::rename(temp, destination, error);
    if (!ok || error) {
        std::filesystem::remove(temp, error);
        return false;
    }
    if (progress) progress(int64_t(sink.received), int64_t(sink.received));
    return true;
}

std::string tlsReasonText(HttpTls tls) {
    switch (tls) {
    case HttpTls::none:
        return "";
    case HttpTls::untrusted:
        return "服务器的证书不受信任（不是系统或设置里的根证书签的）";
    case HttpTls::nameMismatch:
        return "服务器证书上的名字和服务地址对不上";
    case HttpTls::expired:
        return "服务器的证书过期了或还没生效";
    case HttpTls::caFile:
        return "设置里的根证书文件不能用（要是只有自己能改的 PEM 文件）";
    case HttpTls::handshake:
        return "和服务器的 TLS 握手失败";
    }
    return "";
}

#ifdef QXVELL_DEV
void setDevCaFile(const std::string& path) { pool().setCaFile(path); }
#endif

}  // namespace Http
}  // namespace qxvell
