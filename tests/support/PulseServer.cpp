#include "support/PulseServer.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}
#include <fcntl.h>
#include <pulse/simple.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <thread>

extern char** environ;

namespace qxvell::test {

namespace {

bool answers(const std::string& socketPath) {
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strncpy(addr.sun_path, socketPath.c_str(), sizeof addr.sun_path - 1);
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    close(fd);
    return ok;
}

std::string quoted(const std::string& s) {
    std::string out = "'";
    for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

}  // namespace

std::unique_ptr<PulseServer> PulseServer::start() {
    std::unique_ptr<PulseServer> server(new PulseServer());
    const auto& dir = server->dir_.path();
    server->address_ = "unix:" + (dir / "native").string();
    writeFile(dir / "server.pa",
              "load-module module-null-sink sink_name=qxt_a rate=48000 channels=2\n"
              "load-module module-null-sink sink_name=qxt_b rate=48000 channels=2\n"
              "set-default-sink qxt_a\n"
              "load-module module-native-protocol-unix socket=" + (dir / "native").string() + " auth-anonymous=1\n");
    if (!server->launch()) return nullptr;
    return server;
}

bool PulseServer::launch() {
    const auto& dir = dir_.path();
    const std::string socketPath = (dir / "native").string();
    // The child's whole environment is made before fork: nothing but exec runs after it.
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        bool keep = true;
        for (const char* drop : {"HOME=", "XDG_RUNTIME_DIR=", "DISPLAY=", "DBUS_SESSION_BUS_ADDRESS=", "PULSE_"})
            if (entry.rfind(drop, 0) == 0) keep = false;
        if (keep) env.push_back(entry);
    }
    env.push_back("HOME=" + dir.string());
    env.push_back("XDG_RUNTIME_DIR=" + dir.string());
    env.push_back("DBUS_SESSION_BUS_ADDRESS=disabled:");
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const std::string script = (dir / "server.pa").string();
    const std::string log = (dir / "server.log").string();
    const char* argv[] = {"pulseaudio", "--daemonize=no", "--exit-idle-time=-1", "-n", "-F", script.c_str(),
                          "--use-pid-file=no", nullptr};
    const pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        if (out >= 0) {
            dup2(out, 1);
            dup2(out, 2);
        }
        execve("/usr/bin/pulseaudio", const_cast<char**>(argv), envp.data());
        _exit(127);
    }
    pid_ = pid;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!answers(socketPath)) {
        if (std::chrono::steady_clock::now() > deadline || waitpid(pid, nullptr, WNOHANG) == pid) {
            kill();
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

void PulseServer::kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
    // A killed server leaves its socket behind; the next one binds it anew.
    std::error_code ec;
    std::filesystem::remove(dir_.path() / "native", ec);
}

bool PulseServer::restart() {
    kill();
    return launch();
}

PulseServer::~PulseServer() { kill(); }

int PulseServer::pactl(const std::vector<std::string>& args, std::string* output) const {
    std::string command = "PULSE_SERVER=" + quoted(address_) + " HOME=" + quoted(dir_.path().string()) + " pactl";
    for (const auto& a : args) command += " " + quoted(a);
    command += " 2>&1";
    FILE* p = popen(command.c_str(), "r");
    if (!p) return -1;
    std::string text;
    char buf[4096];
    size_t n = 0;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    const int status = pclose(p);
    if (output) *output = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int PulseServer::moduleOf(const std::string& sink) const {
    std::string out;
    if (pactl({"list", "short", "modules"}, &out) != 0) return -1;
    std::istringstream lines(out);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.find("module-null-sink") != std::string::npos && line.find("sink_name=" + sink + " ") != std::string::npos)
            return std::atoi(line.c_str());
    }
    return -1;
}

std::string PulseServer::defaultSink() const {
    std::string out;
    if (pactl({"get-default-sink"}, &out) != 0) return "";
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

std::unique_ptr<PulseServer::Player> PulseServer::player(const std::string& sink, int latencyMs) const {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, kRate, 2};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.tlength = static_cast<uint32_t>(latencyMs * kRate / 1000 * 8);
    attr.prebuf = static_cast<uint32_t>(-1);
    attr.minreq = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(-1);
    int error = 0;
    pa_simple* s = pa_simple_new(address_.c_str(), "qxvell-test", PA_STREAM_PLAYBACK, sink.empty() ? nullptr : sink.c_str(),
                                 "test sound", &spec, nullptr, &attr, &error);
    if (!s) return nullptr;
    return std::unique_ptr<Player>(new Player(s));
}

PulseServer::Player::~Player() { pa_simple_free(s_); }

std::unique_ptr<PulseServer::Recorder> PulseServer::recorder(const std::string& source, int fragmentMs) const {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, kRate, 2};
    pa_buffer_attr attr{};
    attr.maxlength = static_cast<uint32_t>(-1);
    attr.fragsize = static_cast<uint32_t>(fragmentMs * kRate / 1000 * 8);
    int error = 0;
    pa_simple* s = pa_simple_new(address_.c_str(), "qxvell-test", PA_STREAM_RECORD, source.c_str(), "test listener", &spec,
                                 nullptr, &attr, &error);
    if (!s) return nullptr;
    return std::unique_ptr<Recorder>(new Recorder(s));
}

PulseServer::Recorder::~Recorder() { pa_simple_free(s_); }

bool PulseServer::Recorder::read(std::vector<float>& samples, size_t frames) {
    samples.resize(frames * 2);
    int error = 0;
    return pa_simple_read(s_, samples.data(), samples.size() * sizeof(float), &error) == 0;
}

bool PulseServer::Player::write(const std::vector<float>& samples) {
    int error = 0;
    return pa_simple_write(s_, samples.data(), samples.size() * sizeof(float), &error) == 0;
}

bool PulseServer::Player::drain() {
    int error = 0;
    return pa_simple_drain(s_, &error) == 0;
}

std::vector<float> PulseServer::tone(double hz, double seconds, float amplitude) {
    const auto frames = static_cast<size_t>(seconds * kRate);
    std::vector<float> out(frames * 2);
    for (size_t i = 0; i < frames; ++i) {
        const auto v = static_cast<float>(amplitude * std::sin(2 * M_PI * hz * static_cast<double>(i) / kRate));
        out[2 * i] = v;
        out[2 * i + 1] = v;
    }
    return out;
}

std::vector<float> PulseServer::silence(double seconds) {
    return std::vector<float>(static_cast<size_t>(seconds * kRate) * 2, 0.0f);
}

DecodedAudio decodeAdts(const std::vector<uint8_t>& frames) {
    DecodedAudio result;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_AAC);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    result.ok = ctx && packet && frame && avcodec_open2(ctx, codec, nullptr) == 0;
    size_t at = 0;
    while (result.ok && at < frames.size()) {
        if (frames.size() - at < 7 || frames[at] != 0xFF || (frames[at + 1] & 0xF0) != 0xF0) {
            result.ok = false;
            break;
        }
        const size_t length = (static_cast<size_t>(frames[at + 3] & 0x03) << 11) | (static_cast<size_t>(frames[at + 4]) << 3) |
                              (frames[at + 5] >> 5);
        if (length < 8 || at + length > frames.size()) {
            result.ok = false;
            break;
        }
        av_new_packet(packet, static_cast<int>(length));
        std::memcpy(packet->data, frames.data() + at, length);
        at += length;
        if (avcodec_send_packet(ctx, packet) < 0) result.ok = false;
        av_packet_unref(packet);
        while (result.ok && avcodec_receive_frame(ctx, frame) == 0) {
            result.profile = ctx->profile;
            result.rate = frame->sample_rate;
            result.channels = frame->ch_layout.nb_channels;
            const auto* l = reinterpret_cast<const float*>(frame->data[0]);
            const auto* r = reinterpret_cast<const float*>(frame->data[result.channels > 1 ? 1 : 0]);
            for (int i = 0; i < frame->nb_samples; ++i) {
                result.samples.push_back(l[i]);
                result.samples.push_back(r[i]);
            }
        }
    }
    av_frame_free(&frame);
    av_packet_free(&packet);
    avcodec_free_context(&ctx);
    return result;
}

double spectralPeak(const std::vector<float>& stereo, int rate, double lowHz, double highHz) {
    double best = 0, bestHz = 0;
    const size_t n = stereo.size() / 2;
    for (double hz = lowHz; hz <= highHz; hz += 1) {
        // Goertzel on the left channel.
        const double w = 2 * M_PI * hz / rate;
        const double k = 2 * std::cos(w);
        double s1 = 0, s2 = 0;
        for (size_t i = 0; i < n; ++i) {
            const double s = stereo[2 * i] + k * s1 - s2;
            s2 = s1;
            s1 = s;
        }
        const double power = s1 * s1 + s2 * s2 - k * s1 * s2;
        if (power > best) {
            best = power;
            bestHz = hz;
        }
    }
    return bestHz;
}

}  // namespace qxvell::test
