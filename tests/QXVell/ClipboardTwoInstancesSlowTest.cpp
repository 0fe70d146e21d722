// Copy on one instance, paste on the other, each on an X display of its own with xclip as the
// user's programs: A controls B, and what xclip copies on A's display is promised on B's clipboard
// by the clipboard sync and fetched from A when xclip pastes it there, text and files alike.
#include <gtest/gtest.h>

#include <atomic>

#include "QXVell/clipboard/X11Clipboard.h"
#include "QXVellCore/agent/Agent.h"
#include "QXVellCore/agent/AgentSession.h"
#include "QXVellCore/foundation/Clock.h"
#include "QXVellCore/foundation/Hash.h"
#include "QXVellCore/foundation/Log.h"
#include "QXVellCore/host/VellHost.h"
#include "QXVellCore/tools/ClipSync.h"
#include "QXVellCore/viewer/Viewer.h"
#include "support/TempDir.h"
#include "support/TwoInstances.h"
#include "support/Xclip.h"
#include "support/XvfbServer.h"
#include "tests/QXVell/Eventually.h"

namespace qxvell::test {
namespace {

// The fake desktop with its clipboard replaced by a display's real one, put back through the
// clipboard sync after a failed fetch as the desktop platform does.
class X11ClipPlatform : public FakeHostPlatform {
public:
    explicit X11ClipPlatform(std::unique_ptr<X11Clipboard> clipboard) : clipboard_(std::move(clipboard)) {}
    std::weak_ptr<VellHost> host;
    std::atomic<int> fetches{0};

    int64_t clipboardChangeCount() const override { return clipboard_->changeCount(); }
    bool supportsClipboardFiles() const override { return true; }
    std::optional<ClipContent> clipboardKinds() override { return clipboard_->kinds(); }
    void offerPromisedClipboard(int kind, int64_t count, std::function<ClipContent()> fetch) override {
        auto counted = [this, fetch = std::move(fetch)] {
            ++fetches;
            return fetch();
        };
        clipboard_->offerPromised(kind, count, std::move(counted), [weak = host](const std::function<void()>& redeclare) {
            auto owner = weak.lock();
            return owner && owner->clip()->reinstallDeferred(redeclare);
        });
    }
    std::optional<std::string> readClipboardText() override { return clipboard_->readText(); }
    void writeClipboardText(const std::string& text) override { clipboard_->writeText(text); }
    std::optional<Bytes> readClipboardImage() override { return clipboard_->readImage(); }
    void writeClipboardImage(const Bytes& png) override { clipboard_->writeImage(png); }
    std::vector<std::string> readClipboardFiles() override { return clipboard_->readFiles(); }
    void writeClipboardFiles(const std::vector<std::string>& paths) override { clipboard_->writeFiles(paths); }

private:
    const std::unique_ptr<X11Clipboard> clipboard_;
};

class ClipboardTwoInstancesSlowTest : public ::testing::Test {
protected:
    void SetUp() override {
        ::setenv("QXVELL_CLIP_DIR", (files.path() / "staging").c_str(), 1);
        xa = XvfbServer::start(640, 480);
        xb = XvfbServer::start(640, 480);
        ASSERT_TRUE(xa && xb);
        pair = std::make_unique<TwoInstances>();
        for (auto [instance, x] : {std::pair{&pair->a(), xa.get()}, std::pair{&pair->b(), xb.get()}}) {
            auto clipboard = X11Clipboard::open(x->display());
            ASSERT_TRUE(clipboard);
            instance->platform = std::make_shared<X11ClipPlatform>(std::move(clipboard));
        }
        ASSERT_TRUE(pair->startSignedIn()) << pair->error();
        for (auto* instance : {&pair->a(), &pair->b()})
            std::static_pointer_cast<X11ClipPlatform>(instance->platform)->host = instance->host;
        ASSERT_TRUE(pair->waitReady()) << pair->error();
        ASSERT_TRUE(controlB());
    }
    void TearDown() override {
        copy.reset();
        pair.reset();
        Log::resetForTesting();
        ::unsetenv("QXVELL_CLIP_DIR");
    }

    // A opens B and controls it; B's session from A takes promises.
    bool controlB() {
        Viewer& viewer = *pair->hostA().viewer();
        const JSON::Value reply = viewer.open(pair->b().deviceId, JSON::Value::object());
        const int64_t slot = JSON::int_(reply, "slot", -1);
        {
            std::lock_guard<std::recursive_mutex> guard(viewer.lock);
            if (slot >= 0 && size_t(slot) < viewer.sessions.size()) session = viewer.sessions[size_t(slot)];
        }
        if (!session || !eventually([&] { return session->state == ViewSession::State::live; })) return false;
        pair->hostA().setControlPeers({pair->b().deviceId}, false, std::nullopt, std::nullopt);
        // A has offered its (empty) clipboard once control began: a copy made while that offer
        // was being made could be taken for the state it recorded.
        const bool offered = eventually([&] {
            std::lock_guard<std::recursive_mutex> guard(viewer.lock);
            return session->clipOfferRevision >= 0;
        });
        return offered && eventually([&] {
            auto& agent = *pair->hostB().agent();
            std::lock_guard<std::mutex> guard(agent.lock);
            for (const auto& s : agent.sessions) {
                if (!s || s->peer != pair->a().deviceId || !s->controlling || !s->clipWant.load()) continue;
                std::lock_guard<std::mutex> clip(s->clipLock);
                return s->clipDeferred;
            }
            return false;
        });
    }
    // xclip copies on A's display, taking the clipboard from the earlier copy, which goes once the
    // new one holds it: the clipboard is never empty between the two.
    void copyOnA(const std::string& data, const std::string& target) {
        auto next = XclipCopy::start(xa->display(), {"-selection", "clipboard", "-t", target}, data);
        ASSERT_TRUE(next);
        ASSERT_TRUE(eventually([&] {
            return xclipRun(xa->display(), {"-selection", "clipboard", "-t", "TARGETS", "-o"}).out.find(target) !=
                   std::string::npos;
        }));
        copy = std::move(next);
    }
    // Nothing crosses before the paste: B fetches only then, once.
    XclipRun pasteOnB(const std::string& target) {
        XclipRun run;
        const int before = platformB().fetches.load();
        eventually([&] {
            run = xclipRun(xb->display(), {"-selection", "clipboard", "-t", "TARGETS", "-o"});
            return run.out.find(target) != std::string::npos;
        });
        EXPECT_EQ(platformB().fetches.load(), before) << "fetched before the paste";
        run = xclipRun(xb->display(), {"-selection", "clipboard", "-t", target, "-o"}, 60000);
        EXPECT_EQ(platformB().fetches.load(), before + 1);
        return run;
    }
    X11ClipPlatform& platformB() { return static_cast<X11ClipPlatform&>(*pair->b().platform); }

    TempDir files;
    std::unique_ptr<XvfbServer> xa, xb;
    std::unique_ptr<TwoInstances> pair;
    std::shared_ptr<ViewSession> session;
    std::unique_ptr<XclipCopy> copy;
};

TEST_F(ClipboardTwoInstancesSlowTest, TextAndAPictureCopiedOnAArePastedOnB) {
    copyOnA("从 A 复制的文字", "UTF8_STRING");
    XclipRun run = pasteOnB("UTF8_STRING");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, "从 A 复制的文字");
    // Pasted again: served from what the first paste fetched.
    const int fetched = platformB().fetches.load();
    EXPECT_EQ(xclipRun(xb->display(), {"-selection", "clipboard", "-o"}).out, "从 A 复制的文字");
    EXPECT_EQ(platformB().fetches.load(), fetched);

    const std::string png = "\x89PNG\r\n\x1a\n" + std::string(3000, 'p');
    copyOnA(png, "image/png");
    run = pasteOnB("image/png");
    EXPECT_EQ(run.status, 0);
    EXPECT_TRUE(run.out == png) << run.out.size();
}

TEST_F(ClipboardTwoInstancesSlowTest, AFileCopiedOnAArrivesWithBsPaste) {
    const auto source = files.path() / "on a" / "报告 1.txt";
    std::filesystem::create_directories(source.parent_path());
    writeFile(source, std::string(200000, 'r') + "end");
    copyOnA("file://" + std::string(source.parent_path()) + "/%E6%8A%A5%E5%91%8A%201.txt\r\n", "text/uri-list");
    const XclipRun run = pasteOnB("text/uri-list");
    ASSERT_EQ(run.status, 0);
    const auto staging = (files.path() / "staging").string();
    ASSERT_EQ(run.out.rfind("file://" + staging + "/", 0), 0u) << run.out;
    ASSERT_EQ(run.out.size() > 2 ? run.out.substr(run.out.size() - 2) : "", "\r\n");
    const std::string uri = run.out.substr(0, run.out.size() - 2);
    EXPECT_EQ(uri.substr(uri.size() - std::string("/%E6%8A%A5%E5%91%8A%201.txt").size()), "/%E6%8A%A5%E5%91%8A%201.txt");
    // The batch folder's name and the file's, as B received them.
    const auto batch = uri.substr(std::string("file://").size(), uri.rfind('/') - std::string("file://").size());
    EXPECT_EQ(Hash::sha256Hex(readFile(std::filesystem::path(batch) / "报告 1.txt")), Hash::sha256Hex(readFile(source)));
}

}  // namespace
}  // namespace qxvell::test
