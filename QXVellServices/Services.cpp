#include "QXVellServices/Services.h"

#include <algorithm>
#include <map>

namespace qxvell::services {

namespace {

// A public account API makes a public rendezvous service too.
Services::Options completed(Services::Options options) {
    options.rendezvous.everyAddress = options.rendezvous.everyAddress || options.everyAddress;
    return options;
}

// A host whose access password was retired hears of it from its own control connection: it
// reports in at once and takes a new one.
AccountService::Options withHooks(AccountService::Options options, RendezvousService* rendezvous) {
    auto theirs = std::move(options.onAccessRetired);
    options.onAccessRetired = [rendezvous, theirs](const std::string& deviceId) {
        rendezvous->refresh(deviceId);
        if (theirs) theirs(deviceId);
    };
    return options;
}

}  // namespace

Services::Services(Options options)
    : options_(completed(std::move(options))),
      account_(withHooks(options_.account, &rendezvous_)),
      http_([this](const ServiceRequest& request) { return account_.handle(request); }),
      rendezvous_(account_, options_.rendezvous) {
    // A device taken off its account is signed out everywhere at once, its sessions with it.
    account_.setOnDeviceRemoved([this](const std::string& id) { rendezvous_.drop(id, "removed"); });
}

Services::~Services() { stop(); }

bool Services::start() {
    if (!account_.loaded()) return false;
    const bool https = !options_.certificateFile.empty() || !options_.keyFile.empty();
    if (https && !http_.useTls(options_.certificateFile, options_.keyFile)) return false;
    if (options_.everyAddress && !https) return false;
    if (http_.start(options_.apiPort, !options_.everyAddress) <= 0) return false;
    if (!rendezvous_.start()) {
        http_.stop();
        return false;
    }
    if (options_.account.rendezvousHosts.empty()) {
        account_.setRendezvousHosts({options_.rendezvous.host + ":" + std::to_string(rendezvous_.port())});
    }
    return true;
}

void Services::stop() {
    http_.stop();
    rendezvous_.stop();
}

JSON::Value Services::admin(const JSON::Value& request) {
    using Obj = JSON::Value;
    const std::string cmd = JSON::string(request, "cmd", "");
    const auto failed = [](const std::string& error) { return Obj::object({{"success", false}, {"error", error}}); };
    if (cmd == "create-user") {
        const int64_t plan = JSON::int_(request, "plan_kbps", 0);
        if (plan < 0) return failed("bad_plan");
        const int64_t id = account_.createUser(JSON::string(request, "nickname", ""), JSON::string(request, "email", ""), plan);
        return Obj::object({{"success", true}, {"id", id}});
    }
    if (cmd == "approve") {
        std::string session = JSON::string(request, "session", "");
        // The text of the QR code works as well as the token inside it.
        if (const size_t at = session.rfind("?s="); at != std::string::npos) session = session.substr(at + 3);
        if (!account_.approveLogin(session, JSON::int_(request, "user", 0))) return failed("no_such_sign_in_or_user");
        return Obj::object({{"success", true}});
    }
    if (cmd == "devices") {
        Obj list = Obj::array();
        std::map<int64_t, std::vector<std::string>> online;
        for (auto device : account_.deviceList().elements()) {
            const int64_t user = JSON::int_(device, "user", 0);
            if (!online.contains(user)) online[user] = rendezvous_.online(user);
            const auto& ids = online[user];
            device.set("online", std::find(ids.begin(), ids.end(), JSON::string(device, "id", "")) != ids.end());
            list.push(device);
        }
        return Obj::object({{"success", true}, {"devices", list}});
    }
    if (cmd == "kick") {
        const std::string device = JSON::string(request, "device", "");
        // Signed out first, so that the device cannot simply come back with its old ticket.
        if (!account_.signOut(device)) return failed("no_such_device");
        const bool wasOnline = rendezvous_.drop(device, "admin");
        return Obj::object({{"success", true}, {"was_online", wasOnline}});
    }
    if (cmd == "guesses") {
        Obj status = account_.guessStatus();
        status.set("success", true);
        return status;
    }
    return failed("unknown_command");
}

std::string Services::apiBase() const {
    return std::string(http_.tls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(http_.port());
}

}  // namespace qxvell::services
