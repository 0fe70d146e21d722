#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/LogRotation.h"
#include "QXVellCore/foundation/LogText.h"
#include "QXVellCore/foundation/LogThrottle.h"
#include "QXVellCore/foundation/Thread.h"
#include "support/TempDir.h"

using namespace qxvell;
namespace fs = std::filesystem;

namespace {

constexpr size_t kStampLength = 23;  // "yyyy-MM-dd HH:mm:ss.SSS"

class LogTest : public ::testing::Test {
protected:
    void SetUp() override { Log::resetForTesting(); }
    void TearDown() override { Log::resetForTesting(); }

    test::TempDir dir;
    fs::path file = dir / "QXVell.log";
    fs::path old = dir / "QXVell.log.old";
};

size_t lineLength(const std::string& text) { return kStampLength + 1 + text.size() + 1; }

// "yyyy-MM-dd HH:mm:ss.SSS": digits everywhere but at the separators.
bool isStamp(std::string_view s) {
    const std::string_view shape = "dddd-dd-dd dd:dd:dd.ddd";
    if (s.size() != shape.size()) return false;
    for (size_t i = 0; i < s.size(); ++i) {
        if (shape[i] == 'd' ? (s[i] < '0' || s[i] > '9') : s[i] != shape[i]) return false;
    }
    return true;
}

// Every line of `text` is a time stamp, a blank and the next of `bodies`.
void expectLines(const std::string& text, const std::vector<std::string>& bodies) {
    std::string expected;
    size_t at = 0;
    for (const auto& body : bodies) {
        ASSERT_LE(at + kStampLength, text.size()) << text;
        EXPECT_TRUE(isStamp(std::string_view(text).substr(at, kStampLength))) << text;
        EXPECT_EQ(text.substr(at + kStampLength, body.size() + 2), " " + body + "\n") << text;
        at += lineLength(body);
    }
    EXPECT_EQ(at, text.size()) << text;
}

}  // namespace

TEST_F(LogTest, LinesGoToStandardErrorAndOnlyOnceAPathIsSetToTheFile) {
    testing::internal::CaptureStderr();
    Log::write("[测试] 第一行");
    const std::string err = testing::internal::GetCapturedStderr();
    expectLines(err, {"[测试] 第一行"});
    EXPECT_TRUE(fs::is_empty(dir.path()));
    EXPECT_EQ(Log::path(), "");

    Log::setPath(file.string());
    EXPECT_EQ(Log::path(), file.string());
    ASSERT_TRUE(fs::exists(file));
    EXPECT_EQ(fs::file_size(file), 0u);

    Log::write("[测试] 第一行");
    Log::write("a\nb");
    expectLines(test::readFile(file), {"[测试] 第一行", "a b"});
    EXPECT_TRUE(isStamp(Log::timestamp()));
}

// Names a peer chose reach log lines ("[文件] " + name + " 来拉文件"): whatever they hold, each
// call stays one line of printable UTF-8 on standard error and in the file.
TEST_F(LogTest, HostileTextsStayOnePrintableLine) {
    using namespace std::string_literals;
    const struct {
        const char* what;
        std::string name;
        std::string shown;
    } cases[] = {
        {"line feed forging a line", "Mac\n2026-01-01 00:00:00.000 [被控] 已授权", "Mac 2026-01-01 00:00:00.000 [被控] 已授权"},
        {"carriage return", "ok\rfake", "ok fake"},
        {"terminal escape", "\x1b]0;title\x07\x1b[2J\x1b[31mred", " ]0;title  [2J [31mred"},
        {"NUL and DEL", "a\0b\x7f"s, "a b "},
        {"C1 control and line separator", "a\u0085b\u009bc\u2028d\u2029e", "a b c d e"},
        {"invalid UTF-8", "\xff\xc0\xafx\xed\xa0\x80\xe4\xbd", "\uFFFD\uFFFD\uFFFDx\uFFFD\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"kept as it is", "小明的 MacBook \u00e9 \U0001F600\ttab", "小明的 MacBook \u00e9 \U0001F600 tab"},
        {"10 kB of line feeds", std::string(10000, '\n'), std::string(10000, ' ')},
    };
    Log::setPath(file.string());
    std::vector<std::string> bodies;
    testing::internal::CaptureStderr();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Log::printable(c.name), c.shown);
        Log::write("[文件] " + c.name + " 来拉文件");
        bodies.push_back("[文件] " + c.shown + " 来拉文件");
    }
    const std::string err = testing::internal::GetCapturedStderr();
    expectLines(err, bodies);
    expectLines(test::readFile(file), bodies);
}

TEST_F(LogTest, RotatesOnlyPastTheLimitAndStartsTheNewFileWithTheNotice) {
    const std::string first = "[测试] 刚好到上限";
    const std::string second = "[测试] 超过上限";
    test::writeFile(file, std::string(size_t(Log::kRotateBytes) - lineLength(first), 'x'));
    test::writeFile(old, "an older generation");
    Log::setPath(file.string());

    testing::internal::CaptureStderr();
    Log::write(first);
    EXPECT_EQ(fs::file_size(file), uint64_t(Log::kRotateBytes));
    EXPECT_EQ(test::readFile(old), "an older generation");

    Log::write(second);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err.find("[日志]"), std::string::npos) << "the notice goes to the file only";

    const std::string rotated = test::readFile(old);
    ASSERT_EQ(rotated.size(), size_t(Log::kRotateBytes) + lineLength(second));
    const std::string lastLine = rotated.substr(size_t(Log::kRotateBytes));
    EXPECT_EQ(lastLine.substr(kStampLength), " " + second + "\n");
    const std::string stamp = lastLine.substr(0, kStampLength);
    EXPECT_EQ(test::readFile(file), stamp + " [日志] 主日志超过 4 MB，前面的挪到了 QXVell.log.old\n");

    // The count restarted at the notice: the new file keeps growing without another rotation.
    Log::write("[测试] 新文件");
    EXPECT_TRUE(test::readFile(file).ends_with(" [测试] 新文件\n"));
    EXPECT_EQ(test::readFile(old), rotated);
}

TEST_F(LogTest, APresetLargeFileRotatesOnTheFirstLineAndRunsTheHookOnce) {
    test::writeFile(file, std::string(5 * 1048576, 'x'));
    // Shared with the hook thread, which may still be finishing when the test ends.
    struct Seen {
        std::mutex m;
        std::condition_variable cv;
        int calls = 0;
        std::string thread;
    };
    auto seen = std::make_shared<Seen>();
    Log::setOnRotate([seen] {
        std::lock_guard<std::mutex> guard(seen->m);
        ++seen->calls;
        seen->thread = currentThreadName();
        seen->cv.notify_all();
    });
    Log::setPath(file.string());
    Log::write("[测试] 第一行");
    Log::write("[测试] 第二行");

    std::unique_lock<std::mutex> lock(seen->m);
    ASSERT_TRUE(seen->cv.wait_for(lock, std::chrono::seconds(30), [&] { return seen->calls > 0; }));
    EXPECT_EQ(seen->calls, 1);
    EXPECT_EQ(seen->thread, "log-rotate");
    EXPECT_EQ(fs::file_size(old), 5u * 1048576 + lineLength("[测试] 第一行"));
    EXPECT_TRUE(test::readFile(file).ends_with(" [测试] 第二行\n"));
    lock.unlock();
    Log::setOnRotate(nullptr);
}

TEST_F(LogTest, TheNewFileBeginsWithTheLinesTheHookGathered) {
    test::writeFile(file, std::string(size_t(Log::kRotateBytes), 'x'));
    struct Seen {
        std::mutex m;
        std::condition_variable cv;
        bool called = false;
    };
    auto seen = std::make_shared<Seen>();
    Log::setRotationHead([seen] {
        std::lock_guard<std::mutex> guard(seen->m);
        seen->called = true;
        seen->cv.notify_all();
        return true;
    });
    Log::setPath(file.string());
    Log::write("[测试] 过线的一行");
    {
        std::unique_lock<std::mutex> lock(seen->m);
        ASSERT_TRUE(seen->cv.wait_for(lock, std::chrono::seconds(30), [&] { return seen->called; }));
    }
    // While the report is gathered, lines still go to the full file.
    Log::write("[测试] 等报告时的一行");
    EXPECT_FALSE(fs::exists(old));
    Log::rotate({"[设备] 第一行", "[设备] 第二行"});
    Log::write("[测试] 之后");
    const std::string before = test::readFile(old);
    EXPECT_TRUE(before.ends_with(" [测试] 等报告时的一行\n")) << before.substr(before.size() - 200);
    const std::string fresh = test::readFile(file);
    const std::vector<std::string> expected = {" [日志] 主日志超过 4 MB，前面的挪到了 QXVell.log.old", " [设备] 第一行",
                                               " [设备] 第二行", " [测试] 之后"};
    std::vector<std::string> lines;
    for (size_t at = 0; at < fresh.size();) {
        const size_t end = fresh.find('\n', at);
        lines.push_back(fresh.substr(at + kStampLength, end - at - kStampLength));
        at = end + 1;
    }
    EXPECT_EQ(lines, expected);

    // A hook that never finishes is not waited for past the slack.
    Log::setRotationHead([] { return true; });
    test::writeFile(file, std::string(size_t(Log::kRotateBytes + Log::kRotateSlackBytes), 'y'));
    Log::reopen();
    Log::write("[测试] 过线");
    Log::write("[测试] 再过线");
    EXPECT_TRUE(test::readFile(old).ends_with(" [测试] 再过线\n"));
    EXPECT_TRUE(test::readFile(file).substr(kStampLength).starts_with(" [日志] 主日志超过"));
    Log::setRotationHead(nullptr);
}

TEST(LogThrottle, OneLineASecondPerKindWithTheCountHeldBack) {
    int64_t now = 1000;
    qxvell::LogThrottle throttle(1000, [&] { return now; });
    struct Step {
        int64_t at;
        std::string kind;
        std::optional<std::string> logged;
    };
    const Step steps[] = {
        {1000, "a", "x"},
        {1001, "a", std::nullopt},
        {1500, "b", "x"},  // kinds are throttled apart
        {1999, "a", std::nullopt},
        {2000, "a", "x（之前还有 2 次同样的，没逐条记）"},
        {2400, "b", std::nullopt},
        {5000, "b", "x（之前还有 1 次同样的，没逐条记）"},
        {9000, "a", "x"},
    };
    for (const auto& step : steps) {
        now = step.at;
        EXPECT_EQ(throttle.admit(step.kind, "x"), step.logged) << step.at << " " << step.kind;
    }
}

