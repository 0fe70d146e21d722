// Request heads and targets from anything that reaches the loopback UI server: the head parser,
// then the routing of the request line's method and target against a small UI folder.
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "QXVellCore/host/LocalServer.h"

using namespace qxvell;
namespace fs = std::filesystem;

namespace {
std::shared_ptr<LocalServer> server() {
    static std::shared_ptr<LocalServer> instance = [] {
        std::string pattern = (fs::temp_directory_path() / "qxvell-fuzz-ui-XXXXXX").string();
        if (!mkdtemp(pattern.data())) std::abort();
        const fs::path root = fs::path(pattern) / "ui";
        fs::create_directories(root / "assets");
        std::ofstream(root / "index.html") << "<html></html>";
        std::ofstream(root / "assets" / "app.js") << "1";
        std::ofstream(fs::path(pattern) / "secret.txt") << "outside";
        auto s = LocalServer::create(root);
        s->setPackRoot(fs::path(pattern) / "pack");
        return s;
    }();
    return instance;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto head = LocalServer::parseHead(ByteView(data, size));
    std::string method = "GET", target;
    if (head) {
        const auto& line = head->requestLine;
        const auto a = line.find(' ');
        const auto b = a == std::string::npos ? a : line.find(' ', a + 1);
        if (a != std::string::npos) {
            method = line.substr(0, a);
            target = line.substr(a + 1, b == std::string::npos ? std::string::npos : b - a - 1);
        }
    } else {
        target.assign(reinterpret_cast<const char*>(data), size);
    }
    const auto response = server()->route(method, target);
    // Nothing outside the UI folders may ever be served.
    const std::string body(response.body.begin(), response.body.end());
    if (body == "outside") std::abort();
    (void)LocalServer::responseBytes(response, method != "HEAD");
    (void)LocalServer::mimeType(target);
    return 0;
}
