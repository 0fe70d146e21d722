#pragma once
// The feedback capture tool's desktop without a display: the GUI loop is a queue the test runs,
// overlays and shots are recorded, the watch timer is ticked by hand.
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "QXVell/feedback/FeedbackCapture.h"

namespace qxvell::test {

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

private:
    class Overlay : public FeedbackCapture::Overlay {
    public:
        explicit Overlay(std::shared_ptr<OverlayRecord> record) : record_(std::move(record)) {}
        ~Overlay() override { record_->open = false; }
        void evaluate(const std::string& script) override { record_->scripts.push_back(script); }
        void takeKeyboard() override { record_->keyboard = true; }

    private:
        std::shared_ptr<OverlayRecord> record_;
    };

    std::shared_ptr<State> state_;
};

}  // namespace qxvell::test
