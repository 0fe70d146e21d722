#include "QXVell/feedback/RecordingStream.h"

#include "QXVell/feedback/RegionGrabber.h"
#include "QXVell/feedback/WebmRecorder.h"

namespace qxvell {

namespace {

class XGrabber : public FeedbackCapture::Grabber {
public:
    explicit XGrabber(std::string display) : display_(std::move(display)) {}
    std::string start(const FeedbackCapture::Rect& m, int outWidth, int outHeight,
                      const std::vector<unsigned long>& exclude, const FeedbackCapture::Rect& s) override {
        return grabber_.start(display_, {m.x, m.y, m.width, m.height}, outWidth, outHeight, exclude,
                              {s.x, s.y, s.width, s.height});
    }
    std::optional<Bytes> jpeg(int waitMs) override { return grabber_.jpeg(waitMs); }
    std::string failure() const override { return grabber_.failure(); }
    void stop() override { grabber_.stop(); }
    std::shared_ptr<const RegionGrabber::Frame> newest() const { return grabber_.newest(); }

private:
    const std::string display_;
    RegionGrabber grabber_;
};

class XEncoder : public FeedbackCapture::Encoder {
public:
    explicit XEncoder(std::unique_ptr<WebmRecorder> recorder) : recorder_(std::move(recorder)) {}
    void stopPictures() override { recorder_->stop(); }
    bool finish(std::string* error) override { return recorder_->finish(error); }
    int64_t bytes() const override { return recorder_->bytes(); }

private:
    std::unique_ptr<WebmRecorder> recorder_;
};

}  // namespace

std::shared_ptr<FeedbackCapture::Grabber> makeRegionGrabber(const std::string& display) {
    return std::make_shared<XGrabber>(display);
}

std::unique_ptr<FeedbackCapture::Encoder> startWebmEncoder(const std::string& path, int width, int height, int fps,
                                                           const std::shared_ptr<FeedbackCapture::Grabber>& grabber,
                                                           std::string* error) {
    auto source = std::dynamic_pointer_cast<XGrabber>(grabber);
    if (!source) {
        if (error) *error = "没有画面来源";
        return nullptr;
    }
    auto recorder = WebmRecorder::create(path, width, height, fps, error);
    if (!recorder) return nullptr;
    // The pump holds the grabber as long as it runs; the grabber never waits on the pump.
    recorder->start([source] { return source->newest(); });
    return std::make_unique<XEncoder>(std::move(recorder));
}

}  // namespace qxvell
