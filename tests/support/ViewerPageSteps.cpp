#include "support/ViewerPageSteps.h"

#include <random>

#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/FileIO.h"
#include "QXVellCore/foundation/Hash.h"
#include "QXVellCore/foundation/Thread.h"
#include "support/FakeAgentPlatform.h"
#include "support/PatternScreenStream.h"

namespace qxvell::test {

namespace ViewerPage {

std::string jsText(const std::string& text) { return JSON::text(JSON::Value(text)); }

std::string canvasNear(double fx, double fy, std::array<uint8_t, 3> rgb, int tolerance) {
    const auto t = std::to_string(tolerance);
    return "(() => { const c = document.querySelector('#screen'); if (!c || c.width < 2) return false;"
           " const d = c.getContext('2d').getImageData(Math.floor(c.width * " + std::to_string(fx) + "), Math.floor(c.height * " +
           std::to_string(fy) + "), 1, 1).data; return Math.abs(d[0]-" + std::to_string(rgb[0]) + ")<=" + t +
           " && Math.abs(d[1]-" + std::to_string(rgb[1]) + ")<=" + t + " && Math.abs(d[2]-" + std::to_string(rgb[2]) + ")<=" + t +
           "; })()";
}

std::string scanRow(const std::string& lanId) {
    return "document.querySelector('#scan-devices [data-id=" + jsText(lanId) + "]')";
}

std::string guestRow(const std::string& lanId) {
    return "document.querySelector('#guest-devices [data-id=" + jsText(lanId) + "]')";
}

bool pairByCode(PageDriver& page, const std::string& lanId, const std::string& code, bool wrongCodeFirst,
                std::string& why) {
    const std::string row = scanRow(lanId);
    for (int attempt = 0; attempt < 5; ++attempt) {
        page.evaluate("document.querySelector('#scan').click(), true");
        if (page.waitFor(row, 8000)) break;
    }
    if (!page.waitFor(row, 1000)) return why = "B never appeared in the scan", false;
    const std::string note = row + ".querySelector('.pair-note')";
    auto typeAndPair = [&](const std::string& text) {
        page.evaluate(row + ".querySelector('.pair-code').value = '', " + row + ".querySelector('.pair-code').focus(), true");
        page.typeText(text);
        page.evaluate(row + ".querySelector('.pair').click(), true");
    };
    if (wrongCodeFirst) {
        typeAndPair(code == "22222222" ? "33333333" : "22222222");
        // The host's reason, however loaded the machine: the handshake's waits cover the derivations.
        if (!page.waitFor(note + ".dataset.outcome === 'failed'", 120000) ||
            !page.waitFor(note + ".textContent === '连接码不对（还能试 4 次）'", 1000)) {
            const auto shown = page.evaluate(note + ".textContent");
            return why = "a wrong code showed " + (shown ? JSON::text(*shown) : page.error()), false;
        }
    }
    typeAndPair(code);
    if (!page.waitFor(note + ".textContent === '已配对'", 120000)) {
        const auto shown = page.evaluate(note + ".textContent");
        return why = "pairing failed: " + (shown ? JSON::text(*shown) : page.error()), false;
    }
    const std::string button = guestRow(lanId) + ".querySelector('button.open')";
    if (!page.waitFor(guestRow(lanId) + " && !" + button + ".disabled", 10000)) return why = "no row for B", false;
    return true;
}

void open(PageDriver& page, const std::string& lanId) {
    page.evaluate(guestRow(lanId) + ".querySelector('button.open').click(), true");
}

std::optional<Rect> takeControl(PageDriver& page) {
    page.evaluate("document.querySelector('#control').click(), true");
    if (!page.waitFor("document.querySelector('#control').dataset.on === '1'", 10000)) return std::nullopt;
    const auto rect = page.evaluate(
        "(() => { const r = document.querySelector('#screen').getBoundingClientRect();"
        " return {left: r.left, top: r.top, width: r.width, height: r.height}; })()");
    if (!rect) return std::nullopt;
    return Rect{JSON::double_(*rect, "left", 0), JSON::double_(*rect, "top", 0), JSON::double_(*rect, "width", 0),
                JSON::double_(*rect, "height", 0)};
}

bool showsPattern(PageDriver& page, int tolerance, int64_t timeoutMs, std::string* lastCheck) {
    const int w = 1000, h = 1000;
    auto at = [&](double fx, double fy) {
        return canvasNear(fx, fy, PatternScreenStream::pixel(w, h, 0, int(fx * w), int(fy * h)), tolerance);
    };
    const std::string check = at(0.25, 0.375) + " && " + at(0.75, 0.3125) + " && " + at(0.25, 0.75);
    if (page.waitFor(check, timeoutMs)) return true;
    if (lastCheck) {
        const auto last = page.evaluate(check);
        *lastCheck = check + " -> " + (last ? JSON::text(*last) : page.error());
    }
    return false;
}

int64_t painted(PageDriver& page) {
    auto v = page.evaluate("Number(document.querySelector('#view-stats').dataset.painted || 0)");
    return v ? int64_t(JSON::toDouble(*v, 0)) : int64_t(0);
}

std::string state(PageDriver& page) {
    const auto v = page.evaluate(
        "JSON.stringify({state: document.querySelector('#view-state').textContent,"
        " stats: document.querySelector('#view-stats').textContent, hidden: document.querySelector('#viewer').hidden,"
        " size: [document.querySelector('#screen').width, document.querySelector('#screen').height],"
        " decoder: typeof VideoDecoder, pixels: [[0.25, 0.375], [0.75, 0.3125], [0.25, 0.75]].map(([x, y]) => {"
        " const c = document.querySelector('#screen'); return [...c.getContext('2d').getImageData(Math.floor(c.width * x),"
        " Math.floor(c.height * y), 1, 1).data]; })})");
    return v ? JSON::toString(*v, "") : page.error();
}

std::vector<Bytes> injectedOfKind(FakeAgentPlatform& platform, uint8_t kind) {
    std::vector<Bytes> out;
    for (const auto& r : platform.injected()) {
        if (r.size() == 12 && r[0] == kind) out.push_back(r);
    }
    return out;
}

int32_t field(const Bytes& r, size_t at) {
    return int32_t(uint32_t(r[at]) << 24 | uint32_t(r[at + 1]) << 16 | uint32_t(r[at + 2]) << 8 | r[at + 3]);
}

bool waitInjected(FakeAgentPlatform& platform, uint8_t kind, size_t count, int64_t timeoutMs) {
    const int64_t due = Clock::ms() + timeoutMs;
    while (injectedOfKind(platform, kind).size() < count) {
        if (Clock::ms() > due) return false;
        sleepMs(20);
    }
    return true;
}

std::vector<std::string> writeRandomFiles(const std::vector<std::filesystem::path>& files, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<std::string> digests;
    for (size_t i = 0; i < files.size(); ++i) {
        Bytes content(i == 0 ? 700000 : 1234);
        for (auto& b : content) b = uint8_t(random());
        std::filesystem::create_directories(files[i].parent_path());
        if (!FileIO::writeFresh(files[i], content, 0644)) return {};
        digests.push_back(Hash::sha256Hex(Data::string(content)));
    }
    return digests;
}

std::string copiesDiffer(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& files,
                         const std::vector<std::string>& digests) {
    std::string wrong;
    for (size_t i = 0; i < files.size(); ++i) {
        std::optional<std::filesystem::path> found;
        std::error_code ec;
        for (auto it = std::filesystem::recursive_directory_iterator(folder, ec); !ec && it != std::filesystem::end(it);
             it.increment(ec)) {
            if (it->path().filename() == files[i].filename()) found = it->path();
        }
        const auto copy = found ? FileIO::read(*found) : std::nullopt;
        if (!copy) {
            wrong += files[i].filename().string() + " did not arrive; ";
        } else if (i >= digests.size() || Hash::sha256Hex(Data::string(*copy)) != digests[i]) {
            wrong += files[i].filename().string() + " arrived different; ";
        }
    }
    return wrong;
}

}  // namespace ViewerPage

}  // namespace qxvell::test
