#pragma once
// The host's native video sink: finds the surface of a (window, slot) and hands it the slot's
// video packets, its draw-mode notices and its statistics requests. One per host, shared by every
// window of that host; the windows' page bridges attach and detach their surfaces here.
//
// Attach and detach, for whoever owns surfaces (the page bridge of each web view; windows that
// close tear their bridge down, which detaches every surface it attached):
// - `attach` (window, slot, surface) registers the surface, replacing any entry of that key;
// - `detach` (window, slot, surface) removes the entry only when it holds that very surface, so a
//   window that reuses a name and slot is never unregistered by an older owner.
// The window name is the one the page gives its WebSocket ("" for the main window); packets are
// routed by the slot's owner in the host's WebSocket bridge.
//
// Threads: `submit`, `setState` and `stats` from the viewer's receiving threads; `attach`,
// `detach` and `install` on the main thread. The lock guards only the map and is never held while
// a surface is called.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "QXVellCore/viewer/NativeVideoSink.h"

namespace qxvell {

class NativeVideoSurface;
class VellHost;

class NativeVideoCoordinator : public NativeVideoSink {
public:
    // The host's coordinator: the one already installed as its WebSocket bridge's native video
    // sink, else a new one installed there.
    static std::shared_ptr<NativeVideoCoordinator> install(VellHost& host);

    bool submit(const std::string& window, int64_t slot, ByteView body) override;
    // Draw batches (120) and draw-mode video (128) put the surface into draw mode; other kinds
    // change nothing.
    void setState(const std::string& window, int64_t slot, uint8_t kind, ByteView body) override;
    std::optional<JSON::Value> stats(const std::string& window, int64_t slot) override;

    void attach(const std::string& window, int64_t slot, std::shared_ptr<NativeVideoSurface> surface);
    // True when the entry held that surface and is gone.
    bool detach(const std::string& window, int64_t slot, const NativeVideoSurface* surface);
    std::shared_ptr<NativeVideoSurface> find(const std::string& window, int64_t slot);

private:
    std::mutex lock_;
    std::map<std::pair<std::string, int64_t>, std::shared_ptr<NativeVideoSurface>> surfaces_;
};

}  // namespace qxvell
