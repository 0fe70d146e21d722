#pragma once
// A WebM file of VP8 video written from a picture source: a pump thread takes the newest picture
// at a fixed rate, libavcodec's libvpx encoder encodes it in real time and libavformat's webm
// muxer writes it to the file.
//
// Beside the agreed shape: Source names the picture source's type; the file is truncated when
// opened; frames() counts pictures handed to the encoder, which drops some when the screen changes
// faster than its constant rate carries.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "QXVell/feedback/RegionGrabber.h"

namespace qxvell {

class WebmRecorder {
public:
    using Source = std::function<std::shared_ptr<const RegionGrabber::Frame>()>;

    // VP8 at width x height (even, at least 2), bit rate from the size, muxed into `path`, which
    // must exist as a regular file (it is opened without following links and truncated). Null
    // and `error` set when the file, the encoder or the muxer cannot be opened.
    static std::unique_ptr<WebmRecorder> create(const std::string& path, int width, int height, int fps,
                                                std::string* error);
    ~WebmRecorder();  // stops the pump, never leaves a thread behind
    WebmRecorder(const WebmRecorder&) = delete;
    WebmRecorder& operator=(const WebmRecorder&) = delete;

    // Starts the thread "feedback-webm": `fps` times a second it takes source() (null: nothing
    // yet) and encodes it, with timestamps from the pump's own clock. Pictures of another size
    // are scaled. Called once.
    void start(Source source);
    // Takes no picture after this: the pump ends once the one in hand is encoded; finish still
    // completes the file. Any thread; returns at once.
    void stop();
    // Stops the pump, flushes the encoder, writes the trailer and closes the file. False with
    // `error` on failure (also a write failure met on the way). Idempotent: later calls answer
    // the first one's result.
    bool finish(std::string* error);
    int64_t bytes() const;   // bytes written to the file so far, any thread
    int64_t frames() const;  // pictures handed to the encoder so far

private:
    struct State;
    explicit WebmRecorder(std::shared_ptr<State> state);
    std::shared_ptr<State> state_;
};

}  // namespace qxvell
