#pragma once
// What the stand-in services answer until their subsystems arrive, and where they report the calls
// the host makes of them. Only a test attaches a recorder, to check the order of construction,
// start and stop; without one nothing is kept (the arguments carry passwords and pairing codes).
#include <memory>
#include <string>
#include <vector>

#include "QXVellCore/foundation/JSON.h"

namespace qxvell {

class CallRecorder {
public:
    virtual ~CallRecorder() = default;
    // Called on the calling service's thread; may be called from several threads at once.
    virtual void record(const std::string& entry) = 0;
};

class VellHostJournal {
public:
    explicit VellHostJournal(std::shared_ptr<CallRecorder> recorder = nullptr) : recorder_(std::move(recorder)) {}
    void add(const std::string& entry) const {
        if (recorder_) recorder_->record(entry);
    }
    const std::shared_ptr<CallRecorder>& recorder() const { return recorder_; }

private:
    const std::shared_ptr<CallRecorder> recorder_;
};

// The answer of an operation whose service is not in this build yet.
inline JSON::Value unsupportedAnswer() {
    return JSON::Value::object({{"success", false}, {"error", "unsupported"}, {"message", "这个版本还没有这项功能"}});
}

}  // namespace qxvell

namespace qxvell {

// One journal line: the operation's name and its arguments, each as text.
namespace journal_detail {
inline std::string arg(const std::string& v) { return v; }
inline std::string arg(const char* v) { return v; }
inline std::string arg(bool v) { return v ? "true" : "false"; }
inline std::string arg(int64_t v) { return std::to_string(v); }
inline std::string arg(int v) { return std::to_string(v); }
inline std::string arg(const JSON::Value& v) { return JSON::text(v); }
inline std::string arg(const std::vector<std::string>& v) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) out += (i ? "," : "") + v[i];
    return out + "]";
}
}  // namespace journal_detail

template <typename... Args>
std::string journalEntry(const std::string& name, const Args&... args) {
    std::string out = name;
    ((out += " " + journal_detail::arg(args)), ...);
    return out;
}

}  // namespace qxvell
