#pragma once
// The widget that shows one native video surface: a drawing area under the page's transparent web
// view, which never takes input (the page above it does), hidden until its first picture. It
// paints the picture that is due on each tick of its frame clock, scaled to its size, inside the
// clip the page asked for. Made, placed and ended on the main thread; `present` from any thread.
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
    static constexpr size_t kPendingMax = 4;

    // Main thread.
    static std::shared_ptr<NativeVideoView> create();
    ~NativeVideoView() override;
    NativeVideoView(const NativeVideoView&) = delete;
    NativeVideoView& operator=(const NativeVideoView&) = delete;

    GtkWidget* widget() const { return widget_; }

    void present(std::shared_ptr<const BgraPicture> picture, double dueSeconds) override;
    void setHidden(bool hidden) override;
    void remove() override;

    // Main thread: the part of the view to show, in its own coordinates; none shows all of it, an
    // empty one nothing.
    void setClip(std::optional<Clip> clip);
    // Main thread: the picture painted last (tests read it back through the widget).
    std::shared_ptr<const BgraPicture> shown() const;

    struct State;

private:
    NativeVideoView() = default;
    GtkWidget* widget_ = nullptr;
    std::shared_ptr<State> state_;
};

}  // namespace qxvell
