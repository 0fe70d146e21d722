#pragma once
// The toolkit's file chooser, shown modeless over a window: the chosen paths go to `done` on the
// GUI thread, an empty list when the user cancels or closes it. GUI thread only.
#include <functional>
#include <string>
#include <vector>

typedef struct _GtkWindow GtkWindow;

namespace qxvell::FileChooser {

struct Options {
    std::string title;  // empty: the toolkit's own
    bool multiple = false;
    bool folders = false;  // folders instead of files
    bool createFolders = true;
    std::string start;  // the folder it opens in; empty for the toolkit's choice
};

void show(GtkWindow* parent, const Options& options, std::function<void(std::vector<std::string> paths)> done);

}  // namespace qxvell::FileChooser
