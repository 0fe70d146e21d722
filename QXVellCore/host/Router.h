#pragma once
// The local web API that the pages reach through the script bridge. Requests run one at a time on
// the queue "qxvell.bridge".
#include <memory>

namespace qxvell {

class VellHost;
class SerialQueue;

class Router {
public:
    explicit Router(VellHost& host);
    ~Router();
    Router(const Router&) = delete;
    Router& operator=(const Router&) = delete;

    SerialQueue& queue() { return *queue_; }

private:
    VellHost& host_;
    std::unique_ptr<SerialQueue> queue_;
};

}  // namespace qxvell
