#pragma once
// A page as the platform sees it: records the events it hears and the addresses it loads.
#include <mutex>
#include <string>
#include <vector>

#include "QXVell/shell/platform/LinuxHostPlatform.h"

namespace qxvell::test {

class FakePage : public PageHost {
public:
    void emit(const std::string& name, const JSON::Value& payload) override {
        std::lock_guard guard(lock_);
        events_.push_back({name, payload});
    }
    void load(const std::string& url) override {
        std::lock_guard guard(lock_);
        loads_.push_back(url);
    }
    void reload() override {
        std::lock_guard guard(lock_);
        loads_.push_back("(again)");
    }
    std::vector<std::string> names() const {
        std::lock_guard guard(lock_);
        std::vector<std::string> out;
        for (const auto& e : events_) out.push_back(e.first);
        return out;
    }
    std::vector<JSON::Value> payloads(const std::string& name) const {
        std::lock_guard guard(lock_);
        std::vector<JSON::Value> out;
        for (const auto& e : events_)
            if (e.first == name) out.push_back(e.second);
        return out;
    }
    std::vector<std::string> loads() const {
        std::lock_guard guard(lock_);
        return loads_;
    }

private:
    mutable std::mutex lock_;
    std::vector<std::pair<std::string, JSON::Value>> events_;
    std::vector<std::string> loads_;
};

}  // namespace qxvell::test
