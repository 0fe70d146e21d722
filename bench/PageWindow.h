#pragma once
// For the benchmarks that time a page: a host on the tests' fake platforms serving a UI folder,
// and a window of a web view host attached to it, shown on the private desktop.
#include <gtk/gtk.h>

#include <filesystem>
#include <memory>

#include "QXVell/shell/WebHost.h"
#include "QXVellCore/host/VellHost.h"
#include "support/FakeAgentPlatform.h"
#include "support/FakeHostPlatform.h"
#include "support/RecordingJournal.h"

namespace qxvell::bench {

struct PageWindow {
    std::shared_ptr<VellHost> host;
    std::shared_ptr<WebHost> web;
    GtkWidget* window = nullptr;
};

// The host is started; its data lives in `data`, its pages come from `ui`.
inline PageWindow openPageWindow(const std::filesystem::path& data, const std::filesystem::path& ui, int width,
                                 int height) {
    PageWindow out;
    auto platform = std::make_shared<test::FakeHostPlatform>();
    platform->configure([&](auto& a) { a.dataDirectory = data; });
    HostConfig config("0.1.0", "", false, "QXVell", ui, "", "", "1.0");
    out.host = VellHost::create(std::move(config), platform, std::make_shared<test::FakeAgentPlatform>(),
                                std::make_shared<test::RecordingJournal>());
    out.host->start();
    out.web = WebHost::create("linux", "main", false, false);
    out.web->attachHost(out.host);
    out.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(out.window), width, height);
    gtk_container_add(GTK_CONTAINER(out.window), out.web->containerView());
    gtk_widget_show_all(out.window);
    return out;
}

}  // namespace qxvell::bench
