// The region screenshot on a private desktop with a window manager: the main window leaves the
// screen while the user picks, a drag made with the X server's test input over a coloured window
// comes back as that window's pixels, and cancels and failures are told apart.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
// After gtest: Xlib's macros would take over its names.
#include <X11/Xlib.h>

#include <functional>
#include <optional>

#include "QXVell/shell/MainThread.h"
#include "QXVell/shell/MainWindow.h"
#include "QXVell/shell/platform/LinuxHostPlatform.h"
#include "QXVell/shell/platform/ScreenshotTool.h"
#include "support/DesktopSession.h"
#include "support/TempDir.h"
#include "support/XTestInput.h"
#include "support/XvfbServer.h"
#include "tests/QXVell/FakePage.h"
#include "tests/QXVell/PngPicture.h"
#include "tests/QXVell/GtkDesktop.h"
#include "tests/QXVell/TurnUntil.h"

namespace qxvell {
namespace {

using test::turnUntil;

constexpr const char* kTitle = "QXVell screenshot test";
constexpr unsigned long kDesk = 0x0000FF, kPainted = 0xFF0000;
// The coloured window, away from where the main window is put.
constexpr int kX = 300, kY = 250, kW = 200, kH = 150;

struct Outcome {
    std::optional<Bytes> png;
    bool cancelled = false;
    std::string error;
};

class Screenshot : public ::testing::Test {
protected:
    void SetUp() override {
        test::DesktopSession::Options options;
        options.logind = false;
        session = test::startGtkDesktop(options);
        ASSERT_TRUE(session);
        x = XOpenDisplay(session->display().c_str());
        ASSERT_TRUE(x);
        input = test::XTestInput::open(session->display());
        ASSERT_TRUE(input);

        // The desk's colour comes back wherever a window leaves.
        XSetWindowBackground(x, DefaultRootWindow(x), test::pixelOf(x, kDesk));
        XClearWindow(x, DefaultRootWindow(x));
        XSetWindowAttributes attributes{};
        attributes.override_redirect = True;
        attributes.background_pixel = test::pixelOf(x, kPainted);
        painted = XCreateWindow(x, DefaultRootWindow(x), kX, kY, kW, kH, 0, CopyFromParent, InputOutput, CopyFromParent,
                                CWOverrideRedirect | CWBackPixel, &attributes);
        XMapWindow(x, painted);
        XSync(x, False);

        platform = LinuxHostPlatform::create(std::make_shared<test::FakePage>(), data.path(), data / "recv");
        window = std::make_shared<MainWindow>(kTitle, nullptr, nullptr, MainWindow::Hooks{});
        platform->setWindow(window);
        window->setFrame({900, 100, 960, 600});
        window->present(true);
        ASSERT_TRUE(turnUntil([&] { return mainMapped(); }));
    }

    void TearDown() override {
        window.reset();
        platform.reset();
        input.reset();
        if (x) XCloseDisplay(x);
    }

    bool mainMapped() {
        for (const auto& w : session->windowsTitled(kTitle))
            if (w.mapped) return true;
        return false;
    }

    // The picker holds the keyboard once it is ready for the user.
    bool pickerHoldsKeyboard() {
        const int status = XGrabKeyboard(x, DefaultRootWindow(x), False, GrabModeAsync, GrabModeAsync, CurrentTime);
        if (status == GrabSuccess) XUngrabKeyboard(x, CurrentTime);
        XSync(x, False);
        return status == AlreadyGrabbed;
    }

    // Starts a screenshot from a core thread and, once the picker is up, lets `user` act.
    Outcome shoot(const std::function<void()>& user) {
        std::optional<Outcome> outcome;
        std::thread core([&] {
            platform->captureScreenshot([&](std::optional<Bytes> png, bool cancelled, std::string error) {
                EXPECT_TRUE(MainThread::isCurrent());
                EXPECT_FALSE(outcome) << "the completion ran twice";
                outcome = Outcome{std::move(png), cancelled, std::move(error)};
            });
        });
        core.join();
        if (user) {
            EXPECT_TRUE(turnUntil([&] { return outcome || pickerHoldsKeyboard(); }));
            EXPECT_FALSE(outcome) << outcome->error;
            // The main window is off the screen while the user picks.
            EXPECT_FALSE(mainMapped());
            user();
        }
        EXPECT_TRUE(turnUntil([&] { return outcome.has_value(); }));
        return outcome.value_or(Outcome{});
    }

    void drag(int x0, int y0, int x1, int y1) {
        input->move(x0, y0);
        input->button(1, true);
        input->move((x0 + x1) / 2, (y0 + y1) / 2);
        input->move(x1, y1);
        input->button(1, false);
        input->sync();
    }

    std::unique_ptr<test::DesktopSession> session;
    Display* x = nullptr;
    unsigned long painted = 0;
    std::unique_ptr<test::XTestInput> input;
    test::TempDir data;
    std::shared_ptr<LinuxHostPlatform> platform;
    std::shared_ptr<MainWindow> window;
};

TEST_F(Screenshot, ADragOverTheScreenGivesThatRegionsPixels) {
    // From the desk into the coloured window: the picture's corner is the desk, the rest the window.
    const int x0 = kX - 40, y0 = kY - 30, x1 = kX + 120, y1 = kY + 90;
    const Outcome got = shoot([&] { drag(x0, y0, x1, y1); });
    ASSERT_TRUE(got.png) << got.error;
    EXPECT_FALSE(got.cancelled);
    EXPECT_EQ(got.error, "");
    const auto picture = test::readPng(*got.png);
    ASSERT_TRUE(picture);
    ASSERT_EQ(picture->width, x1 - x0);
    ASSERT_EQ(picture->height, y1 - y0);
    int wrong = 0;
    for (int y = 0; y < picture->height; ++y) {
        for (int x = 0; x < picture->width; ++x) {
            const bool inside = x0 + x >= kX && y0 + y >= kY;
            const uint32_t want = inside ? kPainted : kDesk;
            if (picture->at(x, y) != want && ++wrong <= 5)
                ADD_FAILURE() << "pixel " << x << "," << y << " is " << std::hex << picture->at(x, y);
        }
    }
    EXPECT_EQ(wrong, 0);
    EXPECT_TRUE(turnUntil([&] { return mainMapped(); }));

    // A drag the other way round picks the same kind of rectangle.
    const Outcome back = shoot([&] { drag(kX + 60, kY + 50, kX + 10, kY + 20); });
    ASSERT_TRUE(back.png) << back.error;
    const auto inner = test::readPng(*back.png);
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->width, 50);
    EXPECT_EQ(inner->height, 30);
    EXPECT_EQ(inner->at(0, 0), kPainted);
}

TEST_F(Screenshot, EscapeAndAClickWithoutAreaCancel) {
    const std::pair<const char*, std::function<void()>> cancels[] = {
        {"Escape", [&] {
             input->key("Escape", true);
             input->key("Escape", false);
             input->sync();
         }},
        {"click", [&] { input->click(kX + 5, kY + 5); }},
    };
    for (const auto& [how, user] : cancels) {
        const Outcome got = shoot(user);
        EXPECT_FALSE(got.png) << how;
        EXPECT_TRUE(got.cancelled) << how;
        EXPECT_EQ(got.error, "") << how;
        // The main window is back, and nothing holds the keyboard any more.
        EXPECT_TRUE(turnUntil([&] { return mainMapped() && !pickerHoldsKeyboard(); })) << how;
    }
}

TEST_F(Screenshot, AFailedPictureIsAnErrorNotACancelAndTheWindowComesBack) {
    platform->setScreenSnapshot([](const std::string&, int, int) { return X11RegionShot::Shot{{}, "X 不给画面"}; });
    const Outcome got = shoot(nullptr);
    EXPECT_FALSE(got.png);
    EXPECT_FALSE(got.cancelled);
    EXPECT_EQ(got.error, "截图程序没跑起来：X 不给画面");
    EXPECT_TRUE(turnUntil([&] { return mainMapped(); }));
    EXPECT_TRUE(session->windowsTitled(ScreenshotTool::kTitle).empty() ||
                !session->windowsTitled(ScreenshotTool::kTitle).front().mapped);
}

TEST(ScreenshotWithoutDisplay, SaysWhichDisplayItCouldNotOpen) {
    test::TempDir dir;
    auto platform = std::make_shared<LinuxHostPlatform>(nullptr, dir / "data", dir / "recv");
    MainThread::adopt();
    for (const char* display : {"", ":4999"}) {
        setenv("DISPLAY", display, 1);
        std::optional<Outcome> outcome;
        platform->captureScreenshot([&](std::optional<Bytes> png, bool cancelled, std::string error) {
            outcome = Outcome{std::move(png), cancelled, std::move(error)};
        });
        ASSERT_TRUE(turnUntil([&] { return outcome.has_value(); })) << display;
        EXPECT_FALSE(outcome->png);
        EXPECT_FALSE(outcome->cancelled);
        EXPECT_EQ(outcome->error, std::string("打不开 X 显示（") + display + "）");
    }
}

}  // namespace
}  // namespace qxvell
