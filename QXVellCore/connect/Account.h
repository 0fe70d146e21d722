#pragma once
// Sign-in state and identity of this installation towards the maker's account web service: the
// device id and name every peer sees, the device token of the sign-in, the report-in ("hello")
// with the account's devices and the rendezvous ticket, the sign-in flows and the probe for
// e-mail sign-in. Every call to the web service goes through `request`.
//
// The "account" report-in loop and the "account-email" probe run as workers of the host, which
// ends and joins them before it goes; their web calls give up when the host's stop token fires.
#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/foundation/Http.h"
#include "QXVellCore/foundation/JSON.h"

namespace qxvell {

class VellHost;

class Account {
public:
    static constexpr double kRequestTimeoutSeconds = 20;
    static constexpr int64_t kTickMs = 2000;
    static constexpr int64_t kFailPauseMs = 15000;
    static constexpr int64_t kHelloMaxAgeMs = 21'599'999;
    static constexpr int64_t kDefaultTicketSeconds = 86400;
    // A larger "expires_in" is taken as this: ten years.
    static constexpr int64_t kMaxTicketSeconds = int64_t(10) * 365 * 86400;
    static constexpr int64_t kTicketMarginMaxMs = 600'000;
    static constexpr int64_t kProbeAfterAnswerMs = 15'000;
    static constexpr int64_t kProbeEveryMs = 180'000;
    static constexpr int64_t kProbeUnsupportedMs = 1'800'000;
    static constexpr int64_t kProbeOverrideMinMs = 200;

    static constexpr const char* kUnreachableInteractive = "连不上服务器，请检查网络";
    static constexpr const char* kUnreachableHello = "连不上服务器，稍后自动重试";
    static constexpr const char* kCredentialInvalid = "凭证已失效，请重新扫码";
    static constexpr const char* kNotSignedIn = "还没有登录";
    // Why a settings update's service address or authority file was not taken.
    static constexpr const char* kRefusedBase = "服务地址不是 https 也不是本机";
    static constexpr const char* kMalformedBase = "服务地址里不能有空格或控制字符，也不能太长";
    static constexpr const char* kRefusedCaFile = "证书文件要写完整路径（以 / 开头）";

    explicit Account(VellHost& host);
    Account(const Account&) = delete;
    Account& operator=(const Account&) = delete;

    // Body of the "account" worker: ends when `running` clears or the token fires.
    void helloLoop(const std::stop_token& stop);

    // The request frame: one synchronous call to the web service, 20 s at most. A null body sends
    // "{}", a string body its text ("{}" when empty), any other value its JSON; GET sends none.
    HttpReply request(const std::string& method, const std::string& path, const JSON::Value& body = JSON::Value());
    Http::Headers headers();
    // "Vell <device id>.<token>", or "" while signed out.
    std::string authorization();
    // An answer body as an object: the empty object when it is none.
    static JSON::Value decode(const HttpReply& reply);
    static bool succeeded(const HttpReply& reply, const JSON::Value& answer);

    std::string deviceId();
    std::string deviceName();
    JSON::Value status();
    JSON::Value deviceList();
    std::string deviceField(const std::string& id, const std::string& key);
    JSON::Value deviceWake(const std::string& id);
    // Reports in; "" on success, else the error text.
    std::string hello();
    // Takes in the service's answer to a report-in: what `hello` does after its request.
    std::string applyHello(const HttpReply& reply);

    // What a successful report-in answer says, read without touching any state.
    struct HelloFacts {
        int64_t userId = 0;
        std::string nickname;
        std::optional<JSON::Value> devices;  // none: the answer had none, keep the list
        std::vector<std::string> hosts;
        std::string ticket;
        std::string channelKeyHex;
        int64_t ticketTtlMs = 0;
        int64_t relayRateKbps = 0;
        JSON::Value plan = JSON::Value::object();
    };
    static HelloFacts readHello(const JSON::Value& answer);
    // The device list as the page gets it, one field, and one wake object, from a stored list.
    static JSON::Value listOf(const JSON::Value& devices);
    static std::string fieldOf(const JSON::Value& devices, const std::string& id, const std::string& key);
    static JSON::Value wakeOf(const JSON::Value& devices, const std::string& id);
    bool ticketFresh();
    void expireTicket();
    void signOut(const std::string& error);
    void logout();
    void resetIdentity();
    // The key that opens this host's guest seals; none while signed out.
    std::optional<Bytes> guestSealKey();
    bool signedIn();

    // Sign-in flows; each answers the object the page receives.
    JSON::Value loginStart();
    JSON::Value loginCheck(const std::string& session);
    JSON::Value loginApp(const std::string& code);
    JSON::Value sendEmailCode(const std::string& email);
    JSON::Value loginEmail(const std::string& email, const std::string& code);
    JSON::Value finishLogin(const JSON::Value& answer);
    static JSON::Value normalizeEmailReply(int status, ByteView body, HttpTls tls = HttpTls::none);
    // What a user is told when the service gave no answer: the certificate's fault by name when
    // the TLS check refused the server, else the plain network text.
    static std::string unreachable(const HttpReply& reply);

    // The probe for e-mail sign-in.
    void startEmailProbe(bool serverAnswered);
    int64_t emailProbeInterval(bool serverAnswered);
    void runEmailProbe();
    void emailProbe(int status, ByteView body, const std::string& context);
    // The developer override of the probe interval: a decimal integer with an optional sign.
    static std::optional<int64_t> parseProbeOverride(const std::string& text);
    // Whether the web service may be sent requests at this base: https, or plain http to a
    // loopback address only, so that the device token never crosses a network in the clear.
    static bool isAcceptableBase(const std::string& base);

    // The service address: the application's own (a developer build's override), else the
    // setting "apiBase"; "" when none is set, and then no request goes out.
    std::string serviceBase();
    // The settings "apiBase" and "apiCaFile" from an update, each when present and valid ("" clears
    // it). The address must be https, or http to a loopback address; the file an absolute path.
    // Changing the address drops the sign-in: a token goes to no server but the one that issued
    // it. Answers whether anything changed; a value not taken leaves its setting as it was and,
    // given `refusals` (an object), puts the reason there under its key.
    bool applyServiceSettings(const JSON::Value& update, JSON::Value* refusals = nullptr);
    // Logs, once per address, that only LAN direct connections are available when none is set.
    void noteServiceBase();

    std::atomic<bool> running{false};
    // Guards every field below.
    std::mutex lock;
    std::string deviceIdCache;
    std::string token;
    int64_t userId = 0;
    std::string nickname;
    JSON::Value devices = JSON::Value::array();
    std::vector<std::string> hostsList;
    std::string ticketText;
    std::string channelKeyHex;
    int64_t ticketAt = 0;
    int64_t ticketTtlMs = kDefaultTicketSeconds * 1000;
    int64_t helloAt = 0;
    std::string errorText;
    int64_t generation = 0;
    bool deviceRenewed = false;
    int64_t emailState = 0;
    int64_t emailProbeAt = 0;
    bool emailProbing = false;
    std::string emailLast;
    int64_t relayRateKbps = 0;
    // The service limits the account service reported that diagnostics show: "mbit" and "kbps"
    // when present.
    JSON::Value plan = JSON::Value::object();

private:
    JSON::Value loginBody(const std::string& codeKey, const std::string& code);

    // Signs out when the stored token was issued by another address than `base`.
    void keepTokenTo(const std::string& base);
    void noteTls(const HttpReply& reply);

    VellHost& host_;
    std::atomic<bool> refusedBaseLogged_{false};
    // Set by expireTicket: the report-in loop stops waiting and reports in at once.
    std::atomic<bool> helloSoon_{false};
    // Waits `ms` in short steps; false once the loop must end. Returns early when a report-in is
    // asked for.
    bool pauseUnlessAsked(const std::stop_token& stop, int64_t ms);
    std::mutex noteLock_;
    bool noServiceLogged_ = false;  // under noteLock_
    HttpTls tlsLogged_ = HttpTls::none;  // under noteLock_: the reason of this failure episode
};

}  // namespace qxvell
