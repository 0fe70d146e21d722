// The tools service itself: developer overrides, the staging folder and its sweep, events, the
// host's per-session records with their teardown, and the host table's terminal kinds.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "QXVellCore/foundation/Data.h"
#include "QXVellCore/foundation/Settings.h"
#include "QXVellCore/tools/Pty.h"
#include "QXVellCore/tools/StagingFolder.h"
#include "tools/ToolsFixture.h"

namespace qxvell {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

class ToolsServiceTest : public test::ToolsFixture {};

TEST(ToolsIdle, ParsesDecimalIntegersAndClampsThem) {
    const std::pair<const char*, std::optional<int64_t>> cases[] = {
        {"100", 500},          {"9999999", 600000}, {"60000", 60000},  {"+700", 700},
        {"-5", 500},           {"500", 500},        {"600001", 600000}, {"", std::nullopt},
        {"12a", std::nullopt}, {"abc", std::nullopt}, {" 100", std::nullopt}, {"+", std::nullopt},
        {"1e3", std::nullopt}, {"9223372036854775807", 600000}, {"-9223372036854775808", 500},
        {"9223372036854775808", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(Tools::parseIdleMs(text), want) << text;
}

TEST_F(ToolsServiceTest, DeveloperOverridesApplyOnlyInADeveloperBuild) {
    struct Case {
        std::optional<std::string> value;
        bool dev;
        int64_t idle;
    };
    const Case cases[] = {
        {"100", true, 500}, {"9999999", true, 600000}, {"abc", true, 60000}, {"", true, 60000},
        {std::nullopt, true, 60000}, {"100", false, 60000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.value_or("(unset)") + (c.dev ? " dev" : " release"));
        ScopedEnv idle("QXVELL_TOOLS_IDLE_MS", c.value);
        ScopedEnv fake("QXVELL_FAKE_FS", "/tmp/fake");
        ScopedEnv clip("QXVELL_CLIP_DIR", "/tmp/clip-here");
        make(false, c.dev);
        EXPECT_EQ(tools().idle, c.idle);
        EXPECT_EQ(tools().fakeRoot, c.dev ? "/tmp/fake" : "");
        if (c.dev) {
            EXPECT_EQ(tools().clipRoot, "/tmp/clip-here");
        }
        host.reset();
    }
}

TEST_F(ToolsServiceTest, TheStagingFolderIsInTheUsersCacheNotTheSharedTemporaryFolder) {
    ScopedEnv clip("QXVELL_CLIP_DIR", std::nullopt);
    {
        ScopedEnv cache("XDG_CACHE_HOME", "/home/me/.cache-elsewhere");
        make();
        EXPECT_EQ(tools().clipRoot, "/home/me/.cache-elsewhere/QXVell/clip");
        host.reset();
    }
    ScopedEnv cache("XDG_CACHE_HOME", std::nullopt);
    ScopedEnv home("HOME", "/home/me");
    make();
    EXPECT_EQ(tools().clipRoot, "/home/me/.cache/QXVell/clip");
}

void age(const fs::path& path, int ageSeconds) {
    const struct timespec times[2] = {{time(nullptr) - ageSeconds, 0}, {time(nullptr) - ageSeconds, 0}};
    ::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW);
}

// A batch-like folder with the given age in seconds.
void batch(const fs::path& path, int ageSeconds) {
    fs::create_directories(path);
    std::ofstream(path / "f.txt") << "x";
    age(path, ageSeconds);
}

std::set<std::string> listing(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

TEST_F(ToolsServiceTest, TheStartUpSweepKeepsTheThreeNewestBatchesAndTouchesNothingElse) {
    const fs::path root = data / "cache" / "QXVell" / "clip";
    ScopedEnv clip("QXVELL_CLIP_DIR", root.string());
    const fs::path outside = data / "outside";
    batch(outside, 0);
    batch(root / "0000000a", 50);
    batch(root / "0000000b", 40);
    batch(root / "0000000c", 30);
    batch(root / "0000000d", 20);
    batch(root / "0000000e", 10);
    batch(root / "ABCDEF01", 100);
    batch(root / "abcdef0", 100);
    std::ofstream(root / "abcdef01") << "a file";
    // A planted link named like an old batch: removed neither it nor what it points at.
    fs::create_directory_symlink(outside, root / "00000001");
    // A link inside an old batch goes with the batch; its target stays.
    fs::create_directory_symlink(outside, root / "0000000a" / "escape");
    age(root / "0000000a", 50);
    make();
    tools().start();
    EXPECT_EQ(listing(root), (std::set<std::string>{"0000000c", "0000000d", "0000000e", "ABCDEF01", "abcdef0",
                                                     "abcdef01", "00000001"}));
    EXPECT_TRUE(fs::exists(outside / "f.txt"));

    // A sweep for a new batch keeps it and the two newest others, even when it is the oldest.
    batch(root / "00000009", 500);
    {
        std::lock_guard<std::mutex> guard(tools().clipDirLock);
        tools().sweepClipBatches("00000009");
    }
    EXPECT_EQ(listing(root), (std::set<std::string>{"00000009", "0000000d", "0000000e", "ABCDEF01", "abcdef0",
                                                     "abcdef01", "00000001"}));
}

TEST_F(ToolsServiceTest, ALinkOnTheWayToTheStagingFolderIsNeverFollowed) {
    const fs::path real = data / "real";
    for (const char* name : {"0000000a", "0000000b", "0000000c", "0000000d"}) batch(real / "clip" / name, 10);
    fs::create_directory_symlink(real, data / "planted");
    ScopedEnv clip("QXVELL_CLIP_DIR", (data / "planted" / "clip").string());
    make();
    {
        std::lock_guard<std::mutex> guard(tools().clipDirLock);
        tools().sweepClipBatches("");
    }
    EXPECT_EQ(listing(real / "clip").size(), 4u);
    EXPECT_FALSE(tools().makeClipRoot());
    host.reset();

    // Made fresh, each missing level is private to the user.
    ScopedEnv fresh("QXVELL_CLIP_DIR", (data / "new" / "QXVell" / "clip").string());
    make();
    ASSERT_TRUE(tools().makeClipRoot());
    for (const fs::path& p : {data / "new" / "QXVell", data / "new" / "QXVell" / "clip"}) {
        struct stat st {};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u) << p;
    }
    EXPECT_TRUE(tools().makeClipRoot());
}

TEST_F(ToolsServiceTest, EventsReachThePageAndTheLast200AreKept) {
    make();
    for (int i = 0; i < 250; ++i) tools().emit("fs-pull", JSON::Value::object({{"n", i}}));
    EXPECT_EQ(platform->eventsNamed("fs-pull").size(), 250u);
    std::lock_guard<std::mutex> guard(tools().lock);
    ASSERT_EQ(tools().recentEvents.size(), 200u);
    for (size_t i = 0; i < 200; ++i) {
        EXPECT_EQ(tools().recentEvents[i].first, "fs-pull");
        EXPECT_EQ(JSON::int_(tools().recentEvents[i].second, "n", -1), int64_t(i) + 50);
    }
}

// Reads the terminal until `text` shows up or the time is out.
bool readUntil(Pty& pty, const std::string& text, int64_t timeoutMs = 10000) {
    std::string seen;
    const int64_t due = Clock::ms() + timeoutMs;
    while (Clock::ms() < due) {
        auto chunk = pty.read(4096, 200);
        if (!chunk) return false;
        seen.append(chunk->begin(), chunk->end());
        if (seen.find(text) != std::string::npos) return true;
    }
    return false;
}

bool waitEnded(Pty& pty, int64_t timeoutMs = 10000) {
    const int64_t due = Clock::ms() + timeoutMs;
    while (Clock::ms() < due) {
        if (!pty.isRunning()) return true;
        sleepMs(10);
    }
    return false;
}

Bytes termMessage(uint32_t id, const std::string& text) {
    Bytes body;
    Data::appendU32BE(body, id);
    body.insert(body.end(), text.begin(), text.end());
    return body;
}

TEST_F(ToolsServiceTest, TheHostTableWritesClosesAndGatesTerminals) {
    make();
    auto fileSession = std::make_shared<AgentSession>();
    fileSession->mode = "file";
    auto record = tools().agentState(*fileSession);
    EXPECT_EQ(tools().agentState(*fileSession), record);
    auto term = std::make_shared<AgentTerm>();
    term->pty = Pty::spawn(80, 24, "/bin/sh");
    ASSERT_TRUE(term->pty);
    {
        std::lock_guard<std::mutex> guard(record->lock);
        record->terms[7] = term;
    }
    // A bare id is too short; an unknown id and a view session's terminal input go nowhere.
    tools().handleAgentMessage(*fileSession, Msg::termData, termMessage(7, ""));
    tools().handleAgentMessage(*fileSession, Msg::termData, termMessage(8, "echo wrong$((1+1))\n"));
    auto viewSession = std::make_shared<AgentSession>();
    viewSession->toolState = record;
    tools().handleAgentMessage(*viewSession, Msg::termData, termMessage(7, "echo view$((1+1))\n"));
    tools().handleAgentMessage(*fileSession, Msg::termData, termMessage(7, "echo right$((1+1))\n"));
    ASSERT_TRUE(readUntil(*term->pty, "right2"));
    // Resizes with a zero size or for an unknown id change nothing; a valid one does not end it.
    for (const auto& resize : {JSON::Value::object({{"id", 7}, {"cols", 0}, {"rows", 10}}),
                               JSON::Value::object({{"id", 9}, {"cols", 100}, {"rows", 10}}),
                               JSON::Value::object({{"id", "7"}, {"cols", 100}, {"rows", 40}})}) {
        tools().handleAgentMessage(*fileSession, Msg::termResize, JSON::encode(resize));
    }
    tools().handleAgentMessage(*fileSession, Msg::termData, termMessage(7, "stty size\n"));
    EXPECT_TRUE(readUntil(*term->pty, "40 100"));

    tools().handleAgentMessage(*fileSession, Msg::termClose, termMessage(7, ""));
    EXPECT_TRUE(waitEnded(*term->pty));
    std::lock_guard<std::mutex> guard(record->lock);
    EXPECT_TRUE(record->terms.empty());
}

TEST_F(ToolsServiceTest, AnEndedSessionLosesItsRecordPullAndTerminals) {
    make();
    auto session = std::make_shared<AgentSession>();
    session->mode = "file";
    auto record = tools().agentState(*session);
    auto term = std::make_shared<AgentTerm>();
    term->pty = Pty::spawn(80, 24, "/bin/sh");
    ASSERT_TRUE(term->pty);
    auto job = std::make_shared<FileJob>();
    {
        std::lock_guard<std::mutex> guard(record->lock);
        record->terms[1] = term;
        record->pullJob = job;
    }
    tools().agentSessionEnded(*session);
    EXPECT_TRUE(waitEnded(*term->pty));
    {
        std::lock_guard<std::mutex> guard(tools().lock);
        EXPECT_TRUE(tools().agentStates.empty());
    }
    {
        std::lock_guard<std::mutex> guard(record->lock);
        EXPECT_TRUE(record->ended);
        EXPECT_TRUE(record->terms.empty());
    }
    {
        std::lock_guard<std::mutex> guard(job->lock);
        EXPECT_TRUE(job->canceled);
    }
    // The session keeps its record; a session that never sent a tool message has none to end.
    EXPECT_EQ(tools().agentState(*session), record);
    auto quiet = std::make_shared<AgentSession>();
    tools().agentSessionEnded(*quiet);
    EXPECT_FALSE(quiet->toolState);
}

TEST_F(ToolsServiceTest, StoppingEndsEveryHostTerminalAndKeepsTheRecords) {
    make();
    std::vector<std::shared_ptr<AgentSession>> sessions;
    std::vector<std::shared_ptr<AgentTerm>> terms;
    for (int i = 0; i < 2; ++i) {
        sessions.push_back(std::make_shared<AgentSession>());
        auto record = tools().agentState(*sessions.back());
        terms.push_back(std::make_shared<AgentTerm>());
        terms.back()->pty = Pty::spawn(80, 24, "/bin/sh");
        ASSERT_TRUE(terms.back()->pty);
        std::lock_guard<std::mutex> guard(record->lock);
        record->terms[1] = terms.back();
    }
    tools().start();
    tools().stop();
    for (auto& term : terms) EXPECT_TRUE(waitEnded(*term->pty));
    std::lock_guard<std::mutex> guard(tools().lock);
    EXPECT_EQ(tools().agentStates.size(), 2u);
    EXPECT_FALSE(tools().running);
}

TEST_F(ToolsServiceTest, SwitchingTerminalsOffEndsThemWithTheReason) {
    make();
    auto session = std::make_shared<AgentSession>();
    auto record = tools().agentState(*session);
    auto term = std::make_shared<AgentTerm>();
    term->pty = Pty::spawn(80, 24, "/bin/sh");
    ASSERT_TRUE(term->pty);
    {
        std::lock_guard<std::mutex> guard(record->lock);
        record->terms[3] = term;
    }
    tools().start();
    host->settings()->set("allowTerminal", false);
    EXPECT_TRUE(waitEnded(*term->pty));
    // A reason leaves the terminal where its pump finds it.
    std::lock_guard<std::mutex> guard(record->lock);
    ASSERT_EQ(record->terms.size(), 1u);
    EXPECT_EQ(record->terms[3]->closeWhy, "对方关掉了远程终端");
}

}  // namespace
}  // namespace qxvell
