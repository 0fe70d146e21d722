#include "QXVell/feedback/WebmRecorder.h"

namespace qxvell {

struct WebmRecorder::State {};

std::unique_ptr<WebmRecorder> WebmRecorder::create(const std::string&, int, int, int, std::string* error) {
    if (error) *error = "还没有";
    return nullptr;
}
WebmRecorder::WebmRecorder(std::shared_ptr<State> state) : state_(std::move(state)) {}
WebmRecorder::~WebmRecorder() = default;
void WebmRecorder::start(Source) {}
bool WebmRecorder::finish(std::string*) { return false; }
int64_t WebmRecorder::bytes() const { return 0; }
int64_t WebmRecorder::frames() const { return 0; }

}  // namespace qxvell
