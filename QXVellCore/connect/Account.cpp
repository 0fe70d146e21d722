#include "QXVellCore/connect/Account.h"

#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/foundation/WorkerSet.h"
#include "QXVellCore/host/HostPlatform.h"
#include "QXVellCore/host/VellHost.h"

namespace qxvell {

Account::Account(VellHost& host) : host_(host) { host_.journal().add("Account.init"); }

void Account::helloLoop() {
    int64_t waited = 0;
    while (running.load()) {
        if (waited >= kHelloEveryMs) {
            waited = 0;
            bool signedIn = false;
            {
                std::lock_guard<std::mutex> guard(lock);
                signedIn = !token.empty();
            }
            if (signedIn) hello();
        }
        sleepMs(100);
        waited += 100;
    }
}

JSON::Value Account::status() {
    return JSON::Value::object({{"loggedIn", false},
                                {"user", JSON::Value::object({{"id", ""}, {"nickname", ""}})},
                                {"error", ""},
                                {"ready", true},
                                {"deviceId", deviceId()},
                                {"deviceName", deviceName()}});
}

JSON::Value Account::loginStart() {
    host_.journal().add(journalEntry("Account.loginStart"));
    return unsupportedAnswer();
}
JSON::Value Account::loginCheck(const std::string& a0) {
    host_.journal().add(journalEntry("Account.loginCheck", a0));
    return unsupportedAnswer();
}
JSON::Value Account::loginApp(const std::string& a0) {
    host_.journal().add(journalEntry("Account.loginApp", a0));
    return unsupportedAnswer();
}
JSON::Value Account::sendEmailCode(const std::string& a0) {
    host_.journal().add(journalEntry("Account.sendEmailCode", a0));
    return unsupportedAnswer();
}
JSON::Value Account::loginEmail(const std::string& a0, const std::string& a1) {
    host_.journal().add(journalEntry("Account.loginEmail", a0, a1));
    return unsupportedAnswer();
}

void Account::logout() {
    host_.journal().add("Account.logout");
    std::lock_guard<std::mutex> guard(lock);
    token.clear();
}

void Account::resetIdentity() {
    host_.journal().add("Account.resetIdentity");
    host_.settings()->renewInstallId();
    std::lock_guard<std::mutex> guard(lock);
    token.clear();
}

std::string Account::hello() {
    host_.journal().add("Account.hello");
    std::lock_guard<std::mutex> guard(lock);
    return helloError;
}

HttpReply Account::request(const std::string& method, const std::string& path, const JSON::Value& body) {
    host_.journal().add(journalEntry("Account.request", method, path, body));
    // The host's stop ends the call: it may run on a worker or the router queue while the host goes.
    return Http::request(method, host_.config().apiBase + path, {{"Content-Type", "application/json"}},
                         JSON::encode(body), kRequestTimeoutSeconds, {.stop = host_.workers().token()});
}

std::string Account::deviceId() { return host_.settings()->installId(); }

std::string Account::deviceName() {
    const std::string name = host_.settings()->string("deviceName", "");
    return name.empty() ? host_.platform()->computerName() : name;
}

JSON::Value Account::deviceList() {
    std::lock_guard<std::mutex> guard(lock);
    return devices;
}

std::string Account::deviceField(const std::string& id, const std::string& key) {
    std::lock_guard<std::mutex> guard(lock);
    for (const auto& device : devices.elements()) {
        if (JSON::string(device, "id", "") == id) return JSON::string(device, key, "");
    }
    return "";
}

void Account::expireTicket() { host_.journal().add("Account.expireTicket"); }

}  // namespace qxvell
