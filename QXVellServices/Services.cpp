#include "QXVellServices/Services.h"

namespace qxvell::services {

Services::Services(Options options)
    : options_(std::move(options)),
      account_(options_.account),
      http_([this](const ServiceRequest& request) { return account_.handle(request); }) {}

Services::~Services() { stop(); }

bool Services::start() {
    if (!account_.loaded()) return false;
    return http_.start(options_.apiPort, options_.loopbackOnly) > 0;
}

void Services::stop() { http_.stop(); }

std::string Services::apiBase() const { return "http://127.0.0.1:" + std::to_string(http_.port()); }

}  // namespace qxvell::services
