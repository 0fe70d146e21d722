#pragma once
// The services of QXVell in one object: the account web API on its own HTTP port. Tests start
// it in-process on a loopback port; qxvell-services runs it for a user who hosts their own.
#include <memory>
#include <string>

#include "QXVellServices/AccountService.h"
#include "QXVellServices/ServiceHttp.h"

namespace qxvell::services {

class Services {
public:
    struct Options {
        AccountService::Options account;
        int apiPort = 0;  // 0: any free port
        bool loopbackOnly = true;
    };

    explicit Services(Options options);
    ~Services();
    Services(const Services&) = delete;
    Services& operator=(const Services&) = delete;

    // False when the store cannot be read or the port cannot be had.
    bool start();
    void stop();

    int apiPort() const { return http_.port(); }
    // "http://127.0.0.1:<port>": what the program's apiBase is set to.
    std::string apiBase() const;
    AccountService& account() { return account_; }

private:
    Options options_;
    AccountService account_;
    ServiceHttp http_;
};

}  // namespace qxvell::services
