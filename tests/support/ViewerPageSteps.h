#pragma once
// The steps a person takes on the program's pages, the same whichever browser shows them (headless
// Chromium, or the program's own WebKitGTK window): find B in the device list and the scan, pair
// with its code, open its screen, read the picture and the page's state. A driver runs the script
// and types; what arrives at B is read from its fake agent platform. No test framework here.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/foundation/JSON.h"

namespace qxvell::test {

class FakeAgentPlatform;

// Runs script in one page of some browser.
class PageDriver {
public:
    virtual ~PageDriver() = default;
    // The value of an expression (a promise awaited); none on an exception or time-out, the reason
    // in error().
    virtual std::optional<JSON::Value> evaluate(const std::string& expression, int64_t timeoutMs = 30000) = 0;
    // Types the text into the focused field as a user would.
    virtual bool typeText(const std::string& text) = 0;
    virtual std::string error() = 0;
    // Repeats the expression until it is true; false after the time-out.
    bool waitFor(const std::string& expression, int64_t timeoutMs);
};

namespace ViewerPage {

// A text as a script literal.
std::string jsText(const std::string& text);
// The canvas shows, at a fraction of its size, a colour within a tolerance.
std::string canvasNear(double fx, double fy, std::array<uint8_t, 3> rgb, int tolerance);
// B's row in the scan and in the list of paired devices.
std::string scanRow(const std::string& lanId);
std::string guestRow(const std::string& lanId);

// Scans until B shows, types its code into its row (a wrong one first when asked, which must be
// answered there with the tries left) and pairs; false with the reason in `why`.
bool pairByCode(PageDriver& page, const std::string& lanId, const std::string& code, bool wrongCodeFirst,
                std::string& why);
// Clicks B's open button.
void open(PageDriver& page, const std::string& lanId);

struct Rect {
    double left = 0, top = 0, width = 0, height = 0;
};
// Turns control on (as the core confirms it) and answers where the picture is on the page.
std::optional<Rect> takeControl(PageDriver& page);

// The pattern's solid quarters are on the canvas (video: within a tolerance); on failure
// `lastCheck` tells what was seen.
bool showsPattern(PageDriver& page, int tolerance, int64_t timeoutMs, std::string* lastCheck = nullptr);
// Frames painted so far, as the page counts them.
int64_t painted(PageDriver& page);
// What the viewer shows of itself, for failure messages.
std::string state(PageDriver& page);

// B's injected input records of one kind, and the big-endian field at a byte offset of one.
std::vector<Bytes> injectedOfKind(FakeAgentPlatform& platform, uint8_t kind);
int32_t field(const Bytes& record, size_t at);
// Waits until B holds at least `count` records of the kind.
bool waitInjected(FakeAgentPlatform& platform, uint8_t kind, size_t count, int64_t timeoutMs);

}  // namespace ViewerPage

}  // namespace qxvell::test
