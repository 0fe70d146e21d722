#pragma once
// A recording's temporary file on disk: made new (an old one of the name goes first), never through
// a link, readable by its owner only, removed when the object goes.
#include <memory>
#include <string>

#include "QXVell/feedback/FeedbackCapture.h"

namespace qxvell {

// "qxvell-feedback-<id>.webm" in `folder`.
std::string recordingFilePath(const std::string& folder, const std::string& id);
// None, with the reason, when the file cannot be made.
std::unique_ptr<FeedbackCapture::RecordingFile> createRecordingFile(const std::string& path, std::string* error);

}  // namespace qxvell
