#pragma once
// Sign-in state of this installation against the maker's account service. Until the account
// service arrives nobody is signed in and every sign-in route answers "unsupported".
#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "QXVellCore/foundation/Http.h"
#include "QXVellCore/foundation/JSON.h"

namespace qxvell {

class VellHost;

class Account {
public:
    static constexpr int64_t kHelloEveryMs = 2000;
    static constexpr double kRequestTimeoutSeconds = 20;

    explicit Account(VellHost& host);
    Account(const Account&) = delete;
    Account& operator=(const Account&) = delete;

    // Body of the "account" thread: reports in every 2 s while running and signed in.
    void helloLoop();

    JSON::Value status();
    JSON::Value loginStart();
    JSON::Value loginCheck(const std::string& session);
    JSON::Value loginApp(const std::string& code);
    JSON::Value sendEmailCode(const std::string& email);
    JSON::Value loginEmail(const std::string& email, const std::string& code);
    void logout();
    void resetIdentity();
    // An error text, "" on success.
    std::string hello();
    HttpReply request(const std::string& method, const std::string& path, const JSON::Value& body);
    std::string deviceId();
    std::string deviceName();
    JSON::Value deviceList();
    // The key's text of the first listed device with that id; "" when no device matches.
    std::string deviceField(const std::string& id, const std::string& key);
    void expireTicket();

    std::atomic<bool> running{false};
    // Guards token, emailState, devices, relayRateKbps and helloError.
    std::mutex lock;
    std::string token;
    int64_t emailState = 0;
    // The account's devices as the last hello stored them.
    JSON::Value devices = JSON::Value::array();
    // What hello answers until the account service reports in for real.
    std::string helloError;
    // The relay rate limit (kbit/s) the service applies to this device's relayed sessions; 0: none.
    int64_t relayRateKbps = 0;

private:
    VellHost& host_;
};

}  // namespace qxvell
