// Files between two instances on loopback, tmpfs at both ends (/dev/shm; $QXVELL_BENCH_DIR names
// another folder, such as one on a disk).
//
// Goodput of one 1 GiB file sent from A to B (`Transfers.send` until B's copy is done), on a link
// over TCP and on punched reliable UDP, each as a ratio of a plain copy of the same file through a
// loopback TCP socket pair into a file in the same run.
//
// The time A takes to pull a folder of 5000 files of 4 KiB from B (the pull route until its "done"
// event), beside a `tar` stream of the same folder over loopback TCP (one tar packing into the
// socket, one unpacking from it) in the same run.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/agent/AgentSession.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/Random.h"
#include "QXVellCore/foundation/TcpSocket.h"
#include "QXVellCore/foundation/Thread.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/tools/Tools.h"
#include "QXVellCore/tools/Transfers.h"
#include "QXVellCore/viewer/Viewer.h"
#include "QXVellServices/RendezvousService.h"
#include "TappedPlatform.h"
#include "support/LoopbackTcp.h"
#include "support/TwoInstances.h"

using namespace qxvell;
namespace fs = std::filesystem;

namespace {

constexpr uint64_t kBigBytes = uint64_t(1) << 30;
constexpr int kSmallFiles = 5000;
constexpr size_t kSmallBytes = 4096;
constexpr size_t kChunk = 65536;

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// A folder of its own under /dev/shm (or under $QXVELL_BENCH_DIR, to measure a disk), removed at
// the end.
struct ShmDir {
    ShmDir() {
        const char* parent = std::getenv("QXVELL_BENCH_DIR");
        std::string name = std::string(parent && *parent ? parent : "/dev/shm") + "/qxvell-bench-XXXXXX";
        if (::mkdtemp(name.data())) path = name;
    }
    ~ShmDir() {
        std::error_code ignored;
        if (!path.empty()) fs::remove_all(path, ignored);
    }
    fs::path path;
};

bool writeWhole(int fd, const uint8_t* data, size_t size) {
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n <= 0) return false;
        data += n;
        size -= size_t(n);
    }
    return true;
}

enum class Road { tcp, punched };

struct World {
    ShmDir shm;
    std::unique_ptr<test::TwoInstances> pair;
    std::shared_ptr<bench::TappedPlatform> platformA = std::make_shared<bench::TappedPlatform>();
    std::mutex lock;
    std::condition_variable changed;
    std::optional<JSON::Value> pullEnd;  // the last pull's "done" or "failed" event
    std::string error;
    bool bigMade = false;  // written by the first run that needs it

    fs::path big() const { return shm.path / "a-send" / "big.bin"; }
    fs::path smallFolder() const { return shm.path / "b-hold" / "small"; }
    fs::path receivedByA() const { return shm.path / "a-recv"; }
    fs::path receivedByB() const { return shm.path / "b-recv"; }
};

// 1 GiB of random 1 MiB blocks.
bool makeBig(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    bool ok = true;
    for (uint64_t done = 0; ok && done < kBigBytes; done += 1 << 20) {
        const Bytes block = Random::bytes(1 << 20);
        ok = writeWhole(fd, block.data(), block.size());
    }
    ::close(fd);
    return ok;
}

std::unique_ptr<World>& madeWorld() {
    static std::unique_ptr<World> w;
    return w;
}

World& world() {
    auto& slot = madeWorld();
    if (slot) return *slot;
    slot = std::make_unique<World>();
    World& w = *slot;
    if (w.shm.path.empty()) {
        w.error = "no folder for the files";
        return w;
    }
    for (const auto& p : {w.big().parent_path(), w.smallFolder(), w.receivedByA(), w.receivedByB()}) {
        fs::create_directories(p);
    }
    const Bytes filler = Random::bytes(kSmallBytes);
    for (int i = 0; i < kSmallFiles; ++i) {
        char name[16];
        std::snprintf(name, sizeof name, "%05d.bin", i);
        const int fd = ::open((w.smallFolder() / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || !writeWhole(fd, filler.data(), filler.size())) w.error = "could not write the small files";
        if (fd >= 0) ::close(fd);
    }
    w.pair = std::make_unique<test::TwoInstances>();
    w.pair->a().platform = w.platformA;
    if (!w.pair->startSignedIn() || !w.pair->waitReady()) {
        w.error = w.pair->error();
        return w;
    }
    w.pair->a().platform->configure([&](auto& a) { a.receiveDirectory = w.receivedByA(); });
    w.pair->b().platform->configure([&](auto& a) { a.receiveDirectory = w.receivedByB(); });
    World* self = &w;
    w.platformA->setTap([self](const std::string&, const std::string& name, const JSON::Value& payload) {
        if (name != "fs-pull") return false;
        const std::string state = JSON::string(payload, "state", "");
        if (state == "done" || state == "failed") {
            std::lock_guard<std::mutex> guard(self->lock);
            self->pullEnd = payload;
            self->changed.notify_all();
        }
        return true;
    });
    return w;
}

// The world with its 1 GiB file, which only the runs that send it wait for.
World& worldWithBig() {
    World& w = world();
    if (w.error.empty() && !w.bigMade) {
        if (makeBig(w.big())) {
            w.bigMade = true;
        } else {
            w.error = "could not write the 1 GiB file";
        }
    }
    return w;
}

void useRoad(test::TwoInstances& pair, Road road) {
    auto& rv = pair.services().rendezvous();
    auto& viewer = *pair.hostA().viewer();
    if (road == Road::tcp) {
        rv.setNetPolicy("");
        rv.setLanRoute(std::vector<std::string>{"127.0.0.1"}, pair.hostB().agent()->tcpPort());
        viewer.setAllowP2p(false);
    } else {
        rv.setNetPolicy("p2p");
        rv.setLanRoute(std::vector<std::string>{}, 0);
        viewer.setAllowP2p(true);
    }
}

// The road of B's newest live file session, as B sees it (an idle one of an earlier run may
// still be there).
std::string fileRoadOfB(test::TwoInstances& pair) {
    Agent& agent = *pair.hostB().agent();
    std::lock_guard<std::mutex> guard(agent.lock);
    for (auto s = agent.sessions.rbegin(); s != agent.sessions.rend(); ++s) {
        if ((*s)->mode == "file" && (*s)->state == AgentSession::State::live) return (*s)->path;
    }
    return "";
}

struct Outcome {
    std::string error;
    double seconds = 0;
    std::string road;
};

Outcome sendBig(Road road) {
    Outcome out;
    World& w = worldWithBig();
    if (!w.error.empty()) {
        out.error = w.error;
        return out;
    }
    useRoad(*w.pair, road);
    auto& transfers = *w.pair->hostA().transfers();
    const auto began = std::chrono::steady_clock::now();
    const JSON::Value reply = transfers.send({w.pair->b().deviceId}, {w.big().string()}, "");
    const int64_t id = JSON::int_(reply, "id", 0);
    if (!JSON::bool_(reply, "success", false)) {
        out.error = "send refused: " + JSON::text(reply);
        return out;
    }
    std::string state;
    const int64_t due = Clock::ms() + 600000;
    while (Clock::ms() < due) {
        if (out.road.empty()) out.road = fileRoadOfB(*w.pair);
        for (const auto& job : transfers.list().elements()) {
            if (JSON::int_(job, "id", 0) == id) state = JSON::string(JSON::array(job, "targets").at(0), "state", "");
        }
        if (state == "done" || state == "failed" || state == "canceled") break;
        sleepMs(2);
    }
    out.seconds = seconds(began);
    std::error_code ignored;
    const bool whole = fs::file_size(w.receivedByB() / "big.bin", ignored) == kBigBytes;
    if (state != "done" || !whole) out.error = "the transfer ended " + state;
    for (const auto& e : fs::directory_iterator(w.receivedByB())) fs::remove_all(e.path(), ignored);
    transfers.clear();
    return out;
}

// The same file through a loopback TCP socket pair into a file, 64 KiB at a time.
Outcome plainCopy() {
    Outcome out;
    World& w = worldWithBig();
    if (!w.error.empty()) {
        out.error = w.error;
        return out;
    }
    auto [dialled, accepted] = test::loopbackTcpPair();
    if (!dialled) {
        out.error = "no loopback TCP pair";
        return out;
    }
    const fs::path target = w.receivedByB() / "plain.bin";
    const auto began = std::chrono::steady_clock::now();
    std::atomic<uint64_t> received{0};
    NamedThread reader("bench-copy", [&, socket = accepted] {
        const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (fd < 0) return;
        while (received.load() < kBigBytes) {
            auto got = socket->read(kChunk, 10000);
            if (!got || got->empty() || !writeWhole(fd, got->data(), got->size())) break;
            received += got->size();
        }
        ::fdatasync(fd);
        ::close(fd);
    });
    const int source = ::open(w.big().c_str(), O_RDONLY | O_CLOEXEC);
    Bytes buffer(kChunk);
    for (;;) {
        const ssize_t n = source < 0 ? -1 : ::read(source, buffer.data(), buffer.size());
        if (n <= 0 || !dialled->write(ByteView(buffer.data(), size_t(n)))) break;
    }
    if (source >= 0) ::close(source);
    reader.join();
    out.seconds = seconds(began);
    if (received.load() != kBigBytes) out.error = "the plain copy fell short";
    std::error_code ignored;
    fs::remove(target, ignored);
    return out;
}

Outcome pullSmall() {
    Outcome out;
    World& w = world();
    if (!w.error.empty()) {
        out.error = w.error;
        return out;
    }
    useRoad(*w.pair, Road::tcp);
    {
        std::lock_guard<std::mutex> guard(w.lock);
        w.pullEnd.reset();
    }
    const auto began = std::chrono::steady_clock::now();
    const JSON::Value reply = w.pair->hostA().tools()->handlePullRoute(w.pair->b().deviceId, {w.smallFolder().string()});
    if (!JSON::bool_(reply, "success", false)) {
        out.error = "pull refused: " + JSON::text(reply);
        return out;
    }
    std::optional<JSON::Value> end;
    const int64_t due = Clock::ms() + 300000;
    while (!end && Clock::ms() < due) {
        if (out.road.empty()) out.road = fileRoadOfB(*w.pair);
        std::unique_lock<std::mutex> guard(w.lock);
        w.changed.wait_for(guard, std::chrono::milliseconds(20), [&] { return w.pullEnd.has_value(); });
        end = w.pullEnd;
    }
    out.seconds = seconds(began);
    if (!end || JSON::string(*end, "state", "") != "done" || JSON::int_(*end, "files", 0) != kSmallFiles) {
        out.error = "the pull ended " + (end ? JSON::text(*end) : std::string("never"));
    }
    std::error_code ignored;
    for (const auto& e : fs::directory_iterator(w.receivedByA())) fs::remove_all(e.path(), ignored);
    return out;
}

// Starts `argv` with its standard input or output on `fd` (the other one /dev/null); the pid.
pid_t spawn(const std::vector<std::string>& args, int fd, bool asInput) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(asInput ? fd : null, 0);
        ::dup2(asInput ? null : fd, 1);
        ::execv(argv[0], argv.data());
        ::_exit(127);
    }
    ::close(null);
    return pid;
}

bool reaped(pid_t pid) {
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// tar packs the folder into one end of a loopback TCP pair, a second tar unpacks it from the other.
Outcome tarStream() {
    Outcome out;
    World& w = world();
    if (!w.error.empty()) {
        out.error = w.error;
        return out;
    }
    auto [dialled, accepted] = test::loopbackTcpPair();
    if (!dialled) {
        out.error = "no loopback TCP pair";
        return out;
    }
    const fs::path into = w.receivedByA() / "tar";
    fs::create_directories(into);
    const auto began = std::chrono::steady_clock::now();
    const pid_t unpack = spawn({"/usr/bin/tar", "-xf", "-", "-C", into.string()}, accepted->fd(), true);
    const pid_t pack = spawn({"/usr/bin/tar", "-cf", "-", "-C", w.smallFolder().parent_path().string(), "small"},
                             dialled->fd(), false);
    const bool packed = reaped(pack);
    // The unpacking end reads to the end of the stream: this side's half of the pair ends it.
    ::shutdown(dialled->fd(), SHUT_WR);
    const bool unpacked = reaped(unpack);
    out.seconds = seconds(began);
    size_t files = 0;
    std::error_code ignored;
    for (const auto& e : fs::directory_iterator(into / "small", ignored)) files += e.is_regular_file() ? 1 : 0;
    if (!packed || !unpacked || files != kSmallFiles) out.error = "tar did not carry every file";
    fs::remove_all(into, ignored);
    return out;
}

void report(benchmark::State& state, const Outcome& o, double bytes, const Outcome* ref) {
    if (!o.error.empty()) {
        state.SkipWithError(o.error.c_str());
        return;
    }
    state.SetIterationTime(o.seconds);
    state.counters["seconds"] = o.seconds;
    if (bytes > 0) state.counters["MBps"] = bytes / o.seconds / 1e6;
    if (ref && ref->error.empty() && ref->seconds > 0) {
        state.counters[bytes > 0 ? "goodputRatio" : "timeRatio"] = bytes > 0 ? ref->seconds / o.seconds : o.seconds / ref->seconds;
    }
    if (!o.road.empty()) state.SetLabel("road " + o.road);
}

Outcome& copyReference() {
    static Outcome r = plainCopy();
    return r;
}

Outcome& tarReference() {
    static Outcome r = tarStream();
    return r;
}

void BM_PlainTcpCopy1GiB(benchmark::State& state) {
    for (auto _ : state) report(state, copyReference(), double(kBigBytes), nullptr);
}
void BM_SendOnTcpLink1GiB(benchmark::State& state) {
    Outcome o;
    for (auto _ : state) {
        o = sendBig(Road::tcp);
        report(state, o, double(kBigBytes), &copyReference());
    }
}
void BM_SendOnPunchedUdp1GiB(benchmark::State& state) {
    Outcome o;
    for (auto _ : state) {
        o = sendBig(Road::punched);
        report(state, o, double(kBigBytes), &copyReference());
    }
}
void BM_TarStream5000x4KiB(benchmark::State& state) {
    for (auto _ : state) report(state, tarReference(), 0, nullptr);
}
void BM_Pull5000x4KiB(benchmark::State& state) {
    Outcome o;
    for (auto _ : state) {
        o = pullSmall();
        report(state, o, 0, &tarReference());
    }
}

}  // namespace

#define QXVELL_FILE_BENCH(fn) BENCHMARK(fn)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond)
QXVELL_FILE_BENCH(BM_PlainTcpCopy1GiB);
QXVELL_FILE_BENCH(BM_SendOnTcpLink1GiB);
QXVELL_FILE_BENCH(BM_SendOnPunchedUdp1GiB);
QXVELL_FILE_BENCH(BM_TarStream5000x4KiB);
QXVELL_FILE_BENCH(BM_Pull5000x4KiB);

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The two instances stop, and the files go, before the program's statics do.
    madeWorld().reset();
    Log::resetForTesting();
    return 0;
}
