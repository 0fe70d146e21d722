// Request heads and targets from anything that reaches the loopback UI server: the head parser,
// then the path rules that map the request line's method and target to a file of a small UI
// folder or UI pack cache. Files lie beside both folders; none of them may ever be served.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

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
        const fs::path pack = fs::path(pattern) / "pack";
        fs::create_directories(pack / "1.0.0");
        std::ofstream(pack / "1.0.0" / "index.html") << "<html>pack</html>";
        std::ofstream(fs::path(pattern) / "secret.txt") << "outside";
        std::ofstream(fs::path(pattern) / "ui.txt") << "outside";
        auto s = LocalServer::create(root);
        s->setPackRoot(pack);
        return s;
    }();
    return instance;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    auto head = LocalServer::parseHead(ByteView(data, size));
    std::string method = "GET", target;
    if (head) {
        // The server splits the request line at runs of spaces.
        std::vector<std::string> pieces;
        std::istringstream words(head->requestLine);
        for (std::string w; std::getline(words, w, ' ');)
            if (!w.empty()) pieces.push_back(w);
        if (pieces.size() >= 2) {
            method = pieces[0];
            target = pieces[1];
        }
    } else {
        target.assign(reinterpret_cast<const char*>(data), size);
    }
    const auto response = server()->route(method, target);
    // Nothing outside the UI folders may ever be served.
    const std::string body(response.body.begin(), response.body.end());
    if (response.status == 200 && body != "<html></html>" && body != "1" && body != "<html>pack</html>") std::abort();
    (void)LocalServer::responseBytes(response, method != "HEAD");
    (void)LocalServer::mimeType(target);
    return 0;
}
