#include "QXVell/feedback/WebmRecorder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <chrono>
#include <condition_variable>
#include <mutex>

#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Thread.h"

namespace qxvell {

namespace {

constexpr int kIoBuffer = 64 * 1024;
constexpr int kTimeBase = 1000;  // timestamps in milliseconds

std::string avError(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return text;
}

// About a tenth of a bit per pixel and frame, within what a minute may take of the file limit.
int64_t bitRateFor(int width, int height, int fps) {
    const int64_t rate = int64_t{width} * height * std::max(fps, 1) / 10;
    return std::clamp<int64_t>(rate, 200'000, 2'000'000);
}

}  // namespace

struct WebmRecorder::State {
    ~State() {
        if (sws) sws_freeContext(sws);
        av_frame_free(&yuv);
        av_packet_free(&packet);
        avcodec_free_context(&codec);
        if (format) {
            if (format->pb) {
                av_freep(&format->pb->buffer);
                avio_context_free(&format->pb);
            }
            avformat_free_context(format);
        }
        if (fd >= 0) ::close(fd);
    }

    int fd = -1;
    int fps = 15;
    int width = 0, height = 0;
    AVFormatContext* format = nullptr;
    AVStream* stream = nullptr;
    AVCodecContext* codec = nullptr;
    AVFrame* yuv = nullptr;
    AVPacket* packet = nullptr;
    SwsContext* sws = nullptr;
    int swsWidth = 0, swsHeight = 0;
    int64_t position = 0;  // the file offset the muxer writes at
    int64_t firstMs = -1, lastPts = -1;
    std::string writeError;  // the first write that failed

    std::atomic<int64_t> size{0};  // the file's length so far
    std::atomic<int64_t> encoded{0};

    std::mutex finishing;  // a second finish waits for the first one's result
    std::mutex lock;
    std::condition_variable wake;
    bool running = false;
    bool halted = false;  // stop() came: no pump starts any more
    NamedThread pump;
    bool finished = false;
    bool finishedOk = false;
    std::string finishError;

    static int write(void* opaque, uint8_t* data, int length);
    static int64_t seek(void* opaque, int64_t offset, int whence);
    void loop(const Source& source);
    bool encode(const RegionGrabber::Frame& frame, int64_t ms, std::string& error);
    bool drain(std::string& error);
};

// The muxer's output: the file at the muxer's own position (it goes back to fill in sizes and
// the cues' place), counting the file's length as it grows.
int WebmRecorder::State::write(void* opaque, uint8_t* data, int length) {
    auto* s = static_cast<State*>(opaque);
    int done = 0;
    while (done < length) {
        const ssize_t n = ::pwrite(s->fd, data + done, static_cast<size_t>(length - done), s->position + done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            if (s->writeError.empty()) s->writeError = n < 0 ? std::string(strerror(errno)) : "写入为零";
            return AVERROR(EIO);
        }
        done += static_cast<int>(n);
    }
    s->position += length;
    if (s->position > s->size.load()) s->size.store(s->position);
    return length;
}

int64_t WebmRecorder::State::seek(void* opaque, int64_t offset, int whence) {
    auto* s = static_cast<State*>(opaque);
    const int64_t size = s->size.load();
    switch (whence & ~AVSEEK_FORCE) {
        case AVSEEK_SIZE:
            return size;
        case SEEK_SET:
            break;
        case SEEK_CUR:
            offset += s->position;
            break;
        case SEEK_END:
            offset += size;
            break;
        default:
            return AVERROR(EINVAL);
    }
    if (offset < 0) return AVERROR(EINVAL);
    s->position = offset;
    return offset;
}

std::unique_ptr<WebmRecorder> WebmRecorder::create(const std::string& path, int width, int height, int fps,
                                                   std::string* error) {
    auto fail = [&](std::string text) -> std::unique_ptr<WebmRecorder> {
        if (error) *error = std::move(text);
        return nullptr;
    };
    if (width < 2 || height < 2 || (width & 1) || (height & 1) || fps < 1)
        return fail("录屏尺寸不对（" + std::to_string(width) + "×" + std::to_string(height) + "）");
    auto s = std::make_shared<State>();
    s->width = width;
    s->height = height;
    s->fps = fps;
    s->fd = ::open(path.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (s->fd < 0) return fail("打不开录屏文件：" + std::string(strerror(errno)));
    struct stat st {};
    if (::fstat(s->fd, &st) != 0 || !S_ISREG(st.st_mode)) return fail("录屏文件不是普通文件");
    if (::ftruncate(s->fd, 0) != 0) return fail("清不空录屏文件：" + std::string(strerror(errno)));
    const int flags = ::fcntl(s->fd, F_GETFL);
    if (flags >= 0) ::fcntl(s->fd, F_SETFL, flags & ~O_NONBLOCK);

    const AVCodec* vp8 = avcodec_find_encoder_by_name("libvpx");
    if (!vp8) return fail("没有 VP8 编码器（libvpx）");
    s->codec = avcodec_alloc_context3(vp8);
    if (!s->codec) return fail("开不了 VP8 编码器");
    s->codec->width = width;
    s->codec->height = height;
    s->codec->pix_fmt = AV_PIX_FMT_YUV420P;
    s->codec->time_base = {1, kTimeBase};
    s->codec->framerate = {fps, 1};
    s->codec->bit_rate = bitRateFor(width, height, fps);
    s->codec->gop_size = fps * 2;
    s->codec->qmin = 4;
    s->codec->qmax = 63;
    // A constant rate with a second's buffer, and pictures dropped rather than the rate passed when
    // the screen changes faster than it carries: the file's size follows its length.
    s->codec->rc_min_rate = s->codec->rc_max_rate = s->codec->bit_rate;
    s->codec->rc_buffer_size = static_cast<int>(s->codec->bit_rate);
    // One thread: libvpx's helpers wait by spinning, which costs several times the work on a busy machine.
    s->codec->thread_count = 1;
    av_opt_set(s->codec->priv_data, "deadline", "realtime", 0);
    av_opt_set_int(s->codec->priv_data, "cpu-used", 8, 0);
    av_opt_set_int(s->codec->priv_data, "lag-in-frames", 0, 0);
    av_opt_set_int(s->codec->priv_data, "drop-threshold", 30, 0);

    if (avformat_alloc_output_context2(&s->format, nullptr, "webm", nullptr) < 0 || !s->format)
        return fail("没有 WebM 封装");
    if (s->format->oformat->flags & AVFMT_GLOBALHEADER) s->codec->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if (const int r = avcodec_open2(s->codec, vp8, nullptr); r < 0) return fail("开不了 VP8 编码器：" + avError(r));

    auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBuffer));
    if (!buffer) return fail("内存不够");
    s->format->pb = avio_alloc_context(buffer, kIoBuffer, 1, s.get(), nullptr, &State::write, &State::seek);
    if (!s->format->pb) {
        av_free(buffer);
        return fail("内存不够");
    }
    s->format->pb->seekable = AVIO_SEEKABLE_NORMAL;
    s->stream = avformat_new_stream(s->format, nullptr);
    if (!s->stream) return fail("内存不够");
    s->stream->time_base = {1, kTimeBase};
    avcodec_parameters_from_context(s->stream->codecpar, s->codec);
    // Clusters of a second reach the file as they close, so that bytes() follows the recording
    // closely rather than in steps of several seconds.
    AVDictionary* options = nullptr;
    av_dict_set(&options, "cluster_time_limit", "1000", 0);
    s->format->flags |= AVFMT_FLAG_FLUSH_PACKETS;
    const int r = avformat_write_header(s->format, &options);
    av_dict_free(&options);
    if (r < 0) return fail("写不了 WebM 文件头：" + (s->writeError.empty() ? avError(r) : s->writeError));

    s->yuv = av_frame_alloc();
    s->packet = av_packet_alloc();
    if (!s->yuv || !s->packet) return fail("内存不够");
    s->yuv->format = AV_PIX_FMT_YUV420P;
    s->yuv->width = width;
    s->yuv->height = height;
    if (av_frame_get_buffer(s->yuv, 0) < 0) return fail("内存不够");
    return std::unique_ptr<WebmRecorder>(new WebmRecorder(std::move(s)));
}

WebmRecorder::WebmRecorder(std::shared_ptr<State> state) : state_(std::move(state)) {}

WebmRecorder::~WebmRecorder() { finish(nullptr); }

void WebmRecorder::start(Source source) {
    State& s = *state_;
    std::lock_guard<std::mutex> guard(s.lock);
    if (s.finished || s.halted || s.pump.joinable()) return;
    s.running = true;
    // The pump uses the state alone; finish joins it before the state changes hands.
    s.pump = NamedThread("feedback-webm", [state = state_, source = std::move(source)] { state->loop(source); });
}

void WebmRecorder::stop() {
    State& s = *state_;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        s.running = false;
        s.halted = true;
    }
    s.wake.notify_all();
}

void WebmRecorder::State::loop(const Source& source) {
    const int64_t interval = std::max(1000 / fps, 1);
    int64_t due = Clock::ms();
    for (;;) {
        {
            std::unique_lock<std::mutex> guard(lock);
            wake.wait_for(guard, std::chrono::milliseconds(std::max<int64_t>(due - Clock::ms(), 0)),
                          [this] { return !running; });
            if (!running) return;
        }
        // Ticks missed under load are skipped, not made up in a burst.
        due = std::max(due + interval, Clock::ms());
        auto frame = source ? source() : nullptr;
        if (!frame || frame->width < 1 || frame->height < 1 ||
            frame->bgra.size() != static_cast<size_t>(frame->width) * static_cast<size_t>(frame->height) * 4)
            continue;
        std::string error;
        if (!encode(*frame, Clock::ms(), error)) {
            std::lock_guard<std::mutex> guard(lock);
            if (finishError.empty()) finishError = error;
            return;
        }
    }
}

bool WebmRecorder::State::encode(const RegionGrabber::Frame& frame, int64_t ms, std::string& error) {
    if (!sws || swsWidth != frame.width || swsHeight != frame.height) {
        if (sws) sws_freeContext(sws);
        sws = sws_getContext(frame.width, frame.height, AV_PIX_FMT_BGRA, width, height, AV_PIX_FMT_YUV420P,
                             SWS_BILINEAR, nullptr, nullptr, nullptr);
        swsWidth = frame.width;
        swsHeight = frame.height;
        if (!sws) {
            error = "转换不了录屏画面";
            return false;
        }
    }
    if (av_frame_make_writable(yuv) < 0) {
        error = "内存不够";
        return false;
    }
    const uint8_t* src[4] = {frame.bgra.data(), nullptr, nullptr, nullptr};
    const int srcStride[4] = {frame.width * 4, 0, 0, 0};
    sws_scale(sws, src, srcStride, 0, frame.height, yuv->data, yuv->linesize);
    if (firstMs < 0) firstMs = ms;
    // Time from the first frame, on the pump's clock; never twice the same.
    yuv->pts = std::max(ms - firstMs, lastPts + 1);
    lastPts = yuv->pts;
    if (const int r = avcodec_send_frame(codec, yuv); r < 0) {
        error = "VP8 编码失败：" + avError(r);
        return false;
    }
    encoded.fetch_add(1);
    return drain(error);
}

// Writes every packet the encoder has ready.
bool WebmRecorder::State::drain(std::string& error) {
    for (;;) {
        const int r = avcodec_receive_packet(codec, packet);
        if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return true;
        if (r < 0) {
            error = "VP8 编码失败：" + avError(r);
            return false;
        }
        if (packet->duration <= 0) packet->duration = std::max(kTimeBase / fps, 1);
        av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
        packet->stream_index = stream->index;
        const int w = av_interleaved_write_frame(format, packet);
        av_packet_unref(packet);
        if (w < 0) {
            error = "写不进录屏文件：" + (writeError.empty() ? avError(w) : writeError);
            return false;
        }
    }
}

bool WebmRecorder::finish(std::string* error) {
    State& s = *state_;
    std::lock_guard<std::mutex> once(s.finishing);
    NamedThread pump;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        if (s.finished) {
            if (error) *error = s.finishError;
            return s.finishedOk;
        }
        s.finished = true;
        s.running = false;
        pump = std::move(s.pump);
    }
    s.wake.notify_all();
    pump.join();
    // The pump is gone: the coder and the muxer are this thread's alone.
    std::string failure;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        failure = s.finishError;
    }
    if (failure.empty() && avcodec_send_frame(s.codec, nullptr) < 0) failure = "VP8 编码器收不了尾";
    if (failure.empty()) s.drain(failure);
    if (failure.empty()) {
        if (const int r = av_write_trailer(s.format); r < 0)
            failure = "写不了 WebM 文件尾：" + (s.writeError.empty() ? avError(r) : s.writeError);
    }
    if (failure.empty()) {
        avio_flush(s.format->pb);
        if (s.format->pb->error < 0 || !s.writeError.empty())
            failure = "写不进录屏文件：" + (s.writeError.empty() ? avError(s.format->pb->error) : s.writeError);
    }
    if (::close(s.fd) != 0 && failure.empty()) failure = "关不了录屏文件：" + std::string(strerror(errno));
    s.fd = -1;
    {
        std::lock_guard<std::mutex> guard(s.lock);
        s.finishError = failure;
        s.finishedOk = failure.empty();
    }
    if (error) *error = failure;
    return failure.empty();
}

int64_t WebmRecorder::bytes() const { return state_->size.load(); }

int64_t WebmRecorder::frames() const { return state_->encoded.load(); }

}  // namespace qxvell
