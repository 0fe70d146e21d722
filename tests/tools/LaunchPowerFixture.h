#pragma once
// Two instances signed in to one account, A asking B through A's local web API: the quick
// launch and remote power routes.
#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>

#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/host/Router.h"
#include "QXVellCore/host/VellHost.h"
#include "support/TwoInstances.h"

namespace qxvell::test {

class LaunchPowerFixture : public ::testing::Test {
protected:
    void TearDown() override {
        pair.reset();
        Log::resetForTesting();
    }
    void start() {
        pair = std::make_unique<TwoInstances>();
        pair->b().platform->configure([](auto& a) {
            a.supportsPower = true;
            a.supportsUpdate = true;
        });
        ASSERT_TRUE(pair->startSignedIn()) << pair->error();
        ASSERT_TRUE(pair->waitReady()) << pair->error();
    }
    // A's answer document to one request of its local web API; null when none came in time.
    static JSON::Value call(VellHost& host, const std::string& path, const JSON::Value& body, int64_t timeoutMs = 60000) {
        struct Slot {
            std::mutex lock;
            std::condition_variable done;
            std::optional<JSON::Value> reply;
        };
        auto slot = std::make_shared<Slot>();
        host.router()->handle(JSON::Value::object({{"method", "POST"}, {"path", path}, {"body", JSON::text(body)}}),
                              [slot](JSON::Value reply) {
                                  std::lock_guard<std::mutex> guard(slot->lock);
                                  slot->reply = std::move(reply);
                                  slot->done.notify_all();
                              });
        std::unique_lock<std::mutex> guard(slot->lock);
        if (!slot->done.wait_for(guard, std::chrono::milliseconds(timeoutMs), [&] { return slot->reply.has_value(); })) {
            return JSON::Value();
        }
        EXPECT_EQ(JSON::int_(*slot->reply, "status", 0), 200);
        return JSON::parseText(JSON::string(*slot->reply, "body", "")).value_or(JSON::Value());
    }
    JSON::Value apps(const JSON::Value& request) {
        return call(pair->hostA(), "/api/vell/apps", JSON::Value::object({{"id", pair->b().deviceId}, {"req", request}}));
    }
    JSON::Value power(const std::string& id, const std::string& op, const std::string& action) {
        return call(pair->hostA(), "/api/vell/power", JSON::Value::object({{"id", id}, {"op", op}, {"action", action}}));
    }

    std::unique_ptr<TwoInstances> pair;
};

}  // namespace qxvell::test
