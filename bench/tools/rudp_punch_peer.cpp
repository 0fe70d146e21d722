// rudp-punch-peer: one side of a reliable-UDP connection, in a process of its own. The
// punch-assist lease is one per process, so two sides that both talk to probe servers cannot
// share one; tests and the NAT measurements run the second side with this program.
//
//   rudp-punch-peer --conv HEX16 --key HEX64 [--token HEX80 --probes H:P,H:P,H:P,H:P]
//                   [--to H:P]... [--port N] [--timeout MS]
//
// Prints "port N" once its endpoint is up, then "connected MS PEER" or "failed TEXT". When
// connected it writes "ping" on the stream and keeps the connection until the other side closes
// it (at most 20 s). Exit status 0 when connected, 1 when not, 2 for bad arguments.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Hex.h"
#include "QXVellCore/transport/Rudp.h"

using namespace qxvell;

namespace {

[[noreturn]] void usage() {
    std::fprintf(stderr,
                 "usage: rudp-punch-peer --conv HEX16 --key HEX64 [--token HEX80 --probes A,B,C,D] [--to H:P]... "
                 "[--port N] [--timeout MS]\n");
    std::exit(2);
}

std::vector<std::string> splitCommas(const std::string& text) {
    std::vector<std::string> out;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t comma = text.find(',', start);
        const size_t end = comma == std::string::npos ? text.size() : comma;
        if (end > start) out.push_back(text.substr(start, end - start));
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

long number(const char* text) {
    char* end = nullptr;
    const long v = std::strtol(text, &end, 10);
    if (!end || *end) usage();
    return v;
}

}  // namespace

int main(int argc, char** argv) {
    std::string conv;
    Bytes key;
    RudpPlan plan;
    int port = 0;
    long timeoutMs = 12000;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (i + 1 >= argc) usage();
        const char* v = argv[++i];
        if (a == "--conv") {
            conv = v;
        } else if (a == "--key") {
            auto k = Hex::decode(v);
            if (!k) usage();
            key = *k;
        } else if (a == "--token") {
            plan.punchToken = Hex::decode(v);
            if (!plan.punchToken || plan.punchToken->size() != RudpPlan::kTokenBytes) usage();
        } else if (a == "--probes") {
            plan.probes = splitCommas(v);
        } else if (a == "--to") {
            plan.candidates.push_back(v);
        } else if (a == "--port") {
            port = int(number(v));
        } else if (a == "--timeout") {
            timeoutMs = number(v);
        } else {
            usage();
        }
    }
    if (conv.empty() || key.empty() || (plan.punchToken && plan.probes.size() != 4)) usage();

    auto endpoint = Rudp::initOnPort(port);
    if (!endpoint) {
        std::printf("failed no socket\n");
        return 1;
    }
    std::printf("port %d\n", endpoint->localPort());
    std::fflush(stdout);

    const auto t0 = std::chrono::steady_clock::now();
    const RudpResult r = endpoint->connect(conv, key, plan, timeoutMs);
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0);
    if (!r.ok()) {
        std::printf("failed %s\n", r.failed.c_str());
        std::fflush(stdout);
        endpoint->close();
        return 1;
    }
    std::printf("connected %lld %s\n", static_cast<long long>(ms.count()), r.connected->peerText().c_str());
    std::fflush(stdout);
    r.connected->write(Data::bytes("ping"));
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!r.connected->isClosed() && std::chrono::steady_clock::now() < until) {
        (void)r.connected->readSome(4096, 500);
    }
    r.connected->close();
    endpoint->close();
    return 0;
}
