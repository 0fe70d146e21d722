#include "QXVellServices/Services.h"

namespace qxvell::services {

namespace {

// A public account API makes a public rendezvous service too.
Services::Options completed(Services::Options options) {
    options.rendezvous.everyAddress = options.rendezvous.everyAddress || options.everyAddress;
    return options;
}

}  // namespace

Services::Services(Options options)
    : options_(completed(std::move(options))),
      account_(options_.account),
      http_([this](const ServiceRequest& request) { return account_.handle(request); }),
      rendezvous_(account_, options_.rendezvous) {}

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

std::string Services::apiBase() const {
    return std::string(http_.tls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(http_.port());
}

}  // namespace qxvell::services
