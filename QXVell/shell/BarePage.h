#pragma once
// A plain web view showing a page of the local UI server, without the script bridge: it loads
// the page and hands it UI events once it has loaded.
#include <memory>

#include "QXVell/shell/platform/LinuxHostPlatform.h"

typedef struct _GtkWidget GtkWidget;

namespace qxvell {

class BarePage : public PageHost, public std::enable_shared_from_this<BarePage> {
public:
    // GUI thread.
    static std::shared_ptr<BarePage> create(bool inspectable);
    ~BarePage() override;

    GtkWidget* view() const { return view_; }
    void emit(const std::string& name, const JSON::Value& payload) override;
    void load(const std::string& url) override;

private:
    BarePage() = default;
    static void onLoadChanged(GtkWidget*, int event, BarePage* self);
    GtkWidget* view_ = nullptr;
    bool ready_ = false;  // GUI thread: the first load has finished
};

}  // namespace qxvell
