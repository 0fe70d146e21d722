#include "QXVell/feedback/FeedbackSelfTest.h"

#include <cmath>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <vector>

#include "QXVellCore/foundation/FileIO.h"
#include "QXVellCore/foundation/Log.h"

namespace qxvell::FeedbackSelfTest {

Settings parse(const std::string& value) {
    std::vector<std::string> pieces;
    size_t start = 0;
    while (start <= value.size()) {
        size_t colon = value.find(':', start);
        if (colon == std::string::npos) colon = value.size();
        if (colon > start) pieces.push_back(value.substr(start, colon - start));
        start = colon + 1;
    }
    Settings s;
    if (pieces.empty()) return s;
    s.mode = pieces[0].starts_with("record") ? "record" : "shot";
    s.ui = pieces[0].ends_with("-ui");
    if (pieces.size() > 1) {
        const std::string& text = pieces[1];
        char* end = nullptr;
        const double v = std::strtod(text.c_str(), &end);
        // A number that is not finite or not positive would never stop, or stop at once.
        if (end == text.c_str() + text.size() && std::isfinite(v) && v > 0) s.seconds = std::min(v, 86400.0);
    }
    return s;
}

std::string driveScript() {
    return R"JS((() => {
  const at = (x, y) => document.elementFromPoint(x, y) || document.body;
  const fire = (type, x, y, buttons) => at(x, y).dispatchEvent(new PointerEvent(type, {
    bubbles: true, cancelable: true, composed: true, pointerId: 1, pointerType: "mouse", isPrimary: true,
    button: 0, buttons, clientX: x, clientY: y }));
  setTimeout(() => {
    try { fire("pointerdown", 300, 200, 1); } catch (_) {}
    fire("pointermove", 500, 320, 1);
    fire("pointermove", 900, 560, 1);
    fire("pointerup", 900, 560, 0);
    setTimeout(() => { const done = document.getElementById("done"); if (done) done.click(); }, 400);
  }, 500);
})();)JS";
}

std::filesystem::path outputFile(const std::filesystem::path& dataDirectory, const std::string& mode) {
    return dataDirectory / (mode == "record" ? "feedback-selftest.webm" : "feedback-selftest.png");
}

void run(const Settings& settings, const std::filesystem::path& dataDirectory, Hooks hooks) {
    struct Context {
        int64_t t0 = 0;
        Settings settings;
        std::filesystem::path output;
        Hooks hooks;
    };
    auto context = std::make_shared<Context>();
    context->t0 = hooks.clock();
    context->settings = settings;
    context->output = outputFile(dataDirectory, settings.mode);
    context->hooks = std::move(hooks);
    std::error_code ignored;
    std::filesystem::remove(context->output, ignored);
    Log::write("[问题反馈] 自测开始 " + settings.mode);

    auto progress = [context](std::string status, std::optional<Bytes> data, int64_t ms, std::string code) {
        const Hooks& h = context->hooks;
        if (status == "recording") {
            Log::write("[问题反馈] 自测：开始录了（" + std::to_string(h.clock() - context->t0) + " ms）");
            h.later(static_cast<int64_t>(context->settings.seconds * 1000), h.stop);
            return;
        }
        if (data) FileIO::replace(context->output, *data, FileIO::kPrivateFile);
        Log::write("[问题反馈] 自测结束 " + status + " " + std::to_string(data ? data->size() : 0) + " 字节 " +
                   std::to_string(ms) + " ms " + code + " → " + context->output.string());
    };
    if (!context->hooks.start(settings.mode, progress)) {
        progress("error", std::nullopt, 0, "不能开始截取");
        return;
    }
    // The capture itself begins on a later turn of the GUI loop, after the script is in place.
    if (settings.ui) context->hooks.arm(driveScript());
}

}  // namespace qxvell::FeedbackSelfTest
