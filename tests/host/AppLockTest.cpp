// The app lock with a wall clock the test moves and a cheap key derivation.
#include <filesystem>

#include "QXVellCore/host/AppLock.h"
#include "QXVellCore/viewer/Viewer.h"
#include "tests/host/HostFixture.h"

namespace qxvell {
namespace {

using Obj = JSON::Value;

class AppLockTest : public test::HostFixture {
protected:
    std::unique_ptr<AppLock> makeLock() {
        return std::make_unique<AppLock>(*host, [this] { return now; }, 1000);
    }
    static JSON::Value post(AppLock& lock, const char* action, const char* key, const char* password,
                            const char* key2 = nullptr, const char* password2 = nullptr) {
        Obj body = Obj::object({{"action", action}, {key, password}});
        if (key2) body.set(key2, password2);
        return lock.handle(body, "POST");
    }

    void SetUp() override {
        HostFixture::SetUp();
        host = &make();
    }

    VellHost* host = nullptr;
    int64_t now = 1'700'000'000'000;
};

TEST_F(AppLockTest, WrongPasswordsWaitLongerFromTheFifth) {
    auto lock = makeLock();
    ASSERT_TRUE(JSON::bool_(post(*lock, "set", "password", "right1"), "success", false));
    struct Step {
        const char* error;
        const char* message;
    };
    const Step steps[] = {
        {"bad_password", "密码不对，还能试 4 次"}, {"bad_password", "密码不对，还能试 3 次"},
        {"bad_password", "密码不对，还能试 2 次"}, {"bad_password", "密码不对，还能试 1 次"},
        {"wait", "错误次数太多，30 秒后再试"},     {"wait", "错误次数太多，60 秒后再试"},
        {"wait", "错误次数太多，120 秒后再试"},    {"wait", "错误次数太多，240 秒后再试"},
        {"wait", "错误次数太多，480 秒后再试"},    {"wait", "错误次数太多，900 秒后再试"},
        {"wait", "错误次数太多，900 秒后再试"},
    };
    int n = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(++n);
        const JSON::Value reply = post(*lock, "unlock", "password", "wrong");
        EXPECT_FALSE(JSON::bool_(reply, "success", true));
        EXPECT_EQ(JSON::string(reply, "error", ""), step.error);
        EXPECT_EQ(JSON::string(reply, "message", ""), step.message);
        if (n == 5) {
            // Ten seconds later the attempt is refused unchecked and not counted.
            now += 10000;
            const JSON::Value early = post(*lock, "unlock", "password", "right1");
            EXPECT_EQ(JSON::string(early, "message", ""), "错误次数太多，20 秒后再试");
            EXPECT_EQ(JSON::int_(*JSON::dict(early, "appLock"), "fails", 0), 5);
        }
        now += 1'000'000;
    }
    EXPECT_EQ(JSON::int_(lock->state(), "fails", 0), 11);
    EXPECT_EQ(JSON::int_(lock->state(), "left", -1), 0);
}

TEST_F(AppLockTest, RightPasswordAfterThreeWrongOnesResetsTheCount) {
    auto lock = makeLock();
    post(*lock, "set", "password", "right1");
    for (int i = 0; i < 3; ++i) post(*lock, "unlock", "password", "nope");
    EXPECT_EQ(JSON::int_(lock->state(), "left", 0), 2);
    const JSON::Value reply = post(*lock, "unlock", "password", "right1");
    EXPECT_TRUE(JSON::bool_(reply, "success", false));
    const JSON::Value state = *JSON::dict(reply, "appLock");
    EXPECT_EQ(JSON::int_(state, "fails", -1), 0);
    EXPECT_EQ(JSON::int_(state, "left", -1), 5);
}

TEST_F(AppLockTest, AStoredPasswordStartsLockedAndTheFileIsPrivate) {
    {
        auto lock = makeLock();
        post(*lock, "set", "password", "right1");
        EXPECT_FALSE(lock->isLocked());
    }
    EXPECT_EQ(std::filesystem::status(data / "data" / "app-lock.json").permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    auto restarted = makeLock();
    EXPECT_TRUE(restarted->isLocked());
    EXPECT_TRUE(JSON::bool_(restarted->state(), "on", false));
    EXPECT_TRUE(JSON::bool_(restarted->state(), "locked", false));
    // "set" with a password in force needs the right current one.
    EXPECT_EQ(JSON::string(post(*restarted, "set", "password", "newpass", "current", "bad"), "error", ""), "bad_password");
    EXPECT_TRUE(JSON::bool_(post(*restarted, "set", "password", "newpass", "current", "right1"), "success", false));
}

TEST_F(AppLockTest, AMalformedFileMeansNoPassword) {
    const auto file = data / "data" / "app-lock.json";
    for (const char* contents : {
             // 15-byte salt
             R"({"fails":0,"hash":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","salt":"AAAAAAAAAAAAAAAAAAAA","until":0})",
             R"({"fails":0,"hash":"not base64!","salt":"AAAAAAAAAAAAAAAAAAAAAA==","until":0})",
             "[1,2]",
             ""}) {
        test::writeFile(file, contents);
        auto lock = makeLock();
        EXPECT_FALSE(JSON::bool_(lock->state(), "on", true)) << contents;
        EXPECT_FALSE(lock->isLocked()) << contents;
    }
}

TEST_F(AppLockTest, WeakPasswordsAreRefused) {
    auto lock = makeLock();
    for (const char* weak : {"abc", "123456789012345678901234567890123", "      ", "\n\t \n"}) {
        const JSON::Value reply = post(*lock, "set", "password", weak);
        EXPECT_EQ(JSON::string(reply, "error", ""), "weak") << weak;
        EXPECT_EQ(JSON::string(reply, "message", ""), "密码需要 4–32 位");
    }
    EXPECT_FALSE(JSON::bool_(lock->state(), "on", true));
    // Four Chinese characters are four, not twelve bytes' worth.
    EXPECT_TRUE(JSON::bool_(post(*lock, "set", "password", "四个汉字"), "success", false));
}

TEST_F(AppLockTest, AFailedSaveKeepsTheOldPassword) {
    auto lock = makeLock();
    post(*lock, "set", "password", "right1");
    // Folder permissions do not stop root, so the write is made to fail by a folder standing
    // where the file goes: the rename over it is refused.
    const auto file = data / "data" / "app-lock.json";
    std::filesystem::remove(file);
    std::filesystem::create_directories(file / "inside");
    const JSON::Value reply = post(*lock, "set", "password", "other1", "current", "right1");
    EXPECT_EQ(JSON::string(reply, "error", ""), "storage");
    EXPECT_EQ(JSON::string(reply, "message", ""), "保存应用锁失败，请检查数据目录权限");
    EXPECT_FALSE(lock->confirmPassword("right1").has_value());
    EXPECT_TRUE(lock->confirmPassword("other1").has_value());
}

TEST_F(AppLockTest, UnavailableWithoutADesktopTag) {
    platform->configure([](auto& a) { a.platformTags = {"lock"}; });
    auto lock = makeLock();
    EXPECT_EQ(lock->handle(Obj::object(), "GET"), Obj::object({{"success", false}, {"error", "unsupported"}}));
    EXPECT_TRUE(lock->allows("/api/vell/sessions", "GET", Obj::object()));
    EXPECT_FALSE(lock->confirmPassword("x").has_value());
}

TEST_F(AppLockTest, GateLetsThroughOnlyWhatTheLockPageNeeds) {
    auto lock = makeLock();
    post(*lock, "set", "password", "right1");
    EXPECT_TRUE(lock->allows("/api/vell/sessions", "GET", Obj::object()));
    lock->lockNow();
    EXPECT_EQ(platform->eventsNamed("control-released").back().payload, Obj::object({{"reason", 3}}));
    EXPECT_EQ(platform->callsNamed("setWindowsHiddenForLock").back().args, Obj::array({true}));

    for (const char* path : {"/api/app/state", "/api/applock", "/api/vell/mask"}) {
        EXPECT_TRUE(lock->allows(path, "POST", Obj::object())) << path;
    }
    for (const char* action : {"quit", "cancelQuit", "show"}) {
        EXPECT_TRUE(lock->allows("/api/app/window", "POST", Obj::object({{"action", action}}))) << action;
    }
    for (const char* action : {"quitConfirmed", "maximize", ""}) {
        EXPECT_FALSE(lock->allows("/api/app/window", "POST", Obj::object({{"action", action}}))) << action;
    }
    // Reading the window state is no command; a read answers the state whatever its body says.
    EXPECT_TRUE(lock->allows("/api/app/window", "GET", Obj::object()));
    EXPECT_TRUE(lock->allows("/api/app/window", "GET", Obj::object({{"action", "maximize"}})));
    EXPECT_FALSE(lock->allows("/api/vell/sessions", "GET", Obj::object()));

    auto session = std::make_shared<ViewSession>();
    session->wanted = true;
    session->peer = "dev1";
    {
        std::lock_guard<std::recursive_mutex> guard(host->viewer()->lock);
        host->viewer()->sessions.push_back(session);
    }
    const Obj off = Obj::object({{"on", false}});
    EXPECT_TRUE(lock->allows("/api/vell/open", "POST", Obj::object({{"id", "dev1"}, {"config", off}})));
    EXPECT_FALSE(lock->allows("/api/vell/open", "GET", Obj::object({{"id", "dev1"}, {"config", off}})));
    EXPECT_FALSE(lock->allows("/api/vell/open", "POST", Obj::object({{"id", "dev2"}, {"config", off}})));
    EXPECT_FALSE(lock->allows("/api/vell/open", "POST",
                              Obj::object({{"id", "dev1"}, {"config", Obj::object({{"on", true}})}})));
    EXPECT_FALSE(lock->allows("/api/vell/open", "POST", Obj::object({{"id", "dev1"}})));

    EXPECT_TRUE(JSON::bool_(post(*lock, "unlock", "password", "right1"), "success", false));
    EXPECT_TRUE(lock->allows("/api/vell/sessions", "GET", Obj::object()));
}

}  // namespace
}  // namespace qxvell
