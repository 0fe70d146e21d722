#include "QXVellCore/connect/Account.h"
#include "QXVellCore/connect/EmailProbe.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "QXVellCore/connect/Access.h"
#include "QXVellCore/connect/ServiceLabels.h"
#include "QXVellCore/connect/Wake.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Hash.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/foundation/WorkerSet.h"
#include "QXVellCore/host/HostPlatform.h"
#include "QXVellCore/host/VellHost.h"

namespace qxvell {

namespace {

constexpr const char* kUnnamedDevice = "未命名设备";

std::string trimmedOf(const std::string& text, const char* blanks) {
    const size_t first = text.find_first_not_of(blanks);
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(blanks) - first + 1);
}

std::string lowered(std::string text) {
    for (char& c : text) c = char(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

#ifdef QXVELL_DEV
std::string env(const char* name) {
    const char* value = std::getenv(name);
    return value ? value : "";
}
#endif

std::string unavailable(int status) { return "服务暂时不可用（" + std::to_string(status) + "）"; }

// The journal keeps what the host asked of the service, never a secret that went with it.
JSON::Value redacted(const JSON::Value& body) {
    if (!body.isObject()) return body;
    JSON::Value copy = body;
    for (const char* key : {"password", "code", "device_token", "token"}) {
        if (copy.contains(key)) copy.set(key, "***");
    }
    return copy;
}

bool isLoopbackHost(const std::string& host) {
    if (host == "localhost" || host == "[::1]") return true;
    // 127.a.b.c, four decimal numbers 0..255.
    int parts = 0;
    size_t at = 0;
    while (at <= host.size()) {
        const size_t dot = host.find('.', at);
        const std::string part = host.substr(at, dot == std::string::npos ? std::string::npos : dot - at);
        if (part.empty() || part.size() > 3 || !std::all_of(part.begin(), part.end(), ::isdigit)) return false;
        const int value = std::stoi(part);
        if (value > 255 || (parts == 0 && value != 127)) return false;
        ++parts;
        if (dot == std::string::npos) break;
        at = dot + 1;
    }
    return parts == 4;
}

}  // namespace

Account::Account(VellHost& host) : host_(host) {
    host_.journal().add("Account.init");
    token = host_.settings()->loadAuth();
    // Fixed before any component starts: every peer sees this id.
    deviceId();
}

void Account::helloLoop(const std::stop_token& stop) {
    noteServiceBase();
    while (running.load() && !stop.stop_requested()) {
        // Without an address there is nobody to report to.
        if (signedIn() && !serviceBase().empty()) {
            int64_t last = 0;
            {
                std::lock_guard<std::mutex> guard(lock);
                last = helloAt;
            }
            const bool recent = last != 0 && Clock::ms() - last <= kHelloMaxAgeMs;
            if (!recent || !ticketFresh()) {
                const std::string error = hello();
                if (!error.empty()) {
                    Log::write("[账号] 报到没成：" + error);
                    if (!pauseUnlessAsked(stop, kFailPauseMs)) return;
                }
            }
        }
        if (running.load() && !signedIn()) startEmailProbe(false);
        if (!pauseUnlessAsked(stop, kTickMs)) return;
    }
}

bool Account::pauseUnlessAsked(const std::stop_token& stop, int64_t ms) {
    constexpr int64_t kStepMs = 100;
    for (int64_t waited = 0; waited < ms; waited += kStepMs) {
        if (helloSoon_.exchange(false)) return true;
        if (!WorkerSet::pause(stop, std::min(kStepMs, ms - waited))) return false;
    }
    return !stop.stop_requested();
}

bool Account::isAcceptableBase(const std::string& base) {
    if (base.starts_with("https://")) return base.size() > 8;
    if (!base.starts_with("http://")) return false;
    const std::string rest = base.substr(7);
    const std::string authority = rest.substr(0, rest.find_first_of("/?#"));
    if (authority.empty() || authority.find('@') != std::string::npos) return false;
    std::string host, port;
    if (authority[0] == '[') {
        const size_t close = authority.find(']');
        if (close == std::string::npos) return false;
        host = authority.substr(0, close + 1);
        port = authority.substr(close + 1);
    } else {
        const size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        port = colon == std::string::npos ? "" : authority.substr(colon);
    }
    if (!port.empty()) {
        if (port[0] != ':' || port.size() < 2 || port.size() > 6) return false;
        if (!std::all_of(port.begin() + 1, port.end(), ::isdigit)) return false;
    }
    return isLoopbackHost(lowered(host));
}

HttpReply Account::request(const std::string& method, const std::string& path, const JSON::Value& body) {
    host_.journal().add(journalEntry("Account.request", method, path, redacted(body)));
    std::optional<Bytes> bytes;
    if (method != "GET") {
        if (body.isNull()) {
            bytes = Data::bytes("{}");
        } else if (body.isString()) {
            const std::string text = JSON::toString(body, "");
            bytes = Data::bytes(text.empty() ? "{}" : text);
        } else {
            bytes = JSON::encode(body);
        }
    }
    const std::string base = serviceBase();
    keepTokenTo(base);
    // Without an address only LAN direct connections work; that was said once at start.
    if (base.empty()) return {};
    if (!isAcceptableBase(base)) {
        if (!refusedBaseLogged_.exchange(true)) {
            // The address itself is not logged: it may carry a user name and password.
            Log::write(std::string("[账号] ") + kRefusedBase + "，不发请求");
        }
        return {};
    }
    // The host's stop ends the call: it may run on a worker or the router queue while the host goes.
    HttpReply reply = Http::request(method, base + path, headers(), bytes, kRequestTimeoutSeconds,
                                    {.stop = host_.workers().token(),
                                     .maxBody = Http::kDefaultMaxBody,
                                     .extraCaFile = host_.settings()->string("apiCaFile", "")});
    noteTls(reply);
    if (reply.status == 401 && path.starts_with("/api/vell/") && !path.starts_with("/api/vell/login/")) {
        bool held = false;
        {
            std::lock_guard<std::mutex> guard(lock);
            held = !token.empty();
        }
        if (held) signOut(kCredentialInvalid);
    }
    return reply;
}

std::string Account::serviceBase() {
    if (!host_.config().apiBase.empty()) return host_.config().apiBase;
    return host_.settings()->string("apiBase", "");
}

void Account::keepTokenTo(const std::string& base) {
    auto& settings = *host_.settings();
    const std::string issuer = settings.string("tokenBase", "");
    if (!signedIn()) return;
    if (issuer.empty()) {
        // A sign-in from before addresses were recorded: it belongs to the address in use.
        if (!base.empty()) settings.set("tokenBase", base);
        return;
    }
    if (issuer == base) return;
    Log::write("[账号] 服务地址换了，原来的登录不发给新地址，请重新登录");
    signOut("");
}

void Account::noteTls(const HttpReply& reply) {
    std::string reason;
    {
        std::lock_guard<std::mutex> guard(noteLock_);
        // An answer ends the episode; the same failure again is not logged again.
        if (reply.tls == HttpTls::none) {
            if (reply.status != 0) tlsLogged_ = HttpTls::none;
            return;
        }
        if (reply.tls == tlsLogged_) return;
        tlsLogged_ = reply.tls;
        reason = Http::tlsReasonText(reply.tls);
    }
    Log::write("[账号] 连不上服务地址：" + reason);
}

void Account::noteServiceBase() {
    const bool empty = serviceBase().empty();
    {
        std::lock_guard<std::mutex> guard(noteLock_);
        if (!empty || noServiceLogged_) {
            noServiceLogged_ = noServiceLogged_ && empty;
            return;
        }
        noServiceLogged_ = true;
    }
    Log::write("[账号] 没有设置服务地址（设置项 apiBase）：不登录账号，只能在局域网里直连");
}

bool Account::applyServiceSettings(const JSON::Value& update, JSON::Value* refusals) {
    auto& settings = *host_.settings();
    bool changed = false;
    if (JSON::has(update, "apiCaFile")) {
        const std::string file = trimmedOf(JSON::string(update, "apiCaFile", ""), " \t\r\n");
        const bool usable = file.empty() || (file.size() <= 1024 && file.front() == '/' &&
                                             std::all_of(file.begin(), file.end(), [](char c) { return uint8_t(c) >= ' '; }));
        if (!usable && refusals) refusals->set("apiCaFile", kRefusedCaFile);
        if (usable && file != settings.string("apiCaFile", "")) {
            settings.set("apiCaFile", file);
            changed = true;
        }
    }
    if (JSON::has(update, "apiBase")) {
        std::string base = trimmedOf(JSON::string(update, "apiBase", ""), " \t\r\n");
        while (!base.empty() && base.back() == '/') base.pop_back();
        const bool written = base.size() <= 512 &&
                             std::all_of(base.begin(), base.end(), [](char c) { return uint8_t(c) > ' ' && c != 127; });
        const bool usable = base.empty() || (written && isAcceptableBase(base));
        if (!usable && refusals) refusals->set("apiBase", written ? kRefusedBase : kMalformedBase);
        if (usable && base != settings.string("apiBase", "")) {
            settings.set("apiBase", base);
            changed = true;
            // The old address's sign-in ends here; the new one starts signed out.
            if (signedIn()) Log::write("[账号] 服务地址换了，原来的登录作废，请重新登录");
            signOut("");
            {
                std::lock_guard<std::mutex> guard(lock);
                emailState = 0;
                emailProbeAt = 0;
                emailLast.clear();
            }
            refusedBaseLogged_ = false;
            {
                std::lock_guard<std::mutex> guard(noteLock_);
                tlsLogged_ = HttpTls::none;
            }
            noteServiceBase();
        }
    }
    return changed;
}

Http::Headers Account::headers() {
    Http::Headers list = {{"Content-Type", "application/json"},
                          {"X-Client-Type", "qxvell"},
                          {"X-Client-Version", host_.config().version}};
    const std::string value = authorization();
    if (!value.empty()) list["Authorization"] = value;
    return list;
}

std::string Account::authorization() {
    const std::string id = deviceId();  // takes the lock itself
    std::lock_guard<std::mutex> guard(lock);
    return token.empty() ? "" : "Vell " + id + "." + token;
}

JSON::Value Account::decode(const HttpReply& reply) {
    auto object = JSON::parseObject(reply.body);
    return object ? *object : JSON::Value::object();
}

bool Account::succeeded(const HttpReply& reply, const JSON::Value& answer) {
    return reply.status == 200 && JSON::bool_(answer, "success", false);
}

std::string Account::deviceId() {
    std::lock_guard<std::mutex> guard(lock);
    if (!deviceIdCache.empty()) return deviceIdCache;
    std::string id;
#ifdef QXVELL_DEV
    if (host_.config().dev && !deviceRenewed) {
        id = trimmedOf(lowered(env("QXVELL_DEVICE_ID")), " \t");
        // Only printable characters may reach a request header.
        if (!std::all_of(id.begin(), id.end(), [](char c) { return c > ' ' && c < 127; })) id.clear();
    }
#endif
    if (id.size() != 32) {
        // Lock order: account, then settings.
        id = Hash::sha256Hex(host_.platform()->machineId() + "|" + host_.settings()->installId()).substr(0, 32);
    }
    deviceIdCache = id;
    return id;
}

std::string Account::deviceName() {
    const std::string name = host_.settings()->string("deviceName", "");
    if (!name.empty()) return name;
    const std::string computer = host_.platform()->computerName();
    return computer.empty() ? kUnnamedDevice : computer;
}

bool Account::signedIn() {
    std::lock_guard<std::mutex> guard(lock);
    return !token.empty();
}

JSON::Value Account::status() {
    const std::string id = deviceId();
    const std::string name = deviceName();
    // Whether any services address is in force (a setting, or the build's own): the page offers
    // a sign-in only then.
    const bool serviceSet = !serviceBase().empty();
    std::lock_guard<std::mutex> guard(lock);
    return JSON::Value::object({{"loggedIn", !token.empty()},
                                {"serviceSet", serviceSet},
                                {"user", JSON::Value::object({{"id", userId}, {"nickname", nickname}})},
                                {"error", errorText},
                                {"ready", !ticketText.empty()},
                                {"deviceId", id},
                                {"deviceName", name}});
}

JSON::Value Account::listOf(const JSON::Value& devices) {
    JSON::Value list = JSON::Value::array();
    for (const auto& device : devices.elements()) {
        list.push(JSON::Value::object({{"id", JSON::string(device, "id", "")},
                                      {"name", JSON::string(device, "name", "")},
                                      {"os", JSON::string(device, "os", "")},
                                      {"version", JSON::string(device, "version", "")},
                                      {"lastSeen", JSON::string(device, "last_seen", "")},
                                      {"self", JSON::bool_(device, "self", false)}}));
    }
    return list;
}

std::string Account::fieldOf(const JSON::Value& devices, const std::string& id, const std::string& key) {
    for (const auto& device : devices.elements()) {
        if (JSON::string(device, "id", "") == id) return JSON::string(device, key, "");
    }
    return {};
}

JSON::Value Account::wakeOf(const JSON::Value& devices, const std::string& id) {
    for (const auto& device : devices.elements()) {
        if (JSON::string(device, "id", "") == id) return JSON::dict(device, "wake").value_or(JSON::Value::object());
    }
    return JSON::Value::object();
}

JSON::Value Account::deviceList() {
    std::lock_guard<std::mutex> guard(lock);
    return listOf(devices);
}

std::string Account::deviceField(const std::string& id, const std::string& key) {
    std::lock_guard<std::mutex> guard(lock);
    return fieldOf(devices, id, key);
}

JSON::Value Account::deviceWake(const std::string& id) {
    std::lock_guard<std::mutex> guard(lock);
    return wakeOf(devices, id);
}

Account::HelloFacts Account::readHello(const JSON::Value& answer) {
    const JSON::Value rv = JSON::dict(answer, "rendezvous").value_or(JSON::Value::object());
    const JSON::Value user = JSON::dict(answer, "user").value_or(JSON::Value::object());
    const JSON::Value plan = JSON::dict(answer, "plan").value_or(JSON::Value::object());
    HelloFacts facts;
    facts.userId = JSON::int_(user, "id", 0);
    facts.nickname = JSON::string(user, "nickname", "");
    if (JSON::has(answer, "devices")) {
        JSON::Value list = JSON::Value::array();
        for (const auto& device : JSON::array(answer, "devices").elements()) {
            if (device.isObject()) list.push(device);
        }
        facts.devices = list;
    }
    facts.hosts = JSON::strings(rv, "hosts");
    facts.ticket = JSON::string(rv, "ticket", "");
    facts.channelKeyHex = JSON::string(rv, "channel_key", "");
    // Clamped before it becomes milliseconds: no lifetime overflows, none is negative.
    facts.ticketTtlMs =
        std::clamp<int64_t>(JSON::int_(rv, "expires_in", kDefaultTicketSeconds), 0, kMaxTicketSeconds) * 1000;
    facts.relayRateKbps = JSON::int_(plan, "kbps", 0);
    for (const char* key : {"mbit", "kbps"}) {
        if (auto value = JSON::value(plan, key)) facts.plan.set(key, *value);
    }
    return facts;
}

std::string Account::hello() {
    host_.journal().add("Account.hello");
    if (!signedIn()) return kNotSignedIn;
    const JSON::Value body = JSON::Value::object({{"name", deviceName()},
                                                  {"os", host_.platform()->osVersionText()},
                                                  {"version", host_.config().version},
                                                  {"wake", host_.wake()->report()}});
    return applyHello(request("POST", "/api/vell/hello", body));
}

std::string Account::applyHello(const HttpReply& reply) {
    const JSON::Value answer = decode(reply);
    if (reply.status == 0) {
        std::lock_guard<std::mutex> guard(lock);
        errorText = kUnreachableHello;
        return errorText;
    }
    if (reply.status == 401) return kCredentialInvalid;
    if (!succeeded(reply, answer)) {
        std::string message = JSON::string(answer, "message", "");
        if (message.empty()) message = unavailable(reply.status);
        std::lock_guard<std::mutex> guard(lock);
        errorText = message;
        return message;
    }

    HelloFacts facts = readHello(answer);
    {
        std::lock_guard<std::mutex> guard(lock);
        userId = facts.userId;
        nickname = std::move(facts.nickname);
        if (facts.devices) devices = std::move(*facts.devices);
        hostsList = std::move(facts.hosts);
        ticketText = std::move(facts.ticket);
        channelKeyHex = std::move(facts.channelKeyHex);
        ticketTtlMs = facts.ticketTtlMs;
        ticketAt = helloAt = Clock::ms();
        relayRateKbps = facts.relayRateKbps;
        plan = std::move(facts.plan);
        errorText.clear();
        ++generation;
    }
    host_.emit("account", status());
    host_.emit("vell-devices", JSON::Value::object());
    // The service retired this host's access password (guessed at from many accounts): the
    // access upkeep takes a new one, and the page is told why.
    if (const auto access = JSON::dict(answer, "access")) {
        if (const std::string why = JSON::string(*access, "retired", ""); !why.empty() && host_.access()) {
            host_.access()->retired(why);
        }
    }
    return {};
}

bool Account::ticketFresh() {
    std::lock_guard<std::mutex> guard(lock);
    if (ticketText.empty()) return false;
    const int64_t margin = std::min(ticketTtlMs / 4, kTicketMarginMaxMs);
    return Clock::ms() - ticketAt < ticketTtlMs - margin;
}

void Account::expireTicket() {
    host_.journal().add("Account.expireTicket");
    std::lock_guard<std::mutex> guard(lock);
    helloAt = 0;
    ticketAt = Clock::ms() - ticketTtlMs;
    // A service that refused the ticket is there to give a new one: waiting out the loop's
    // tick, or the pause after a report-in that failed while it was away, only keeps the device
    // offline longer.
    helloSoon_ = true;
}

void Account::signOut(const std::string& error) {
    {
        std::lock_guard<std::mutex> guard(lock);
        token.clear();
        userId = 0;
        nickname.clear();
        devices = JSON::Value::array();
        ticketText.clear();
        channelKeyHex.clear();
        plan = JSON::Value::object();
        errorText = error;
        ++generation;
    }
    if (!host_.settings()->string("tokenBase", "").empty()) host_.settings()->set("tokenBase", "");
    host_.settings()->saveAuth("");
    host_.emit("account", status());
}

void Account::logout() {
    host_.journal().add("Account.logout");
    if (signedIn()) request("POST", "/api/vell/logout");
    signOut("");
}

void Account::resetIdentity() {
    host_.journal().add("Account.resetIdentity");
    host_.settings()->renewInstallId();
    {
        std::lock_guard<std::mutex> guard(lock);
        deviceRenewed = true;
        deviceIdCache.clear();
    }
    signOut("");
}

std::optional<Bytes> Account::guestSealKey() {
    std::string held;
    {
        std::lock_guard<std::mutex> guard(lock);
        held = token;
    }
    if (held.empty()) return std::nullopt;
    return Hash::hmacLabel(Hash::sha256(Data::view(held)), kGuestSealLabel);
}

JSON::Value Account::loginBody(const std::string& codeKey, const std::string& code) {
    return JSON::Value::object({{codeKey, code},
                                {"device_id", deviceId()},
                                {"name", deviceName()},
                                {"os", host_.platform()->osVersionText()},
                                {"version", host_.config().version}});
}

JSON::Value Account::loginStart() {
    host_.journal().add(journalEntry("Account.loginStart"));
    const HttpReply reply = request("GET", "/api/vell/login/start?device_id=" + Http::percentEncode(deviceId()));
    startEmailProbe(reply.status != 0);
    if (reply.status == 0) return JSON::Value::object({{"success", false}, {"message", unreachable(reply)}});
    return decode(reply);
}

JSON::Value Account::loginCheck(const std::string& session) {
    host_.journal().add(journalEntry("Account.loginCheck", session));
    const std::string query = "?session_token=" + Http::percentEncode(session) +
                              "&device_id=" + Http::percentEncode(deviceId()) +
                              "&name=" + Http::percentEncode(deviceName()) +
                              "&os=" + Http::percentEncode(host_.platform()->osVersionText()) +
                              "&version=" + Http::percentEncode(host_.config().version);
    const HttpReply reply = request("GET", "/api/vell/login/check" + query);
    if (reply.status == 0) return JSON::Value::object({{"success", true}, {"status", "pending"}});
    return finishLogin(decode(reply));
}

JSON::Value Account::loginApp(const std::string& code) {
    host_.journal().add(journalEntry("Account.loginApp", code));
    const HttpReply reply = request("POST", "/api/vell/login/app", loginBody("code", code));
    if (reply.status == 0) {
        return JSON::Value::object({{"success", false}, {"error", "network"}, {"message", unreachable(reply)}});
    }
    return finishLogin(decode(reply));
}

JSON::Value Account::sendEmailCode(const std::string& email) {
    host_.journal().add(journalEntry("Account.sendEmailCode", email));
    const HttpReply reply =
        request("POST", "/api/vell/login/email/code", JSON::Value::object({{"email", trimmedOf(email, " \t\r\n")}}));
    emailProbe(reply.status, reply.body, "发码");
    return normalizeEmailReply(reply.status, reply.body, reply.tls);
}

JSON::Value Account::loginEmail(const std::string& email, const std::string& code) {
    host_.journal().add(journalEntry("Account.loginEmail", email, code));
    JSON::Value body = loginBody("code", trimmedOf(code, " \t\r\n"));
    body.set("email", trimmedOf(email, " \t\r\n"));
    const HttpReply reply = request("POST", "/api/vell/login/email", body);
    return finishLogin(normalizeEmailReply(reply.status, reply.body, reply.tls));
}

std::string Account::unreachable(const HttpReply& reply) {
    const std::string reason = Http::tlsReasonText(reply.tls);
    return reason.empty() ? std::string(kUnreachableInteractive) : reason;
}

JSON::Value Account::normalizeEmailReply(int status, ByteView body, HttpTls tls) {
    if (status == 404) {
        return JSON::Value::object({{"success", false}, {"error", "unsupported"}, {"message", "服务器还不支持邮箱登录"}});
    }
    if (status == 0) {
        HttpReply none;
        none.tls = tls;
        return JSON::Value::object({{"success", false}, {"error", "network"}, {"message", unreachable(none)}});
    }
    const JSON::Value answer = JSON::parseObject(body).value_or(JSON::Value::object());
    if (JSON::has(answer, "success")) return answer;
    return JSON::Value::object({{"success", false}, {"error", "server"}, {"message", unavailable(status)}});
}

JSON::Value Account::finishLogin(const JSON::Value& answer) {
    const std::string issued = JSON::string(answer, "device_token", "");
    if (JSON::string(answer, "status", "") != "login_ready" || issued.empty()) return answer;
    {
        std::lock_guard<std::mutex> guard(lock);
        token = issued;
        errorText.clear();
    }
    host_.settings()->set("tokenBase", serviceBase());
    host_.settings()->saveAuth(issued);
    hello();
    return JSON::Value::object({{"success", true}, {"status", "login_ready"}, {"account", status()}});
}

std::optional<int64_t> Account::parseProbeOverride(const std::string& text) { return Data::parseDecimal(text); }

int64_t Account::emailProbeInterval(bool serverAnswered) {
#ifdef QXVELL_DEV
    if (host_.config().dev) {
        const auto value = parseProbeOverride(env("QXVELL_EMAIL_PROBE_MS"));
        if (value && *value >= kProbeOverrideMinMs) return *value;
    }
#endif
    std::lock_guard<std::mutex> guard(lock);
    if (emailState == -1) return kProbeUnsupportedMs;
    return serverAnswered ? kProbeAfterAnswerMs : kProbeEveryMs;
}

void Account::startEmailProbe(bool serverAnswered) {
    if (signedIn() || serviceBase().empty()) return;
    const int64_t interval = emailProbeInterval(serverAnswered);
    {
        std::lock_guard<std::mutex> guard(lock);
        if (emailState == 1 || emailProbing) return;
        if (emailProbeAt > 0 && Clock::ms() - emailProbeAt < interval) return;
        emailProbing = true;
    }
    if (!host_.workers().start("account-email", [this](std::stop_token) { runEmailProbe(); })) {
        // The host is stopping, or no thread now: the next pass of the loop tries again.
        std::lock_guard<std::mutex> guard(lock);
        emailProbing = false;
    }
}

void Account::runEmailProbe() {
    const HttpReply reply = request("POST", "/api/vell/login/email/code", JSON::Value(R"({"email":""})"));
    emailProbe(reply.status, reply.body, "探测");
    std::lock_guard<std::mutex> guard(lock);
    emailProbeAt = Clock::ms();
    emailProbing = false;
}

std::string EmailProbe::line(int64_t verdict, int status, const std::string& err, const std::string& context) {
    const std::string answer = "（" + context + "，HTTP " + std::to_string(status) + (err.empty() ? "" : " " + err) + "）";
    if (verdict == 1) return "[账号] 账号服务支持邮箱登录" + answer;
    if (verdict == -1) return "[账号] 账号服务不支持邮箱登录，它的版本较旧" + answer;
    return "[账号] 还不知道账号服务支不支持邮箱登录：连不上或回答不对，过一会儿再问" + answer;
}

void Account::emailProbe(int status, ByteView body, const std::string& context) {
    const JSON::Value answer = JSON::parseObject(body).value_or(JSON::Value::object());
    const std::string err = JSON::string(answer, "error", "");
    int64_t verdict = 0;
    if (status == 200 && JSON::has(answer, "success")) {
        verdict = JSON::bool_(answer, "success", false) || !err.empty() ? 1 : 0;
    } else if (status == 404) {
        verdict = -1;
    }
    const std::string key = std::to_string(verdict) + " " + std::to_string(status) + " " + err;
    bool logIt = false;
    bool before = false, after = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        before = emailState == 1;
        if (verdict != 0) emailState = verdict;
        after = emailState == 1;
        if (key != emailLast) {
            emailLast = key;
            logIt = true;
        }
    }
    if (logIt) Log::write(EmailProbe::line(verdict, status, err, context));
    if (before != after) host_.emit("caps", JSON::Value::object({{"emaillogin", after}}));
}

}  // namespace qxvell
