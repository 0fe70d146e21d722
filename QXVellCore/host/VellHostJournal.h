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
