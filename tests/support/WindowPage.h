#pragma once
// Script in one of the program's own windows, through its developer endpoint, for the page steps
// that drive any page. No test framework here.
#include <string>
#include <utility>

#include "support/PageDriver.h"
#include "support/QXVellWindow.h"

namespace qxvell::test {

class WindowPage : public PageDriver {
public:
    // `name`: the window's name ("screen-1", "mirror-1", …); empty for the main window.
    WindowPage(QXVellWindow& window, std::string name) : window_(window), name_(std::move(name)) {}
    std::optional<JSON::Value> evaluate(const std::string& expression, int64_t timeoutMs = 30000) override {
        const auto answer = window_.eval("return (" + expression + ");", name_, timeoutMs);
        if (!answer) return error_ = "no answer from the endpoint", std::nullopt;
        if (answer->status != 200) return error_ = JSON::text(answer->document), std::nullopt;
        return answer->document.get("result");
    }
    bool typeText(const std::string&) override { return false; }
    std::string error() const override { return error_; }

private:
    QXVellWindow& window_;
    std::string name_;
    std::string error_;
};

}  // namespace qxvell::test
