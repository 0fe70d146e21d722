#pragma once
// The split span's other monitors: one undecorated window covering each monitor but the main
// window's, with a page of its own ("qxWindow=mirror-<n>", n the monitor's place from left to
// right, then top to bottom) that is handed its cell of the spanned picture. GUI thread only.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "QXVell/shell/platform/Span.h"

typedef struct _GtkWidget GtkWidget;

namespace qxvell {

class VellHost;
class WebHost;

class MirrorWindowSet : public MirrorWindows {
public:
    // The page address for a query; none once the core is gone. Defaults to the core host's.
    using PageURL = std::function<std::optional<std::string>(const std::string& query)>;

    MirrorWindowSet(std::weak_ptr<VellHost> host, std::shared_ptr<MonitorProvider> monitors, PageURL pageURL = nullptr);
    ~MirrorWindowSet() override;

    // Monitors left to right; among those with the same left edge, top to bottom.
    static bool screenOrder(const Span::Rect& a, const Span::Rect& b);
    // The index in "mirror-<integer>"; none for any other name.
    static std::optional<int> indexOf(const std::string& name);

    void open(const Span::Monitor& excluded, bool keepAbove) override;
    void close() override;
    // Each window gets the cell whose "local" is its index (the last one of several), or {}.
    void setCells(const std::vector<JSON::Value>& cells) override;
    void resend(const std::string& window) override;
    void setLevel(bool keepAbove) override;

    // The open windows by index.
    std::map<int, GtkWidget*> windows() const;
    WebHost* page(int index) const;

private:
    struct Entry {
        GtkWidget* window = nullptr;  // a reference of its own
        std::shared_ptr<WebHost> web;
        Span::Rect screen;
    };
    void deliver(int index);

    const std::weak_ptr<VellHost> host_;
    const std::shared_ptr<MonitorProvider> monitors_;
    const PageURL pageURL_;
    std::map<int, Entry> entries_;
    std::map<int, JSON::Value> cells_;
};

}  // namespace qxvell
