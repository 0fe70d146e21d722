// Report-in latency at the account service over loopback HTTP, with a store file: p50 and p95 of
// one device's hellos while four other devices loop hellos that change what is stored each time,
// once with 10,000 stored devices and once with an empty store, in the same run.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "Percentile.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Hex.h"
#include "QXVellCore/foundation/TcpSocket.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellServices/Services.h"
#include "support/TempDir.h"

namespace {

using namespace qxvell;
using namespace qxvell::services;
using Steady = std::chrono::steady_clock;

// One report-in over a fresh connection; true on status 200.
bool hello(int port, const std::string& id, const std::string& token, const std::string& body) {
    auto s = TcpSocket::connect("127.0.0.1", port, 10000);
    if (!s) return false;
    const std::string request = "POST /api/vell/hello HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                                "Authorization: Vell " + id + "." + token + "\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
    if (!s->write(Data::view(request))) return false;
    std::string answer;
    while (auto chunk = s->read(65536, 10000)) {
        if (chunk->empty()) break;
        answer += Data::string(*chunk);
    }
    return answer.starts_with("HTTP/1.1 200");
}

std::string deviceId(int n) {
    char text[33];
    std::snprintf(text, sizeof text, "%032x", n);
    return text;
}

struct Figures {
    double p50 = 0, p95 = 0;
    uint64_t writes = 0;
    uint64_t looped = 0;  // the other devices' report-ins meanwhile
};

Figures run(int storedDevices) {
    test::TempDir dir;
    Services::Options options;
    options.account.storePath = dir / "accounts.json";
    Services services(options);
    if (!services.start()) {
        std::fprintf(stderr, "the services did not start\n");
        std::exit(1);
    }
    auto& account = services.account();
    // Others' devices, ten to an account.
    int64_t user = 0;
    for (int i = 0; i < storedDevices; ++i) {
        if (i % 10 == 0) user = account.createUser("u" + std::to_string(i), "");
        account.createDevice(user, deviceId(100000 + i), "d" + std::to_string(i));
    }
    account.flush();
    const int64_t mine = account.createUser("me", "me@example.com");
    std::vector<std::pair<std::string, std::string>> devices;
    for (int i = 0; i < 5; ++i) devices.emplace_back(deviceId(i + 1), account.createDevice(mine, deviceId(i + 1), "m"));
    const uint64_t writesBefore = account.storeWrites();

    std::atomic<bool> looping{true};
    std::atomic<uint64_t> looped{0};
    std::vector<NamedThread> loopers;
    for (int i = 1; i < 5; ++i) {
        loopers.emplace_back("hello-loop", [&, i] {
            for (int n = 0; looping.load(); ++n) {
                if (hello(services.apiPort(), devices[i].first, devices[i].second,
                          R"({"name":"m","wake":{"why":"loop )" + std::to_string(n) + R"("}})"))
                    ++looped;
            }
        });
    }
    std::vector<double> ms;
    for (int n = 0; n < 400; ++n) {
        const auto start = Steady::now();
        if (!hello(services.apiPort(), devices[0].first, devices[0].second, R"({"name":"m"})")) std::fprintf(stderr, "a hello failed\n");
        ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - start).count());
    }
    looping = false;
    for (auto& t : loopers) t.join();
    return {bench::percentile(ms, 50), bench::percentile(ms, 95), account.storeWrites() - writesBefore, looped.load()};
}

}  // namespace

int main() {
    const Figures empty = run(0);
    const Figures full = run(10000);
    for (const auto& [name, f] : {std::pair{"empty store:          ", empty}, std::pair{"10,000 stored devices:", full}}) {
        std::printf("report-in, %s p50 %.2f ms, p95 %.2f ms (%llu report-ins of the others, %llu store writes)\n", name,
                    f.p50, f.p95, static_cast<unsigned long long>(f.looped), static_cast<unsigned long long>(f.writes));
    }
    std::printf("ratio full/empty: p50 %.2f, p95 %.2f (goal: at most 2)\n", full.p50 / empty.p50, full.p95 / empty.p95);
    return 0;
}
