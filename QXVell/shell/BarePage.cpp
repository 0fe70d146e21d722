#include "QXVell/shell/BarePage.h"

#include <webkit2/webkit2.h>

#include "QXVell/shell/MainThread.h"
#include "QXVellCore/foundation/Log.h"

namespace qxvell {

std::shared_ptr<BarePage> BarePage::create(bool inspectable) {
    std::shared_ptr<BarePage> page(new BarePage());
    page->view_ = webkit_web_view_new();
    g_object_ref_sink(page->view_);
    WebKitSettings* settings = webkit_web_view_get_settings(WEBKIT_WEB_VIEW(page->view_));
    webkit_settings_set_enable_developer_extras(settings, inspectable);
    // Transparent: the window's own colour shows until the page paints.
    const GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(WEBKIT_WEB_VIEW(page->view_), &clear);
    g_signal_connect(page->view_, "load-changed", G_CALLBACK(onLoadChanged), page.get());
    return page;
}

BarePage::~BarePage() {
    g_signal_handlers_disconnect_by_data(view_, this);
    g_object_unref(view_);
}

void BarePage::onLoadChanged(GtkWidget*, int event, BarePage* self) {
    if (event == WEBKIT_LOAD_FINISHED) self->ready_ = true;
}

void BarePage::emit(const std::string& name, const JSON::Value& payload) {
    const std::string detail = JSON::text(JSON::Value::object({{"type", name}, {"payload", payload}}));
    const std::string script = "window.dispatchEvent(new CustomEvent('ruel-bridge-event',{detail:" + detail + "}));";
    MainThread::post([weak = weak_from_this(), script] {
        auto self = weak.lock();
        // Events raised before the page is there are dropped, not kept for later.
        if (!self || !self->ready_) return;
        webkit_web_view_evaluate_javascript(WEBKIT_WEB_VIEW(self->view_), script.c_str(), -1, nullptr, nullptr,
                                            nullptr, nullptr, nullptr);
    });
}

void BarePage::load(const std::string& url) {
    MainThread::post([weak = weak_from_this(), url] {
        if (auto self = weak.lock()) webkit_web_view_load_uri(WEBKIT_WEB_VIEW(self->view_), url.c_str());
    });
}

}  // namespace qxvell
