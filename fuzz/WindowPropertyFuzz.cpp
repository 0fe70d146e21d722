// Other clients' window properties as any X server could hold them (stacking order, process id,
// type, state, opacity, geometry) through the mask's cover filter.
#include <map>
#include <vector>

#include "FuzzInput.h"
#include "QXVell/shell/platform/WindowCovers.h"

using namespace qxvell;

namespace {

std::vector<uint32_t> items(ByteView bytes) {
    std::vector<uint32_t> out;
    for (size_t i = 0; i + 4 <= bytes.size(); i += 4)
        out.push_back(uint32_t(bytes[i]) << 24 | uint32_t(bytes[i + 1]) << 16 | uint32_t(bytes[i + 2]) << 8 | bytes[i + 3]);
    return out;
}

int32_t signedAt(const std::vector<uint32_t>& v, size_t i) { return i < v.size() ? int32_t(v[i]) : 0; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Records records(data, size);
    const auto head = items(records.next().value_or(ByteView()));
    const uint32_t ours = head.empty() ? 1 : head[0];
    const uint32_t pid = head.size() > 1 && head[1] ? head[1] : 1;
    const double unit = head.size() > 2 ? 1 + head[2] % 3 : 1;
    const WindowCovers::Atoms atoms{5, 6};
    const auto stacking = items(records.next().value_or(ByteView()));
    // Then per window: its id and geometry, and its four properties.
    std::map<uint32_t, WindowCovers::Client> clients;
    while (auto record = records.next()) {
        const auto fields = items(*record);
        if (fields.empty()) continue;
        WindowCovers::Client c;
        c.viewable = signedAt(fields, 1) & 1;
        c.x = signedAt(fields, 2), c.y = signedAt(fields, 3);
        c.width = signedAt(fields, 4), c.height = signedAt(fields, 5);
        c.pid = items(records.next().value_or(ByteView()));
        c.types = items(records.next().value_or(ByteView()));
        c.states = items(records.next().value_or(ByteView()));
        c.opacity = items(records.next().value_or(ByteView()));
        clients[fields[0]] = std::move(c);
    }
    const auto front = WindowCovers::above(stacking, ours);
    if (front.size() >= stacking.size() && !stacking.empty()) __builtin_trap();
    const auto covers = WindowCovers::covers(
        front,
        [&](uint32_t id) -> std::optional<WindowCovers::Client> {
            auto it = clients.find(id);
            if (it == clients.end()) return std::nullopt;
            return it->second;
        },
        pid, atoms, unit);
    if (covers.size() > WindowCovers::kMaxCovers) __builtin_trap();
    for (const auto& r : covers) {
        if (!(r.w >= 1 && r.h >= 1)) __builtin_trap();
    }
    // Whatever the covers, the test of a bounded view ends and agrees with a full cover.
    const MaskRect view{0, 0, 640, 480};
    (void)WindowCovers::obscured(view, covers);
    auto all = covers;
    all.push_back({-1, -1, 642, 482});
    if (!WindowCovers::obscured(view, all)) __builtin_trap();
    return 0;
}
