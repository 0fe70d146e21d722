// A downloaded package through the secure unpacking, as zip and as tar.gz, into a folder of its
// own inside a sandbox: nothing may appear beside that folder, and nothing inside it may be a
// link or anything but a folder or a regular file.
#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "QXVell/shell/update/UpdateArchive.h"

using namespace qxvell;
namespace fs = std::filesystem;

namespace {

// Made on first use, removed with everything in it when the program ends.
struct Sandbox {
    fs::path dir;
    Sandbox() {
        std::string pattern = (fs::temp_directory_path() / "qxvell-archive-fuzz-XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        dir = pattern;
    }
    ~Sandbox() {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

const fs::path& sandbox() {
    static const Sandbox box;
    return box.dir;
}

void checkTree(const fs::path& inside) {
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(inside, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const auto status = fs::symlink_status(it->path(), ec);
        if (!fs::is_directory(status) && !fs::is_regular_file(status)) std::abort();
    }
    for (const auto& entry : fs::directory_iterator(sandbox(), ec))
        if (entry.path() != inside) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (auto kind : {UpdateArchive::Kind::zip, UpdateArchive::Kind::tarGz}) {
        const fs::path inside = sandbox() / "staging";
        std::error_code ec;
        fs::create_directory(inside, ec);
        (void)UpdateArchive::extract(ByteView(data, size), kind, inside);
        checkTree(inside);
        fs::remove_all(inside, ec);
    }
    return 0;
}
