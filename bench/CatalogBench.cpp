// The application list over 500 fixture desktop entries: a fresh catalogue each call (cold) and one
// catalogue called again (warm), beside a bare GKeyFile load of the same files, in the same run.
#include <glib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "QXVell/catalog/XdgCatalog.h"
#include "support/TempDir.h"

namespace {

using namespace qxvell;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

template <typename Body>
double msPerCall(int calls, Body&& body) {
    const auto start = Steady::now();
    for (int i = 0; i < calls; ++i) body();
    return std::chrono::duration<double, std::milli>(Steady::now() - start).count() / calls;
}

}  // namespace

int main() {
    test::TempDir dir;
    const fs::path apps = dir / "applications";
    fs::create_directories(apps / "vendor");
    std::vector<std::string> files;
    for (int i = 0; i < 500; ++i) {
        const fs::path file = (i % 5 ? apps : apps / "vendor") / ("app" + std::to_string(i) + ".desktop");
        std::string text = "[Desktop Entry]\nType=Application\nName=Application " + std::to_string(500 - i) +
                           "\nGenericName=Tool\nComment=A fixture entry\nExec=true %U\nIcon=app" + std::to_string(i) +
                           "\nCategories=Utility;\n";
        for (const char* lang : {"de", "fr", "ja", "zh_CN"}) text += std::string("Name[") + lang + "]=Anwendung " + std::to_string(i) + "\n";
        test::writeFile(file, text);
        files.push_back(file.string());
    }
    XdgCatalog::Options options;
    options.dataDirs = {dir.path().string()};
    const int calls = 50;
    size_t listed = 0;
    const double cold = msPerCall(calls, [&] { listed = XdgCatalog(options).installedApps().size(); });
    XdgCatalog warmCatalog(options);
    warmCatalog.installedApps();
    const double warm = msPerCall(calls, [&] { listed = warmCatalog.installedApps().size(); });
    const double bare = msPerCall(calls, [&] {
        for (const auto& f : files) {
            GKeyFile* k = g_key_file_new();
            g_key_file_load_from_file(k, f.c_str(), G_KEY_FILE_NONE, nullptr);
            g_key_file_free(k);
        }
    });
    std::printf("installedApps over %zu entries: cold %.2f ms, warm %.2f ms; bare GKeyFile load %.2f ms; ratio cold %.2f, warm %.2f\n",
                listed, cold, warm, bare, cold / bare, warm / bare);
    return listed == 500 ? 0 : 1;
}
