#include "QXVell/shell/platform/MirrorWindowSet.h"

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <charconv>

#include "QXVell/shell/DevEval.h"
#include "QXVell/shell/Launch.h"
#include "QXVell/shell/WebHost.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/host/VellHost.h"

namespace qxvell {

namespace {

std::string nameOf(int index) { return "mirror-" + std::to_string(index); }

}  // namespace

MirrorWindowSet::MirrorWindowSet(std::weak_ptr<VellHost> host, std::shared_ptr<MonitorProvider> monitors,
                                 PageURL pageURL)
    : host_(std::move(host)), monitors_(std::move(monitors)), pageURL_(std::move(pageURL)) {}

MirrorWindowSet::~MirrorWindowSet() { close(); }

bool MirrorWindowSet::screenOrder(const Span::Rect& a, const Span::Rect& b) {
    if (a.x != b.x) return a.x < b.x;
    return a.y < b.y;
}

std::optional<int> MirrorWindowSet::indexOf(const std::string& name) {
    constexpr std::string_view prefix = "mirror-";
    if (!name.starts_with(prefix) || name.size() == prefix.size()) return std::nullopt;
    const char* first = name.data() + prefix.size();
    const char* last = name.data() + name.size();
    int index = 0;
    const auto [end, error] = std::from_chars(first, last, index);
    if (error != std::errc() || end != last) return std::nullopt;
    return index;
}

void MirrorWindowSet::open(const Span::Monitor& excluded, bool keepAbove) {
    close();
    auto host = host_.lock();
    if (!host || !monitors_) return;
    auto sorted = monitors_->monitors();
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const Span::Monitor& a, const Span::Monitor& b) { return screenOrder(a.frame, b.frame); });
    const bool dev = Launch::isDevBuild();
    for (size_t i = 0; i < sorted.size(); ++i) {
        if (sorted[i] == excluded) continue;
        const int index = int(i);
        const std::string query = "qxWindow=" + nameOf(index);
        const auto url = pageURL_ ? pageURL_(query) : std::optional<std::string>(host->uiURL("index.html", query));
        if (!url) continue;
        const Span::Rect& frame = sorted[i].frame;
        Entry entry;
        entry.screen = frame;
        entry.window = GTK_WIDGET(g_object_ref_sink(gtk_window_new(GTK_WINDOW_TOPLEVEL)));
        GtkWindow* gtk = GTK_WINDOW(entry.window);
        gtk_window_set_title(gtk, Launch::kAppName);
        gtk_window_set_decorated(gtk, FALSE);
        gtk_window_set_keep_above(gtk, keepAbove);
        gtk_window_set_skip_taskbar_hint(gtk, TRUE);
        gtk_window_set_skip_pager_hint(gtk, TRUE);
        // Shown without taking the focus from the main window.
        gtk_window_set_focus_on_map(gtk, FALSE);
        GtkCssProvider* css = gtk_css_provider_new();
        gtk_css_provider_load_from_data(css, "window { background-color: black; }", -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(entry.window), GTK_STYLE_PROVIDER(css),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        g_object_unref(css);
        gtk_window_set_default_size(gtk, frame.width, frame.height);
        gtk_window_move(gtk, frame.x, frame.y);

        entry.web = WebHost::create("linux", nameOf(index), dev, false);
        entry.web->attachHost(host);
        gtk_container_add(GTK_CONTAINER(entry.window), entry.web->containerView());
        gtk_widget_show_all(entry.window);
        entry.web->load(*url);
        if (dev) DevEval::addPage(nameOf(index), entry.web->webView());
        entries_[index] = std::move(entry);
    }
    Log::write("[窗口] 复刻分窗口：另外 " + std::to_string(entries_.size()) + " 台显示器各开一个窗口");
}

void MirrorWindowSet::close() {
    const bool dev = Launch::isDevBuild();
    for (auto& [index, entry] : entries_) {
        if (dev) DevEval::removePage(nameOf(index));
        // The page's video surfaces and its bridge go before the window does.
        entry.web->detach();
        webkit_web_view_stop_loading(entry.web->webView());
        gtk_container_remove(GTK_CONTAINER(entry.window), entry.web->containerView());
        gtk_widget_destroy(entry.window);
        g_object_unref(entry.window);
    }
    if (!entries_.empty()) Log::write("[窗口] 复刻分窗口收起");
    entries_.clear();
    cells_.clear();
}

void MirrorWindowSet::setCells(const std::vector<JSON::Value>& cells) {
    std::map<int, JSON::Value> next;
    for (const auto& cell : cells) {
        const int64_t local = JSON::int_(cell, "local", -1);
        if (local >= 0 && local <= INT32_MAX && entries_.count(int(local))) next[int(local)] = cell;
    }
    cells_ = std::move(next);
    for (const auto& [index, entry] : entries_) deliver(index);
}

void MirrorWindowSet::resend(const std::string& window) {
    const auto index = indexOf(window);
    if (index && entries_.count(*index)) deliver(*index);
}

void MirrorWindowSet::deliver(int index) {
    auto cell = cells_.find(index);
    entries_.at(index).web->emit("mirror-cell", cell == cells_.end() ? JSON::Value::object() : cell->second);
}

void MirrorWindowSet::setLevel(bool keepAbove) {
    for (auto& [index, entry] : entries_) gtk_window_set_keep_above(GTK_WINDOW(entry.window), keepAbove);
}

std::map<int, GtkWidget*> MirrorWindowSet::windows() const {
    std::map<int, GtkWidget*> out;
    for (const auto& [index, entry] : entries_) out[index] = entry.window;
    return out;
}

WebHost* MirrorWindowSet::page(int index) const {
    auto it = entries_.find(index);
    return it == entries_.end() ? nullptr : it->second.web.get();
}

}  // namespace qxvell
