#pragma once
// Runs a script in a web view's page as the body of an async function and waits for its result,
// turning the main loop with the caller's `turnUntil` (which bounds the wait).
#include <webkit2/webkit2.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace qxvell::test {

// The JSON text of the result ("null" for none), or none when it threw or did not finish in time.
inline std::optional<std::string> pageScript(WebKitWebView* view, const std::string& body,
                                             const std::function<bool(const std::function<bool()>&)>& turnUntil) {
    struct Result {
        bool done = false;
        std::optional<std::string> text;
    };
    auto result = std::make_shared<Result>();
    webkit_web_view_call_async_javascript_function(
        view, body.c_str(), -1, nullptr, nullptr, nullptr, nullptr,
        +[](GObject* source, GAsyncResult* res, gpointer data) {
            auto* held = static_cast<std::shared_ptr<Result>*>(data);
            JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source), res, nullptr);
            if (value) {
                char* json = jsc_value_to_json(value, 0);
                (*held)->text = json ? json : "null";
                g_free(json);
                g_object_unref(value);
            }
            (*held)->done = true;
            delete held;
        },
        new std::shared_ptr<Result>(result));
    if (!turnUntil([&] { return result->done; })) return std::nullopt;
    return result->text;
}

}  // namespace qxvell::test
