// The admin socket's framing of what a local client sends, in the pieces it may arrive in: the
// first byte sets how many bytes each piece holds. Whatever the bytes, a ready line is the text
// before the first line feed and never longer than the limit, and more bytes after a refusal keep
// it refused. The request a line carries goes to the commands of an in-memory service.
#include <cstdlib>
#include <string>

#include "QXVellServices/AdminSocket.h"
#include "QXVellServices/Services.h"

using namespace qxvell;
using namespace qxvell::services;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    static Services* services = new Services(Services::Options());  // lives for the whole run
    const size_t piece = size_t(data[0]) + 1;
    const std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
    std::string received, line;
    AdminSocket::Frame state = AdminSocket::Frame::incomplete;
    for (size_t at = 0; at < bytes.size() && state == AdminSocket::Frame::incomplete; at += piece) {
        received.append(bytes.substr(at, piece));
        state = AdminSocket::frame(received, line);
    }
    if (state == AdminSocket::Frame::ready) {
        if (line.size() > AdminSocket::kRequestMax || line.find('\n') != std::string::npos) std::abort();
        if (received.substr(0, line.size()) != line || received[line.size()] != '\n') std::abort();
        if (const auto request = AdminSocket::request(line)) {
            const JSON::Value answer = services->admin(*request);
            if (!JSON::has(answer, "success")) std::abort();
        }
    } else if (state == AdminSocket::Frame::refused) {
        std::string more;
        if (AdminSocket::frame(received + "x\n", more) != AdminSocket::Frame::refused) std::abort();
    }
    return 0;
}
