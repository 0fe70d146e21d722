// Remote terminals between two instances signed in to one account: A opens a shell on B (the
// plain /bin/sh, as SHELL names it here) over its tool connection.
//
// Output throughput: the shell prints 100 MB of base64 text (a 75 MB random file in /dev/shm
// through `base64`) and A's page gets it as "term-data" events, until the marker echoed after
// it. Keypress to echo: one key typed through the input route until its echo reaches the page,
// at p50 and p99 of 300 keys.
//
// The reference, in the same run: the same shell started on a local forkpty and the same
// command and keys written to its master, read straight from it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "Percentile.h"
#include "QXVellCore/foundation/Base64.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Random.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/tools/Tools.h"
#include "TappedPlatform.h"
#include "support/TwoInstances.h"

extern char** environ;

using namespace qxvell;
namespace fs = std::filesystem;

namespace {

constexpr size_t kRandomBytes = 75 * 1000 * 1000;  // 100 MB as base64
constexpr int kKeys = 300;
// Outside the base64 alphabet, so the printed text never holds it; typed with quotes inside, so
// the echoed command line does not either.
constexpr const char* kMarker = "__END__";
constexpr const char* kMarkerTyped = "_''_END_''_";

double secondsSince(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// What a terminal printed: a byte count, and the text since the last mark, searched for what a
// step waits for.
class Screen {
public:
    void add(ByteView bytes) {
        std::lock_guard<std::mutex> guard(lock_);
        total_ += bytes.size();
        recent_.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        // Only the tail matters for the markers: keeps a 100 MB stream from piling up.
        if (recent_.size() > 1 << 16) recent_.erase(0, recent_.size() - 64);
        changed_.notify_all();
    }
    // Forgets what came so far; the byte count at this point.
    uint64_t mark() {
        std::lock_guard<std::mutex> guard(lock_);
        recent_.clear();
        return total_;
    }
    bool waitFor(const std::string& text, int64_t timeoutMs) {
        std::unique_lock<std::mutex> guard(lock_);
        return changed_.wait_for(guard, std::chrono::milliseconds(timeoutMs),
                                 [&] { return recent_.find(text) != std::string::npos; });
    }
    uint64_t total() {
        std::lock_guard<std::mutex> guard(lock_);
        return total_;
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::string recent_;
    uint64_t total_ = 0;
};

// One terminal seen from the bench: typing into it and reading what it printed.
struct Terminal {
    std::function<bool(const std::string&)> type;
    Screen screen;
};

struct Measured {
    static Measured failed(std::string why) {
        Measured m;
        m.error = std::move(why);
        return m;
    }
    std::string error;
    double seconds = 0;
    uint64_t bytes = 0;
    std::vector<double> echoMs;
};

// Waits until the shell answers: what is typed while it starts may be lost.
bool ready(Terminal& t) {
    for (int i = 0; i < 50; i++) {
        t.screen.mark();
        if (!t.type("echo RE''ADY\n")) return false;
        if (t.screen.waitFor("READY", 1000)) return true;
    }
    return false;
}

Measured measure(Terminal& t, const fs::path& randomFile) {
    Measured m;
    if (!ready(t)) {
        m.error = "the shell never answered";
        return m;
    }
    // Output: from the command's Enter to its end marker.
    const uint64_t before = t.screen.mark();
    const auto began = std::chrono::steady_clock::now();
    t.type("base64 " + randomFile.string() + "; echo " + kMarkerTyped + "\n");
    if (!t.screen.waitFor(kMarker, 600000)) {
        m.error = "the output never ended";
        return m;
    }
    m.seconds = secondsSince(began);
    m.bytes = t.screen.total() - before;

    // Keys: one at a time, each until its echo arrives.
    if (!ready(t)) {
        m.error = "the shell did not come back";
        return m;
    }
    for (int i = 0; i < kKeys; i++) {
        const std::string key(1, char('a' + i % 26));
        t.screen.mark();
        const auto typed = std::chrono::steady_clock::now();
        if (!t.type(key) || !t.screen.waitFor(key, 10000)) {
            m.error = "a key was not echoed";
            return m;
        }
        m.echoMs.push_back(secondsSince(typed) * 1000);
        // The line is wiped now and then (Ctrl-U) to stay short.
        if (i % 50 == 49) t.type("\x15");
    }
    t.type("\x15");
    return m;
}

struct World {
    fs::path randomFile;
    std::unique_ptr<test::TwoInstances> pair;
    std::shared_ptr<bench::TappedPlatform> platformA = std::make_shared<bench::TappedPlatform>();
    std::string error;
    ~World() {
        pair.reset();
        std::error_code ignored;
        if (!randomFile.empty()) fs::remove(randomFile, ignored);
    }
};

std::unique_ptr<World>& madeWorld() {
    static std::unique_ptr<World> w;
    return w;
}

World& world() {
    auto& slot = madeWorld();
    if (slot) return *slot;
    slot = std::make_unique<World>();
    World& w = *slot;
    char name[] = "/dev/shm/qxvell-bench-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd < 0) {
        w.error = "no file in /dev/shm";
        return w;
    }
    w.randomFile = name;
    for (size_t done = 0; done < kRandomBytes && w.error.empty();) {
        const Bytes block = Random::bytes(std::min<size_t>(1 << 20, kRandomBytes - done));
        if (::write(fd, block.data(), block.size()) != ssize_t(block.size())) w.error = "could not write the file";
        done += block.size();
    }
    ::close(fd);
    // The plain shell on both sides: a user's login profile may take its time.
    ::setenv("SHELL", "/bin/sh", 1);
    w.pair = std::make_unique<test::TwoInstances>();
    w.pair->a().platform = w.platformA;
    if (!w.pair->startSignedIn() || !w.pair->waitReady()) w.error = w.pair->error();
    return w;
}

Measured remote() {
    World& w = world();
    if (!w.error.empty()) return Measured::failed(w.error);
    Tools& tools = *w.pair->hostA().tools();
    std::promise<JSON::Value> answer;
    auto answered = answer.get_future();
    tools.openTerm(w.pair->b().deviceId, [&](JSON::Value v) { answer.set_value(std::move(v)); }, "", "main", 100, 30);
    const JSON::Value opened = answered.get();
    const std::string tid = JSON::string(opened, "tid", "");
    if (!JSON::bool_(opened, "success", false)) return Measured::failed("no terminal: " + JSON::text(opened));
    // Held by the tap too: an event on its way when the tap goes may still write to it.
    auto t = std::make_shared<Terminal>();
    w.platformA->setTap([t, tid](const std::string&, const std::string& name, const JSON::Value& payload) {
        if (name != "term-data" || JSON::string(payload, "tid", "") != tid) return false;
        if (auto bytes = Base64::decode(JSON::string(payload, "data", ""))) t->screen.add(*bytes);
        return true;
    });
    t->type = [&tools, tid](const std::string& text) {
        return JSON::bool_(tools.handleTermInputRoute(tid, Base64::encode(Data::view(text))), "success", false);
    };
    Measured m = measure(*t, w.randomFile);
    tools.closeTerm(tid);
    w.platformA->setTap(nullptr);
    return m;
}

Measured local() {
    World& w = world();
    if (!w.error.empty()) return Measured::failed(w.error);
    winsize size{};
    size.ws_col = 100;
    size.ws_row = 30;
    int master = -1;
    char shell[] = "/bin/sh";
    char login[] = "-l";
    char* argv[] = {shell, login, nullptr};
    // The environment is made before the fork: the child of a threaded process only execs.
    std::vector<std::string> env;
    for (char** e = environ; e && *e; e++) {
        if (!std::string(*e).starts_with("TERM=")) env.push_back(*e);
    }
    env.push_back("TERM=xterm-256color");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, &size);
    if (pid < 0) return Measured::failed("forkpty failed");
    if (pid == 0) {
        ::execve(shell, argv, envp.data());
        ::_exit(127);
    }
    Terminal t;
    std::atomic<bool> stop{false};
    NamedThread reader("bench-pty", [&] {
        std::vector<uint8_t> buffer(65536);
        while (!stop) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            const ssize_t n = ::read(master, buffer.data(), buffer.size());
            if (n <= 0) break;
            t.screen.add(ByteView(buffer.data(), size_t(n)));
        }
    });
    t.type = [&](const std::string& text) { return ::write(master, text.data(), text.size()) == ssize_t(text.size()); };
    Measured m = measure(t, w.randomFile);
    stop = true;
    reader.join();
    ::kill(pid, SIGHUP);
    ::close(master);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return m;
}

void report(benchmark::State& state, const Measured& m, const Measured* ref) {
    if (!m.error.empty()) {
        state.SkipWithError(m.error.c_str());
        return;
    }
    state.SetIterationTime(m.seconds);
    const double mbps = double(m.bytes) / m.seconds / 1e6;
    state.counters["MB"] = double(m.bytes) / 1e6;
    state.counters["MBps"] = mbps;
    state.counters["echoP50ms"] = bench::percentile(m.echoMs, 50);
    state.counters["echoP99ms"] = bench::percentile(m.echoMs, 99);
    if (ref && ref->error.empty() && ref->seconds > 0) {
        state.counters["throughputRatio"] = mbps / (double(ref->bytes) / ref->seconds / 1e6);
    }
}

Measured& reference() {
    static Measured r = local();
    return r;
}

void BM_LocalForkpty(benchmark::State& state) {
    for (auto _ : state) report(state, reference(), nullptr);
}
void BM_RemoteTerminal(benchmark::State& state) {
    Measured m;
    for (auto _ : state) {
        m = remote();
        report(state, m, &reference());
    }
}

}  // namespace

BENCHMARK(BM_LocalForkpty)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RemoteTerminal)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The two instances stop, and the file goes, before the program's statics do.
    madeWorld().reset();
    Log::resetForTesting();
    return 0;
}
