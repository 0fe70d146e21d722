#pragma once
// Script run in one page of some browser (headless Chromium, or the program's own WebKitGTK
// window), so that the same page steps drive either. No test framework here: benchmarks use it too.
#include <cstdint>
#include <optional>
#include <string>

#include "QXVellCore/foundation/JSON.h"

namespace qxvell::test {

class PageDriver {
public:
    virtual ~PageDriver() = default;
    // The value of an expression (a promise awaited); none on an exception or time-out, the reason
    // in error().
    virtual std::optional<JSON::Value> evaluate(const std::string& expression, int64_t timeoutMs = 30000) = 0;
    // Types the text into the focused field as a user would.
    virtual bool typeText(const std::string& text) = 0;
    virtual std::string error() const = 0;
    // Repeats the expression until it is true; false after the time-out.
    bool waitFor(const std::string& expression, int64_t timeoutMs);
};

}  // namespace qxvell::test
