#pragma once
// The red frame around a region being recorded: four thin undecorated windows kept above
// everything, one per side, so that the region itself stays free for the pointer. They take no
// input at all. GUI thread only.
#include <array>
#include <memory>

#include "QXVell/feedback/FeedbackCapture.h"

typedef struct _GtkWidget GtkWidget;

namespace qxvell {

class RegionBorder : public FeedbackCapture::Border {
public:
    static constexpr const char* kTitle = "QXVell 录屏边框";
    // The frame's outer edge is `frame` (root coordinates of the toolkit's pixels).
    static std::unique_ptr<RegionBorder> open(const FeedbackCapture::Rect& frame);
    ~RegionBorder() override;
    RegionBorder(const RegionBorder&) = delete;
    RegionBorder& operator=(const RegionBorder&) = delete;

    std::vector<unsigned long> windowIds() const override;

private:
    RegionBorder() = default;
    std::array<GtkWidget*, 4> sides_{};
};

}  // namespace qxvell
