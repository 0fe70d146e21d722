#pragma once
// The developer self-test of the feedback capture: QXVELL_FEEDBACK_SELFTEST (developer builds only)
// starts a capture a few seconds after launch, optionally drives the pick page with synthetic
// pointer events, and writes the result into the data folder.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "QXVell/feedback/FeedbackCapture.h"

namespace qxvell::FeedbackSelfTest {

// The start waits this long after launch.
inline constexpr int64_t kDelayMs = 3000;

struct Settings {
    std::string mode = "shot";  // "shot" or "record"
    bool ui = false;            // drive the pick page by script
    double seconds = 3.0;       // a recording stops this long after it began
    bool operator==(const Settings&) const = default;
};

// "mode[-ui][:seconds]": pieces split at ':', empty pieces skipped; a first piece that begins with
// "record" records, one that ends with "-ui" drives the page; seconds default to 3.
Settings parse(const std::string& value);

// The page script that drags from (300, 200) to (900, 560) in the first pick page and presses
// its "done" button.
std::string driveScript();

// "feedback-selftest.webm" for a recording, else "feedback-selftest.png", in the data folder.
std::filesystem::path outputFile(const std::filesystem::path& dataDirectory, const std::string& mode);

struct Hooks {
    // The platform's capture start (false when no capture could start).
    std::function<bool(const std::string& mode, FeedbackCapture::Update update)> start;
    // Puts the drive script into the platform's capture tool.
    std::function<void(std::string script)> arm;
    // Asks the running capture to stop.
    std::function<void()> stop;
    // Runs the work on the GUI loop after the delay.
    std::function<void(int64_t ms, std::function<void()> work)> later;
    FeedbackCapture::Clock clock;
};

// One run: the capture, the log lines and the output file.
void run(const Settings& settings, const std::filesystem::path& dataDirectory, Hooks hooks);

}  // namespace qxvell::FeedbackSelfTest
