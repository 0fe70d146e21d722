#pragma once
// The display mask: areas of the host's screens that viewers must not see. Until the mask service
// arrives it holds no rectangles and masks nothing.
#include <mutex>
#include <string>
#include <vector>

#include "QXVellCore/foundation/JSON.h"

namespace qxvell {

class VellHost;

class VellMask {
public:
    explicit VellMask(VellHost& host);
    VellMask(const VellMask&) = delete;
    VellMask& operator=(const VellMask&) = delete;

    bool supported();
    JSON::Value setRects(const JSON::Value& body, const std::string& window);
    JSON::Value status(const std::string& peer);

    std::mutex lock;
    double dpr = 1.0;
    std::vector<JSON::Value> items;
    std::vector<JSON::Value> others;
    bool reportedFlag = false;

private:
    VellHost& host_;
};

}  // namespace qxvell
