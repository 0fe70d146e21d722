#pragma once
// The steps a person takes on the program's pages, the same whichever browser shows them (headless
// Chromium, or the program's own WebKitGTK window): find B in the device list and the scan, pair
// with its code, open its screen, read the picture and the page's state. A driver runs the script
// and types; what arrives at B is read from its fake agent platform. No test framework here.
#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "QXVellCore/foundation/Bytes.h"
#include "QXVellCore/foundation/JSON.h"
#include "support/PageDriver.h"

namespace qxvell::test {

class FakeAgentPlatform;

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

// Files to send: random bytes (700,000 in the first, 1,234 in the others), each file's SHA-256 in
// order; empty when one cannot be written.
std::vector<std::string> writeRandomFiles(const std::vector<std::filesystem::path>& files, unsigned seed);
// What is wrong with the copies under `folder` (any depth, found by name): empty when each file
// is there with its digest.
std::string copiesDiffer(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& files,
                         const std::vector<std::string>& digests);

}  // namespace ViewerPage

}  // namespace qxvell::test
