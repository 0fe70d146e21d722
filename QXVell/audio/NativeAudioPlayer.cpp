#include "QXVell/audio/NativeAudioPlayer.h"

#include <algorithm>

#include "QXVell/audio/AACDecoder.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Log.h"

namespace qxvell {

std::unique_ptr<NativeAudioPlayer> NativeAudioPlayer::start(Environment environment) {
    if (!environment.clockMs) environment.clockMs = [] { return Clock::ms(); };
    std::unique_ptr<NativeAudioPlayer> player(new NativeAudioPlayer(std::move(environment)));
    player->thread_ = NamedThread("native-audio", [raw = player.get()] { raw->run(); });
    if (!player->thread_.joinable()) {
        Log::write("[声音] 开不了放声音的线程");
        return nullptr;
    }
    return player;
}

NativeAudioPlayer::NativeAudioPlayer(Environment environment) : env_(std::move(environment)) {}

NativeAudioPlayer::~NativeAudioPlayer() { stop(); }

bool NativeAudioPlayer::submit(ByteView body) {
    {
        std::lock_guard<std::mutex> guard(lock_);
        if (stopping_) return false;
        ++counters_.taken;
        if (body.size() > kMaxPacket) {
            ++counters_.undecoded;
            return true;
        }
        // Behind: the oldest sound goes, the newest is what the listener wants.
        while (queue_.size() >= kMaxQueued) {
            queue_.pop_front();
            ++counters_.queueDrops;
        }
        queue_.emplace_back(body.begin(), body.end());
    }
    wake_.notify_one();
    return true;
}

void NativeAudioPlayer::stop() {
    {
        std::lock_guard<std::mutex> guard(lock_);
        stopping_ = true;
        queue_.clear();
    }
    wake_.notify_all();
    std::lock_guard<std::mutex> join(joinLock_);
    thread_.join();
}

NativeAudioPlayer::Counters NativeAudioPlayer::counters() const {
    std::lock_guard<std::mutex> guard(lock_);
    return counters_;
}

void NativeAudioPlayer::run() {
    auto decoder = AACDecoder::create();
    if (!decoder) failed("没有 AAC 解码器");
    for (;;) {
        Bytes packet;
        {
            std::unique_lock<std::mutex> guard(lock_);
            wake_.wait(guard, [&] { return stopping_ || !queue_.empty(); });
            if (stopping_) break;
            packet = std::move(queue_.front());
            queue_.pop_front();
        }
        size_t decoded = 0;
        if (decoder) {
            decoded = decoder->decodePacket(packet, [&](const AACDecoder::Format& format, std::span<const float> samples) {
                play(format.rate, format.channels, samples);
            });
        }
        if (decoded == 0) {
            std::lock_guard<std::mutex> guard(lock_);
            ++counters_.undecoded;
        }
    }
    // Closed on this thread, before stop returns.
    output_.reset();
}

void NativeAudioPlayer::play(int rate, int channels, std::span<const float> samples) {
    const auto count = [this](int64_t Counters::*field) {
        std::lock_guard<std::mutex> guard(lock_);
        ++(counters_.*field);
    };
    if (output_ && (rate != rate_ || channels != channels_)) output_.reset();
    if (!output_) {
        if (failures_ > 0 && env_.clockMs() < retryAt_) return count(&Counters::outputDrops);
        auto made = env_.output ? env_.output() : nullptr;
        if (!made || !made->open(rate, channels)) {
            failed(made ? made->error() : "没有声音输出");
            return count(&Counters::outputDrops);
        }
        output_ = std::move(made);
        rate_ = rate;
        channels_ = channels;
        count(&Counters::opens);
    }
    if (output_->bufferedMs() > kMaxBufferedMs) return count(&Counters::behindDrops);
    if (!output_->write(samples)) {
        failed(output_->error());
        output_.reset();
        return count(&Counters::outputDrops);
    }
    count(&Counters::written);
    if (failures_ > 0) Log::write("[声音] 又能放对方的声音了");
    failures_ = 0;
    if (!heard_) {
        heard_ = true;
        if (env_.stateChanged) env_.stateChanged(true, "");
    }
}

void NativeAudioPlayer::failed(const std::string& why) {
    const int64_t pause = kRetryMs[std::min(failures_, std::size(kRetryMs) - 1)];
    retryAt_ = env_.clockMs() + pause;
    // One line and one notice for a run of failures, not one per try.
    if (failures_++ > 0) return;
    heard_ = false;
    Log::write("[声音] 放不了对方的声音：" + why);
    if (env_.stateChanged) env_.stateChanged(false, why);
}

}  // namespace qxvell
