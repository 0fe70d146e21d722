#include "QXVell/feedback/RegionGrabber.h"

namespace qxvell {

struct RegionGrabber::State {};

int RegionGrabber::outputSide(int requested) { return requested < 2 ? 2 : requested & ~1; }
RegionGrabber::RegionGrabber() : RegionGrabber(Hooks{}) {}
RegionGrabber::RegionGrabber(Hooks) : state_(std::make_shared<State>()) {}
RegionGrabber::~RegionGrabber() { stop(); }
std::string RegionGrabber::start(const std::string&, Rect, int, int, const std::vector<unsigned long>&, Rect) {
    return "开不了屏幕采集：还没有";
}
std::optional<Bytes> RegionGrabber::jpeg(int) { return std::nullopt; }
std::shared_ptr<const RegionGrabber::Frame> RegionGrabber::newest(uint64_t* seq) const {
    if (seq) *seq = 0;
    return nullptr;
}
std::string RegionGrabber::failure() const { return {}; }
void RegionGrabber::stop() {}
int64_t RegionGrabber::encodes() const { return 0; }

}  // namespace qxvell
