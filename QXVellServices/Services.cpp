#include "QXVellServices/Services.h"

namespace qxvell::services {

Services::Services(Options options)
    : options_(std::move(options)),
      account_(options_.account),
      http_([this](const ServiceRequest& request) { return account_.handle(request); }) {}

Services::~Services() { stop(); }

bool Services::start() {
    if (!account_.loaded()) return false;
    const bool https = !options_.certificateFile.empty() || !options_.keyFile.empty();
    if (https && !http_.useTls(options_.certificateFile, options_.keyFile)) return false;
    if (options_.everyAddress && !https) return false;
    return http_.start(options_.apiPort, !options_.everyAddress) > 0;
}

void Services::stop() { http_.stop(); }

std::string Services::apiBase() const {
    return std::string(http_.tls() ? "https" : "http") + "://127.0.0.1:" + std::to_string(http_.port());
}

}  // namespace qxvell::services
