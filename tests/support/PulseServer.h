#pragma once
// A private sound server for tests: the system's PulseAudio daemon as a child of the test, with
// its home and runtime folders in a temporary folder, two null outputs ("qxt_a", the default,
// and "qxt_b", 48 kHz stereo) and a socket that only this server's address reaches. Clients
// find it through address() (or PULSE_SERVER set to it); the user's own server is never touched.
// Sound goes into it through Player.
#include <sys/types.h>

#include <memory>
#include <string>
#include <vector>

#include "support/TempDir.h"

typedef struct pa_simple pa_simple;

namespace qxvell::test {

class PulseServer {
public:
    static constexpr int kRate = 48000;

    // None when the daemon does not answer within 20 s.
    static std::unique_ptr<PulseServer> start();
    ~PulseServer();
    PulseServer(const PulseServer&) = delete;
    PulseServer& operator=(const PulseServer&) = delete;

    // Ends the daemon at once, as a crash would; restart brings up a fresh one at the same address.
    void kill();
    bool restart();

    // "unix:<folder>/native"
    const std::string& address() const { return address_; }
    // Runs pactl against this server; its exit status, with what it printed in `output`.
    int pactl(const std::vector<std::string>& args, std::string* output = nullptr) const;
    // The index of the module that made this output; -1 when there is none.
    int moduleOf(const std::string& sink) const;
    std::string defaultSink() const;

    // One playback stream of 48 kHz interleaved stereo float into an output (empty: the default).
    class Player {
    public:
        ~Player();
        Player(const Player&) = delete;
        Player& operator=(const Player&) = delete;
        // Blocks while the server's buffer is full, so sound goes in at the rate it is played.
        bool write(const std::vector<float>& samples);
        // Waits until what was written has been played.
        bool drain();

    private:
        friend class PulseServer;
        explicit Player(pa_simple* s) : s_(s) {}
        pa_simple* s_;
    };
    // None when the server refuses the stream. latencyMs bounds the stream's buffer.
    std::unique_ptr<Player> player(const std::string& sink = "", int latencyMs = 50) const;

    // One record stream of 48 kHz interleaved stereo float from a source ("<output>.monitor" hears
    // what plays into an output; the null outputs never pause, so their monitors run in real time).
    class Recorder {
    public:
        ~Recorder();
        Recorder(const Recorder&) = delete;
        Recorder& operator=(const Recorder&) = delete;
        // Blocks until that many frames have been recorded; false when the stream broke.
        bool read(std::vector<float>& samples, size_t frames);

    private:
        friend class PulseServer;
        explicit Recorder(pa_simple* s) : s_(s) {}
        pa_simple* s_;
    };
    // None when the server refuses the stream; fragmentMs is how often the server hands sound over.
    std::unique_ptr<Recorder> recorder(const std::string& source, int fragmentMs = 10) const;

    static std::vector<float> tone(double hz, double seconds, float amplitude = 0.5f);
    static std::vector<float> silence(double seconds);

private:
    PulseServer() = default;
    bool launch();
    TempDir dir_;
    pid_t pid_ = -1;
    std::string address_;
};

// The groups' ADTS frames through libavcodec's AAC decoder.
struct DecodedAudio {
    bool ok = false;  // every frame decoded
    int profile = -1;
    int rate = 0;
    int channels = 0;
    std::vector<float> samples;  // interleaved stereo
};
DecodedAudio decodeAdts(const std::vector<uint8_t>& frames);
// The frequency (Hz, whole) with the most energy between lowHz and highHz in the left channel.
double spectralPeak(const std::vector<float>& stereo, int rate, double lowHz, double highHz);

}  // namespace qxvell::test
