#pragma once
// Maps 16-bit normalised pointer positions (0..65535 across a display on each axis) to points in
// the host's global display coordinates and back.
#include <utility>

namespace qxvell {

struct DisplayGeometry {
    double minX = 0;
    double minY = 0;
    double scale = 1;  // pixels per point; 0 or less counts as 1
    int pixelWidth = 0;
    int pixelHeight = 0;

    bool operator==(const DisplayGeometry&) const = default;

    // The global point of a normalised position; inputs are clamped to 0..65535.
    std::pair<double, double> point(int x, int y) const;
    // The normalised position of a global point, each axis clamped to 0..65535. A coordinate that
    // is not a number gives 0.
    std::pair<int, int> normalize(double x, double y) const;
    bool contains(double x, double y) const;
};

}  // namespace qxvell
