// Bytes arriving at the developer script endpoint in pieces of any size: each step reads the
// buffer so far as the endpoint does. Whatever arrives, reading never fails, a request is only
// run once it is whole and within the cap, and with the caller's checks passed; the script it
// would run is only compared, never run.
#include <cstdlib>
#include <string>

#include "QXVell/shell/DevEval.h"

using namespace qxvell;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const std::string token(64, 'a');
    constexpr int kPort = 4711;
    // The first byte chooses the piece size, so that one input is read in many different steps.
    if (size == 0) return 0;
    const size_t piece = 1 + data[0] % 64;
    ++data;
    --size;
    Bytes buffer;
    for (size_t at = 0; at < size;) {
        const size_t n = std::min(piece, size - at);
        buffer.insert(buffer.end(), data + at, data + at + n);
        at += n;
        const auto request = DevEval::parseRequest(buffer);
        const auto verdict = DevEval::judge(buffer.size(), request, token, kPort);
        if (request && request->headerBytes > buffer.size()) std::abort();
        if (verdict.action == DevEval::Verdict::run) {
            if (!request || !request->complete || request->contentLength < 0) std::abort();
            if (request->headerBytes + size_t(request->contentLength) > DevEval::kMaxRequestBytes) std::abort();
            if (request->window.find_first_of(" &") != std::string::npos) std::abort();
        } else if (verdict.action == DevEval::Verdict::refuse) {
            if (verdict.status != 400 && verdict.status != 403) std::abort();
            const std::string reply = DevEval::replyBytes(JSON::Value::object({{"ok", false}, {"error", verdict.error}}),
                                                          verdict.status);
            if (reply.rfind("HTTP/1.1 " + std::to_string(verdict.status), 0) != 0) std::abort();
            break;
        }
        if (verdict.action == DevEval::Verdict::run) break;
    }
    return 0;
}
