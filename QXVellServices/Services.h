#pragma once
// The services of QXVell in one object: the account web API on its own HTTP port, and the
// rendezvous service with its probe ports and relay. Tests start them in-process on loopback
// ports; qxvell-services runs them for a user who hosts their own.
#include <memory>
#include <string>

#include "QXVellServices/AccountService.h"
#include "QXVellServices/RendezvousService.h"
#include "QXVellServices/ServiceHttp.h"

namespace qxvell::services {

class Services {
public:
    struct Options {
        AccountService::Options account;
        int apiPort = 0;  // 0: any free port
        // https with this certificate chain and key (PEM files); both empty: plain http.
        std::string certificateFile;
        std::string keyFile;
        // Every address instead of 127.0.0.1: only with https, since device tokens cross it.
        bool everyAddress = false;
        // The rendezvous service; its address goes out with every report-in unless the account
        // options name their own.
        RendezvousService::Options rendezvous;
    };

    explicit Services(Options options);
    ~Services();
    Services(const Services&) = delete;
    Services& operator=(const Services&) = delete;

    // False when the store cannot be read, the certificate cannot be used, plain http is asked
    // for on every address, or the port cannot be had.
    bool start();
    void stop();

    int apiPort() const { return http_.port(); }
    // "http(s)://127.0.0.1:<port>": what the program's apiBase is set to on this machine.
    std::string apiBase() const;
    AccountService& account() { return account_; }
    // One admin command (what `qxvell-services admin` sends): {"cmd": "create-user", "nickname",
    // "email", "plan_kbps"}, {"cmd": "approve", "session" (the token or the QR text), "user"},
    // {"cmd": "devices"}, {"cmd": "kick", "device"}, {"cmd": "guesses"} (the pacing of wrong app
    // codes and access passwords: "app" and "access", each with "failures" in the last ten
    // minutes, "delay_ms" every try waits now, and "surging"). The answer has "success", and "error" when
    // it failed. No answer carries a secret.
    JSON::Value admin(const JSON::Value& request);
    RendezvousService& rendezvous() { return rendezvous_; }
    ServiceHttp& http() { return http_; }

private:
    Options options_;
    AccountService account_;
    ServiceHttp http_;
    RendezvousService rendezvous_;
};

}  // namespace qxvell::services
