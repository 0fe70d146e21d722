// A sender's file messages in any order and shape: after each one, nothing exists outside the
// receiving folder, no link there was written through, and every file with a final name is one
// the receiver reported complete (the only other file is the part file of the file in progress).
#include <stdlib.h>

#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>

#include "FuzzInput.h"
#include "QXVellCore/link/Link.h"
#include "QXVellCore/link/Msg.h"
#include "QXVellCore/tools/FileRecv.h"
#include "support/MemoryStream.h"

using namespace qxvell;
namespace fs = std::filesystem;

namespace {

const fs::path& root() {
    static const fs::path made = [] {
        std::string pattern = (fs::temp_directory_path() / "filerecvfuzz.XXXXXX").string();
        if (!::mkdtemp(pattern.data())) __builtin_trap();
        std::atexit([] {
            std::error_code error;
            fs::remove_all(root(), error);
        });
        return fs::path(pattern);
    }();
    return made;
}

void check(FileRecv& rx, const std::set<std::string>& saved) {
    const fs::path in = root() / "in";
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(root())) {
        const auto name = entry.path().filename();
        if (name != "in" && name != "outside") __builtin_trap();
    }
    if (!fs::is_empty(root() / "outside")) __builtin_trap();
    std::lock_guard<std::mutex> guard(rx.lock);
    for (auto it = fs::recursive_directory_iterator(in); it != fs::recursive_directory_iterator(); ++it) {
        const auto& path = it->path();
        if (path == in / "link" || path == in / "file-link") continue;
        const auto status = fs::symlink_status(path);
        if (fs::is_symlink(status)) __builtin_trap();
        if (fs::is_directory(status)) continue;
        if (saved.count(path.string())) continue;
        if (rx.receiving() && path.string() == rx.temp) continue;
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::error_code error;
    fs::remove_all(root() / "in", error);
    fs::create_directories(root() / "in");
    fs::create_directories(root() / "outside");
    fs::create_directory_symlink(root() / "outside", root() / "in" / "link");
    fs::create_symlink(root() / "outside" / "f", root() / "in" / "file-link");

    auto [a, b] = test::MemoryStream::pair();
    const Bytes key(32, 3);
    auto link = Link::init(a, "relay", key, key);
    std::set<std::string> saved;
    {
        FileRecv rx;
        fuzz::Records records(data, size);
        while (auto record = records.next()) {
            if (record->empty()) continue;
            const ByteView body = record->subspan(1);
            switch ((*record)[0] % 3) {
                case 0:
                    rx.open(*link, body, (root() / "in").string());
                    break;
                case 1:
                    rx.write(*link, body);
                    break;
                default:
                    if (auto path = rx.finish(*link, body)) saved.insert(*path);
                    break;
            }
            check(rx, saved);
        }
    }
    // Ending the receiver leaves no part file behind.
    check(*std::make_unique<FileRecv>(), saved);
    link->close();
    return 0;
}
