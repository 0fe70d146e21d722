#include "QXVellCore/agent/VellMask.h"

#include "QXVellCore/host/VellHost.h"

namespace qxvell {

VellMask::VellMask(VellHost& host) : host_(host) { host_.journal().add("VellMask.init"); }

bool VellMask::supported() { return false; }

JSON::Value VellMask::setRects(const JSON::Value& a0, const std::string& a1) {
    host_.journal().add(journalEntry("VellMask.setRects", a0, a1));
    return unsupportedAnswer();
}

JSON::Value VellMask::status(const std::string& a0) {
    host_.journal().add(journalEntry("VellMask.status", a0));
    std::lock_guard<std::mutex> guard(lock);
    return JSON::Value::object({{"reported", reportedFlag}, {"supported", false}, {"rects", JSON::Value::array()},
                                {"scale", dpr}, {"visible", false}, {"covers", JSON::Value::array()},
                                {"window", nullptr}, {"screens", JSON::Value::array()}, {"screen", nullptr},
                                {"streams", JSON::Value::array()}});
}

}  // namespace qxvell
