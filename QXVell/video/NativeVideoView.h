#pragma once
// The widget that shows one native video surface: a drawing area under the page's transparent web
// view, which never takes input (the page above it does), hidden until its first picture. Each
// picture is painted as soon as it is due (a wake at its due time, not the next frame clock tick
// after it), only the newest due picture is painted, and the surface hands over pictures at the
// widget's size, so painting is a copy inside the clip the page asked for. Made, placed and ended
// on the main thread; `present` and `paintedSize` from any thread.
#include <memory>
#include <optional>

#include "QXVell/video/NativeVideoSurface.h"

typedef struct _GtkWidget GtkWidget;

namespace qxvell {

class NativeVideoView : public VideoDisplay {
public:
    struct Clip {
        double x = 0, y = 0, width = 0, height = 0;
    };

    // Main thread.
    static std::shared_ptr<NativeVideoView> create();
    ~NativeVideoView() override;
    NativeVideoView(const NativeVideoView&) = delete;
    NativeVideoView& operator=(const NativeVideoView&) = delete;

    GtkWidget* widget() const { return widget_; }

    void present(std::shared_ptr<const BgraPicture> picture, double dueSeconds) override;
    std::pair<int, int> paintedSize() const override;
    JSON::Value figures() const override;
    void setHidden(bool hidden) override;
    void remove() override;

    // Main thread: the part of the view to show, in its own coordinates; none shows all of it, an
    // empty one nothing.
    void setClip(std::optional<Clip> clip);
    // Main thread: the picture painted last (tests read it back through the widget).
    std::shared_ptr<const BgraPicture> shown() const;
    // Pictures handed over that were never painted (a newer one was due first).
    int64_t skipped() const;
    // Main thread: a frame with a picture was sent and the X server has not yet said it drew it.
    bool waitingForServer() const;
    // Main thread: whether `widget` is a shown view that paints every pixel of itself (a picture,
    // no clip), so that what lies under it need not be painted.
    static bool paintsAllOf(GtkWidget* widget);

    struct State;

private:
    NativeVideoView() = default;
    GtkWidget* widget_ = nullptr;
    std::shared_ptr<State> state_;
};

}  // namespace qxvell
