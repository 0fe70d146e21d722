#pragma once
// The feedback capture tool's desktop without a display: the GUI loop is a queue the test runs,
// overlays and shots are recorded, the watch timer is ticked by hand; a recording's file lives in
// memory, its grabber and encoder do what the test sets, its workers wait until the test runs them.
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "QXVell/feedback/FeedbackCapture.h"

namespace qxvell::test {

// One call of a capture's update.
struct CaptureReport {
    std::string status;
    std::optional<Bytes> data;
    int64_t ms = 0;
    std::string code;
};

class FakeFeedbackDesktop : public FeedbackCapture::Desktop {
public:
    struct OverlayRecord {
        FeedbackCapture::Monitor monitor;
        std::string page, query;
        FeedbackCapture::BridgeHook hook;
        std::function<bool()> escape;
        std::vector<std::string> scripts;
        bool keyboard = false;
        bool open = true;
        FeedbackCapture::Rect frame;  // the recorder bar's
        unsigned long windowId = 0;
    };
    struct MemoryFile {
        std::string path;
        Bytes bytes;
        bool open = true, removed = false;
        bool failWrites = false;
        size_t appends = 0;
    };
    // The grab stream: its start answers `startFailure`, its pictures are `picture`.
    struct Grabber : FeedbackCapture::Grabber {
        std::string startFailure;
        std::optional<Bytes> picture;
        std::string failureText;
        int starts = 0;
        bool stopped = false;
        FeedbackCapture::Rect monitor, source;
        int outWidth = 0, outHeight = 0;
        std::vector<unsigned long> exclude;

        std::string start(const FeedbackCapture::Rect& m, int w, int h, const std::vector<unsigned long>& x,
                          const FeedbackCapture::Rect& s) override {
            ++starts;
            monitor = m;
            outWidth = w;
            outHeight = h;
            exclude = x;
            source = s;
            return startFailure;
        }
        std::optional<Bytes> jpeg(int) override { return stopped ? std::nullopt : picture; }
        std::string failure() const override { return failureText; }
        void stop() override { stopped = true; }
    };
    // The encoder: `bytes` is what the test says was written; `finish` writes `output` to the file.
    struct EncoderRecord {
        std::string path;
        int width = 0, height = 0, fps = 0;
        std::shared_ptr<FeedbackCapture::Grabber> grabber;
        int64_t bytes = 0;
        Bytes output;
        bool failFinish = false;
        int finishes = 0;
        bool alive = true;
        bool picturesStopped = false;
    };
    struct Shot {
        FeedbackCapture::Rect rect;
        bool dev = false;
        std::string id;
        std::function<void(FeedbackCapture::ShotResult)> done;
    };
    // What the test sees; shared with the desktop, which the tool owns.
    struct State {
        std::deque<std::function<void()>> posted;
        std::vector<FeedbackCapture::Monitor> monitors;
        std::optional<std::pair<int, int>> pointer;
        bool failOverlays = false;
        std::vector<std::shared_ptr<OverlayRecord>> overlays;
        bool mainVisible = true;
        int hides = 0, shows = 0;
        std::function<void()> tick;
        std::vector<Shot> shots;
        // Recording.
        bool failFile = false, failBar = false, failBorder = false, failEncoder = false, failWork = false;
        std::vector<std::shared_ptr<MemoryFile>> files;
        std::shared_ptr<OverlayRecord> bar;
        std::optional<FeedbackCapture::Rect> border;  // while shown
        int iconifies = 0;
        bool mainExists = true;
        std::shared_ptr<Grabber> grabber = std::make_shared<Grabber>();
        std::vector<std::shared_ptr<EncoderRecord>> encoders;
        Bytes encoderOutput;  // what the next encoder writes when it finishes
        std::deque<std::pair<std::string, std::function<std::function<void()>()>>> jobs;

        // Runs the waiting workers; what they hand back waits in `posted`.
        void runWork() {
            while (!jobs.empty()) {
                auto job = std::move(jobs.front().second);
                jobs.pop_front();
                posted.push_back(job());
            }
        }
        std::shared_ptr<MemoryFile> file() const { return files.empty() ? nullptr : files.back(); }
        void runPosted() {
            while (!posted.empty()) {
                auto work = std::move(posted.front());
                posted.pop_front();
                work();
            }
        }
        size_t openOverlays() const {
            size_t n = 0;
            for (const auto& o : overlays) n += o->open ? 1 : 0;
            return n;
        }
    };

    explicit FakeFeedbackDesktop(std::shared_ptr<State> state) : state_(std::move(state)) {}

    void post(std::function<void()> work) override { state_->posted.push_back(std::move(work)); }
    std::vector<FeedbackCapture::Monitor> monitors() override { return state_->monitors; }
    std::optional<std::pair<int, int>> pointer() override { return state_->pointer; }
    std::unique_ptr<FeedbackCapture::Overlay> openOverlay(const FeedbackCapture::Monitor& monitor,
                                                          const std::string& page, const std::string& query,
                                                          FeedbackCapture::BridgeHook hook,
                                                          std::function<bool()> escape) override {
        if (state_->failOverlays) return nullptr;
        auto record = std::make_shared<OverlayRecord>();
        record->monitor = monitor;
        record->page = page;
        record->query = query;
        record->hook = std::move(hook);
        record->escape = std::move(escape);
        state_->overlays.push_back(record);
        return std::make_unique<Overlay>(record);
    }
    bool mainWindowVisible() override { return state_->mainVisible; }
    void hideMainWindow() override {
        ++state_->hides;
        state_->mainVisible = false;
    }
    void showMainWindow() override {
        ++state_->shows;
        state_->mainVisible = true;
    }
    void startWatch(std::function<void()> tick) override { state_->tick = std::move(tick); }
    void stopWatch() override { state_->tick = nullptr; }
    void shoot(const FeedbackCapture::Rect& rect, bool dev, const std::string& id,
               std::function<void(FeedbackCapture::ShotResult)> done) override {
        state_->shots.push_back({rect, dev, id, std::move(done)});
    }
    std::unique_ptr<FeedbackCapture::RecordingFile> createRecordingFile(const std::string& id,
                                                                        std::string* error) override {
        if (state_->failFile) {
            *error = "盘满了";
            return nullptr;
        }
        auto file = std::make_shared<MemoryFile>();
        file->path = "/memory/qxvell-feedback-" + id + ".webm";
        state_->files.push_back(file);
        return std::make_unique<File>(file);
    }
    std::unique_ptr<FeedbackCapture::Overlay> openRecorderBar(const FeedbackCapture::Rect& frame,
                                                              const std::string& page, const std::string& query,
                                                              FeedbackCapture::BridgeHook hook) override {
        if (state_->failBar) return nullptr;
        auto record = std::make_shared<OverlayRecord>();
        record->frame = frame;
        record->page = page;
        record->query = query;
        record->hook = std::move(hook);
        record->windowId = 0x400001;
        state_->bar = record;
        return std::make_unique<Overlay>(record);
    }
    std::unique_ptr<FeedbackCapture::Border> openBorder(const FeedbackCapture::Rect& frame) override {
        if (state_->failBorder) return nullptr;
        state_->border = frame;
        return std::make_unique<Border>(state_);
    }
    bool iconifyMainWindow() override {
        if (!state_->mainExists) return false;
        ++state_->iconifies;
        state_->mainVisible = false;
        return true;
    }
    std::shared_ptr<FeedbackCapture::Grabber> makeGrabber() override { return state_->grabber; }
    std::unique_ptr<FeedbackCapture::Encoder> startEncoder(const std::string& path, int width, int height, int fps,
                                                           const std::shared_ptr<FeedbackCapture::Grabber>& grabber,
                                                           std::string* error) override {
        if (state_->failEncoder) {
            *error = "没有编码器";
            return nullptr;
        }
        auto record = std::make_shared<EncoderRecord>();
        record->path = path;
        record->width = width;
        record->height = height;
        record->fps = fps;
        record->grabber = grabber;
        record->output = state_->encoderOutput;
        state_->encoders.push_back(record);
        return std::make_unique<Encoder>(record, state_);
    }
    bool work(const std::string& name, std::function<std::function<void()>()> job) override {
        if (state_->failWork) return false;
        state_->jobs.emplace_back(name, std::move(job));
        return true;
    }

private:
    class Overlay : public FeedbackCapture::Overlay {
    public:
        explicit Overlay(std::shared_ptr<OverlayRecord> record) : record_(std::move(record)) {}
        ~Overlay() override { record_->open = false; }
        void evaluate(const std::string& script) override { record_->scripts.push_back(script); }
        void takeKeyboard() override { record_->keyboard = true; }
        unsigned long windowId() const override { return record_->windowId; }

    private:
        std::shared_ptr<OverlayRecord> record_;
    };
    class Border : public FeedbackCapture::Border {
    public:
        explicit Border(std::shared_ptr<State> state) : state_(std::move(state)) {}
        ~Border() override { state_->border.reset(); }
        std::vector<unsigned long> windowIds() const override { return {0x500001, 0x500002, 0x500003, 0x500004}; }

    private:
        std::shared_ptr<State> state_;
    };
    class File : public FeedbackCapture::RecordingFile {
    public:
        explicit File(std::shared_ptr<MemoryFile> file) : file_(std::move(file)) {}
        ~File() override {
            file_->open = false;
            file_->removed = true;
        }
        const std::string& path() const override { return file_->path; }
        bool append(ByteView bytes) override {
            if (!file_->open || file_->failWrites) return false;
            ++file_->appends;
            file_->bytes.insert(file_->bytes.end(), bytes.begin(), bytes.end());
            return true;
        }
        void close() override { file_->open = false; }
        std::optional<Bytes> read() override {
            if (file_->removed) return std::nullopt;
            return file_->bytes;
        }

    private:
        std::shared_ptr<MemoryFile> file_;
    };
    class Encoder : public FeedbackCapture::Encoder {
    public:
        Encoder(std::shared_ptr<EncoderRecord> record, std::shared_ptr<State> state)
            : record_(std::move(record)), state_(std::move(state)) {}
        ~Encoder() override { record_->alive = false; }
        void stopPictures() override { record_->picturesStopped = true; }
        bool finish(std::string* error) override {
            if (record_->finishes++ == 0) {
                for (const auto& f : state_->files)
                    if (f->path == record_->path && !f->removed) {
                        f->bytes = record_->output;
                        record_->bytes = int64_t(f->bytes.size());
                    }
            }
            if (record_->failFinish) *error = "写不完";
            return !record_->failFinish;
        }
        int64_t bytes() const override { return record_->bytes; }

    private:
        std::shared_ptr<EncoderRecord> record_;
        std::shared_ptr<State> state_;
    };

    std::shared_ptr<State> state_;
};

}  // namespace qxvell::test
