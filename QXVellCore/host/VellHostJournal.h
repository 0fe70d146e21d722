#pragma once
// What the stand-in services answer and remember until their subsystems arrive: each records the
// calls the host makes of it here, so the order of construction, start and stop can be checked.
#include <string>
#include <vector>

#include "QXVellCore/foundation/JSON.h"
#include "QXVellCore/foundation/Locked.h"

namespace qxvell {

class VellHostJournal {
public:
    void add(std::string entry) {
        entries_.withLock([&](auto& list) { list.push_back(std::move(entry)); });
    }
    std::vector<std::string> entries() const { return entries_.get(); }
    void clear() { entries_.set({}); }

private:
    Locked<std::vector<std::string>> entries_;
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
