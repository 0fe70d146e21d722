#pragma once
// The capture tool's recording parts on X: the region grabber behind the tool's grabber seam, and
// the WebM encoder fed by that grabber's newest frame.
#include <memory>
#include <string>

#include "QXVell/feedback/FeedbackCapture.h"

namespace qxvell {

// A grabber on the X display `display` ("" = $DISPLAY).
std::shared_ptr<FeedbackCapture::Grabber> makeRegionGrabber(const std::string& display);
// Encodes the newest frame of `grabber` (one made by makeRegionGrabber) into `path`; none, with the
// reason, when the encoder or the file cannot be opened.
std::unique_ptr<FeedbackCapture::Encoder> startWebmEncoder(const std::string& path, int width, int height, int fps,
                                                           const std::shared_ptr<FeedbackCapture::Grabber>& grabber,
                                                           std::string* error);

}  // namespace qxvell
