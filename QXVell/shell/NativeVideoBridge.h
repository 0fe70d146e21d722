#pragma once
// A web view's native video: answers its page's "nativeVideo" messages by making, placing,
// clipping, hiding and removing the video surfaces of the page's window in the web view host's
// video layer (a GtkLayout under the transparent web view), and registers them with the host's
// coordinator, which feeds them the slots' packets. One per web view host; main thread only.
//
// For windows that show pages: `teardown` stops and unregisters every surface of the bridge (the
// web view host calls it when its page navigates, crashes or its window closes). Only entries
// that hold this bridge's own surfaces are removed from the coordinator.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "QXVell/shell/WebHost.h"
#include "QXVellCore/foundation/JSON.h"

typedef struct _GtkWidget GtkWidget;
typedef struct _cairo cairo_t;

namespace qxvell {

class NativeVideoCoordinator;
class NativeVideoSurface;
class NativeVideoView;
class VellHost;

class NativeVideoBridge : public WebHost::VideoBridge {
public:
    using OnReady = std::function<void(int64_t slot, bool ready)>;
    static constexpr double kMaxSide = 16384;

    struct Rect {
        double x = 0, y = 0, width = 0, height = 0;
        bool operator==(const Rect&) const = default;
    };
    // The rectangle on the pixel grid of a display with that scale: each value rounded to a whole
    // pixel (halves away from zero), the size at least one pixel; unchanged when scale ≤ 0.
    static Rect align(Rect rect, double scale);

    // `videoHost` is held weakly: once it is gone every message is answered as unsupported.
    static std::shared_ptr<NativeVideoBridge> create(const std::shared_ptr<VellHost>& host, GtkWidget* videoHost,
                                                     std::shared_ptr<NativeVideoCoordinator> coordinator,
                                                     OnReady onReady);
    ~NativeVideoBridge() override;
    NativeVideoBridge(const NativeVideoBridge&) = delete;
    NativeVideoBridge& operator=(const NativeVideoBridge&) = delete;

    // {"supported": true, "surfaces": [...]}, or none (unsupported) when the host or the video
    // layer is gone.
    std::optional<JSON::Value> handle(const JSON::Value& args) override;
    void teardown() override;

    // The video layer's backdrop in the page's theme, where no picture is drawn; the web view host
    // paints it on every draw of the layer.
    static void paintBackdrop(GtkWidget* videoHost, cairo_t* cr);

    const std::string& windowName() const { return windowName_; }
    std::shared_ptr<NativeVideoSurface> surface(int64_t slot) const;
    std::shared_ptr<NativeVideoView> view(int64_t slot) const;
    // How a key frame is asked for a slot (the viewer's request on the slot's live session); tests
    // count the requests by wrapping it.
    std::function<void(int64_t slot)> requestKeyFrame;

private:
    NativeVideoBridge(const std::shared_ptr<VellHost>& host, GtkWidget* videoHost,
                      std::shared_ptr<NativeVideoCoordinator> coordinator, OnReady onReady);
    struct Entry {
        std::shared_ptr<NativeVideoSurface> surface;
        std::shared_ptr<NativeVideoView> view;
        std::optional<Rect> frame;
    };
    std::shared_ptr<NativeVideoSurface> makeSurface(int64_t slot, GtkWidget* videoHost, Entry& entry);
    void place(Entry& entry, const Rect& rect, GtkWidget* videoHost);
    void applyClip(const JSON::Value& element, Entry& entry);
    void remove(int64_t slot, Entry& entry);

    const std::weak_ptr<VellHost> host_;
    void* videoHost_;  // a GWeakRef
    const std::shared_ptr<NativeVideoCoordinator> coordinator_;
    const OnReady onReady_;
    std::string windowName_;
    std::map<int64_t, Entry> surfaces_;
    std::optional<bool> isLightTheme_;
};

}  // namespace qxvell
