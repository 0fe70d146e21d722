#pragma once
// A host service on recording platforms, and a way to put one request through its router.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <string>

#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/SerialQueue.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/host/Router.h"
#include "QXVellCore/host/VellHost.h"
#include "support/FakeAgentPlatform.h"
#include "support/FakeHostPlatform.h"
#include "support/RecordingJournal.h"
#include "support/TempDir.h"

namespace qxvell::test {

class HostFixture : public ::testing::Test {
protected:
    void SetUp() override {
        platform->configure([&](auto& a) { a.dataDirectory = data / "data"; });
    }
    void TearDown() override {
        hosts.clear();
        Log::resetForTesting();
    }

    VellHost& make(bool dev = true, bool loginWindow = false) {
        HostConfig cfg("0.1.0", "", dev, "QXVell", data / "app-ui", "", "", "1.0");
        cfg.loginWindow = loginWindow;
        hosts.push_back(VellHost::create(std::move(cfg), platform, agentPlatform, std::make_shared<test::RecordingJournal>()));
        return *hosts.back();
    }

    // The reply record of one request, through the router's queue.
    static JSON::Value call(VellHost& host, const std::string& method, const std::string& path,
                            const JSON::Value& body = JSON::Value::object(), const std::string& window = "main",
                            const JSON::Value& query = JSON::Value::object()) {
        JSON::Value request = JSON::Value::object({{"method", method}, {"path", path}, {"body", JSON::text(body)},
                                                   {"windowId", window}, {"query", query}});
        return callRaw(host, request);
    }
    static JSON::Value callRaw(VellHost& host, const JSON::Value& request) {
        auto promise = std::make_shared<std::promise<JSON::Value>>();
        auto calls = std::make_shared<std::atomic<int>>(0);
        auto future = promise->get_future();
        host.router()->handle(request, [promise, calls](JSON::Value reply) {
            if (calls->fetch_add(1) == 0) promise->set_value(std::move(reply));
        });
        // A hang guard only: routes that check a password derive its key at the real cost,
        // which takes many seconds on a starved machine.
        if (future.wait_for(std::chrono::seconds(120)) != std::future_status::ready) {
            ADD_FAILURE() << "no reply";
            return JSON::Value();
        }
        JSON::Value reply = future.get();
        // A second completion would show up behind the first on the same queue.
        host.router()->queue().sync([] {});
        EXPECT_EQ(calls->load(), 1);
        return reply;
    }
    static JSON::Value bodyOf(const JSON::Value& reply) {
        return JSON::parseText(JSON::string(reply, "body", "")).value_or(JSON::Value());
    }

    TempDir data;
    std::shared_ptr<FakeHostPlatform> platform = std::make_shared<FakeHostPlatform>();
    std::shared_ptr<FakeAgentPlatform> agentPlatform = std::make_shared<FakeAgentPlatform>();
    std::vector<std::shared_ptr<VellHost>> hosts;
};

}  // namespace qxvell::test
