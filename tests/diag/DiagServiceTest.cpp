// The worker "diag" of a started host: the device report at start and at the top of a rotated log,
// session reports at the interval, and nothing after the host's stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "QXVell/EnvGuard.h"
#include "QXVell/Eventually.h"
#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/agent/AgentSession.h"
#include "QXVellCore/diag/Diag.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/foundation/WorkerSet.h"
#include "host/HostFixture.h"

namespace qxvell {
namespace {

using test::EnvGuard;

std::vector<std::string> logLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Brings the log past its rotation size with the next line, without sending megabytes to
// standard error.
void rotateLog(const std::string& path) {
    {
        std::ofstream out(path, std::ios::app | std::ios::binary);
        out << std::string(size_t(Log::kRotateBytes), 'x') << '\n';
    }
    Log::reopen();
    Log::write("[测试] 轮转");
}

// The text after the time stamp ("yyyy-MM-dd HH:mm:ss.SSS ").
std::string textOf(const std::string& line) { return line.size() > 24 ? line.substr(24) : ""; }

std::vector<std::string> reportLines(const std::vector<std::string>& lines) {
    std::vector<std::string> out;
    for (const auto& line : lines) {
        const std::string text = textOf(line);
        if (text.starts_with("[设备]") || text.starts_with("[状态]")) out.push_back(text);
    }
    return out;
}

class DiagServiceTest : public test::HostFixture {};

TEST_F(DiagServiceTest, ReportsAtStartAfterRotationAndEachIntervalUntilStop) {
    EnvGuard interval("QXVELL_STATUS_MS", "200");
    VellHost& host = make();
    // One live view session without a stream, so that every interval writes a session report.
    auto session = std::make_shared<AgentSession>();
    session->sid = "s1";
    session->peer = "aaaaaaaabbbbbbbb";
    session->path = "relay";
    session->state = AgentSession::State::live;
    {
        std::lock_guard<std::mutex> guard(host.agent()->lock);
        host.agent()->sessions.push_back(session);
    }
    const std::string path = Log::path();
    host.start();

    // The start report, then at least two session reports one interval apart.
    ASSERT_TRUE(test::eventually([&] {
        const auto reports = reportLines(logLines(path));
        return std::count_if(reports.begin(), reports.end(), [](const auto& t) { return t.starts_with("[状态]"); }) >= 2;
    }));
    std::vector<std::string> reports = reportLines(logLines(path));
    ASSERT_GE(reports.size(), 6u);
    for (size_t i = 0; i < 5; ++i) EXPECT_TRUE(reports[i].starts_with("[设备]")) << reports[i];
    EXPECT_TRUE(reports[4].ends_with(" · 启动")) << reports[4];
    EXPECT_EQ(reports[5], "[状态] 被控：aaaaaaaa（relay，没在推画面）");

    // Past the rotation size: the fresh file starts with a device report of its own.
    rotateLog(path);
    ASSERT_TRUE(test::eventually([&] {
        const auto lines = reportLines(logLines(path));
        return std::any_of(lines.begin(), lines.end(), [](const auto& t) { return t.ends_with(" · 日志轮转"); });
    }));
    // The fresh file: the log's own notice, perhaps a session report that was being written, then
    // the device report.
    const std::vector<std::string> fresh = logLines(path);
    ASSERT_FALSE(fresh.empty());
    EXPECT_TRUE(textOf(fresh[0]).starts_with("[日志]")) << fresh[0];
    const auto first = std::find_if(fresh.begin(), fresh.end(), [](const auto& l) { return textOf(l).starts_with("[设备]"); });
    ASSERT_LE(std::distance(first, fresh.end()), std::ptrdiff_t(fresh.size()));
    ASSERT_GE(std::distance(first, fresh.end()), 5);
    for (auto line = fresh.begin() + 1; line != first; ++line) EXPECT_TRUE(textOf(*line).starts_with("[状态]")) << *line;
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(textOf(first[i]).starts_with("[设备]")) << first[i];
    EXPECT_TRUE(textOf(first[4]).ends_with(" · 日志轮转")) << first[4];

    host.stop();
    EXPECT_EQ(host.workers().count(), 0u) << "the worker is joined";
    // Neither the interval nor a rotation writes anything any more.
    const size_t stoppedAt = logLines(path).size();
    Log::write("[测试] 标记");
    std::vector<std::string> after = logLines(path);
    ASSERT_EQ(after.size(), stoppedAt + 1);
    EXPECT_EQ(textOf(after.back()), "[测试] 标记");
    rotateLog(path);
    Log::write("[测试] 轮转之后");
    after = logLines(path);
    EXPECT_EQ(reportLines(after), std::vector<std::string>{});
}

TEST_F(DiagServiceTest, ALoginWindowHostStillReportsWhenThePlatformSupportsIt) {
    EnvGuard interval("QXVELL_STATUS_MS", "200");
    VellHost& host = make(true, true);
    EXPECT_FALSE(host.diag()->isEnabled());
    host.start();
    const std::string path = Log::path();
    ASSERT_TRUE(test::eventually([&] {
        const auto lines = reportLines(logLines(path));
        return std::any_of(lines.begin(), lines.end(), [](const auto& t) { return t.ends_with(" · 启动"); });
    }));
    host.stop();
}

}  // namespace
}  // namespace qxvell
