// The control panel program under Xvfb: each case starts QUVVexaUSB as its
// own process, with a home folder of its own, on a private X server with no
// window manager, and looks at its window as a user would.
#include <csignal>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "panel_window_test.h"

namespace {

using namespace cpl::test;

std::string hex(unsigned long rgb) {
    std::ostringstream s;
    s << std::hex << rgb;
    return s.str();
}


// First start with no settings file: at 0, 0 with the content's size, titled
// "Control Panel", painted with the built-in white background, and the title
// bar's close button ends the program cleanly.
TEST_F(PanelWindowTest, FirstStartOpensAtTheOriginTitledControlPanel) {
    auto panel = start();
    const auto window = waitForWindowAt(0, 0, kFramedWidth, kFramedHeight);
    ASSERT_TRUE(window) << panel->output();
    EXPECT_EQ(window->x, 0);
    EXPECT_EQ(window->y, 0);
    EXPECT_EQ(window->width, kFramedWidth);
    EXPECT_EQ(window->height, kFramedHeight);
    EXPECT_EQ(window->title, "Control Panel");
    EXPECT_TRUE(display_->waitUntil([&] { return display_->pixel(190, 200) == 0xFFFFFF; }, kTimeout))
        << hex(display_->pixel(190, 200));

    closeWithButton(*window);
    expectCleanExit(*panel);
}

// Guards against a close that loses the position: the close button's road
// writes "mainWindowPos" before the window goes.
TEST_F(PanelWindowTest, ClosingWritesTheWindowPosition) {
    auto panel = start();
    const auto window = waitForWindowAt(0, 0, kFramedWidth, kFramedHeight);
    ASSERT_TRUE(window) << panel->output();
    EXPECT_FALSE(fs::exists(settingsFile()));

    closeWithButton(*window);
    expectCleanExit(*panel);
    const auto saved = savedPosition();
    ASSERT_TRUE(saved) << settingsText();
    EXPECT_EQ(saved->rfind("0 0 382 398", 0), 0u) << *saved;
}

// A saved position comes back at the window's current size; a position off
// the screen's left edge comes back at 0, a lone number as x.
TEST_F(PanelWindowTest, RestoresTheSavedPositionAtTheCurrentSize) {
    const struct {
        const char* saved;
        int x, y;
    } cases[] = {{"-40 20 800 600", 0, 20}, {"150", 150, 0}, {"300 200 382 398 frame 0 0 0 0", 300, 200}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.saved);
        opensAtAndSaves(c.saved, c.x, c.y);
    }
}

// Guards against a window out of reach: "2147483647 2147483647" opened it at 1008, 744 of the
// 1024 x 768 display with 16 x 24 pixels visible, and saved it so again. A position past the
// display's edge opens the whole window on it, as close as it fits, and is saved so.
TEST_F(PanelWindowTest, SavedPositionOffTheDisplayOpensOnIt) {
    const struct {
        const char* saved;
        int x, y;
    } cases[] = {{"2147483647 2147483647", 1024 - kFramedWidth, 768 - kFramedHeight},
                 {"1000 10 382 398", 1024 - kFramedWidth, 10},
                 {"10 5000", 10, 768 - kFramedHeight}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.saved);
        opensAtAndSaves(c.saved, c.x, c.y, [&](const PanelWindow& window) {
            // Painted: the built-in white background between the groups.
            EXPECT_TRUE(display_->waitUntil([&] {
                display_->nudge(window.id);
                return display_->pixel(c.x + 190, c.y + 200) == 0xFFFFFF;
            }, kTimeout)) << hex(display_->pixel(c.x + 190, c.y + 200));
            if (c.x == 1024 - kFramedWidth && c.y == 768 - kFramedHeight) {
                const std::string picture = std::string(VEXA_PANEL_PICTURE_DIR) + "/panel-huge-position.ppm";
                EXPECT_TRUE(display_->saveScreen(0, 0, 1024, 768, picture));
                std::cout << "picture of the display: " << picture << std::endl;
            }
        });
    }
}

// Guards against a panel that never opens again until the user deletes its settings file by hand:
// 100,000 nested elements crashed every start (the XML parser's recursion), and a FIFO hung it
// for ever, deaf to SIGTERM. Each, and a folder in the file's place, opens the window at 0, 0
// as an unreadable file does; SIGTERM ends it cleanly, and its save replaces the file (a folder
// stays, and the save is given up without a word).
TEST_F(PanelWindowTest, UnreadableSettingsFileOpensAtTheOrigin) {
    const auto repeat = [](const std::string& text, int times) {
        std::string result;
        for (int i = 0; i < times; ++i) result += text;
        return result;
    };
    const struct {
        const char* what;
        std::function<void(const fs::path&)> place;
        bool replaced;
    } cases[] = {
        {"100,000 deep",
         [&](const fs::path& file) {
             std::ofstream(file) << "<PROPERTIES><VALUE name=\"mainWindowPos\" val=\"300 200\"/>"
                                 << repeat("<a>", 100000) << repeat("</a>", 100000) << "</PROPERTIES>";
         },
         true},
        {"a FIFO", [](const fs::path& file) { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, true},
        {"a folder", [](const fs::path& file) { fs::create_directory(file); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(settingsFile().parent_path());
        fs::create_directories(settingsFile().parent_path());
        c.place(settingsFile());
        auto panel = start();
        const auto window = waitForWindowAt(0, 0, kFramedWidth, kFramedHeight);
        ASSERT_TRUE(window) << panel->output();

        panel->signal(SIGTERM);
        expectCleanExit(*panel);
        if (c.replaced) {
            // Read only once it is a regular file: the test would wait on a FIFO too.
            ASSERT_TRUE(fs::is_regular_file(fs::symlink_status(settingsFile())));
            EXPECT_EQ(savedPosition().value_or("").rfind("0 0 382 398", 0), 0u) << settingsText();
        } else {
            EXPECT_TRUE(fs::is_directory(settingsFile()));
        }
    }
}

// cpl.defs beside the program names the window and colours its background;
// an empty TitleString falls back to "Control Panel".
TEST_F(PanelWindowTest, TitleAndBackgroundFromTheDefaultsFile) {
    {
        auto panel = start(programWithDefaults(R"(<PROPERTIES><VALUE name="TitleString" val="VEXA Mixer"/>)"
                                               R"(<value name="windowbackgroundcolour" val="FF336699"/></PROPERTIES>)"));
        const auto window = waitForWindowAt(0, 0, kFramedWidth, kFramedHeight, "VEXA Mixer");
        ASSERT_TRUE(window) << panel->output();
        EXPECT_EQ(window->title, "VEXA Mixer");
        EXPECT_TRUE(display_->waitUntil([&] { return display_->pixel(190, 200) == 0x336699; }, kTimeout))
            << hex(display_->pixel(190, 200));
        closeWithButton(*window);
        expectCleanExit(*panel);
    }
    {
        auto panel = start(programWithDefaults(R"(<PROPERTIES><VALUE name="TitleString" val=""/></PROPERTIES>)"));
        const auto window = waitForWindowAt(0, 0, kFramedWidth, kFramedHeight);
        ASSERT_TRUE(window) << panel->output();
        EXPECT_EQ(window->title, "Control Panel");
        closeWithButton(*window);
        expectCleanExit(*panel);
    }
}

// Guards against a second start that opens a window or touches the first
// one's settings: on Linux it ends at once, and the first runs on untouched.
TEST_F(PanelWindowTest, SecondStartExitsAtOnceAndLeavesTheSettingsAlone) {
    writeSettings("-40 20 800 600");
    auto first = start();
    const auto window = waitForWindowAt(0, 20, kFramedWidth, kFramedHeight);
    ASSERT_TRUE(window) << first->output();
    const auto before = settingsText();
    const auto writtenBefore = fs::last_write_time(settingsFile());

    auto second = start();
    int mostWindows = 0;
    display_->waitUntil([&] {
        mostWindows = std::max(mostWindows, display_->countPanelWindows());
        return second->exitStatus().has_value();
    }, kTimeout);
    EXPECT_TRUE(second->exitStatus().has_value()) << "the second start still runs";
    expectCleanExit(*second);
    EXPECT_EQ(mostWindows, 1);
    EXPECT_EQ(settingsText(), before);
    EXPECT_EQ(fs::last_write_time(settingsFile()), writtenBefore);

    EXPECT_FALSE(first->exitStatus().has_value());
    const auto still = display_->panelWindow();
    ASSERT_TRUE(still);
    EXPECT_EQ(still->id, window->id);
    EXPECT_EQ(still->y, 20);

    closeWithButton(*still);
    expectCleanExit(*first);
    EXPECT_EQ(savedPosition().value_or("").rfind("0 20 382 398", 0), 0u) << settingsText();
}

// Guards against a crash when no display can be opened (a shell without X, a display that is
// gone): the panel says so and ends with status 1, writing no settings.
TEST_F(PanelWindowTest, WithoutADisplaySaysSoAndEnds) {
    withoutMachine();
    PanelProcess panel(VEXA_PANEL_PROGRAM, ":4999", home_.string(), machineSocket_, home_.filename().string(),
                       (home_ / "output-no-display.txt").string());
    ASSERT_TRUE(panel.started());
    const auto status = waitForExit(panel);
    ASSERT_TRUE(status.has_value()) << "the panel did not end\n" << panel.output();
    EXPECT_EQ(*status, 1) << panel.output();
    EXPECT_NE(panel.output().find("no display to open (DISPLAY is \":4999\")"), std::string::npos) << panel.output();
    EXPECT_FALSE(fs::exists(settingsFile()));
}

// Guards against window tests that fail while any other panel runs on the machine (a user's, or
// another build's tests): JUCE's single-instance lock is one file for the whole machine, so the
// test's panel quit at once. With the plain lock held as an open panel holds it, the test's panel,
// which names an instance of its own, opens its window all the same.
TEST_F(PanelWindowTest, RunsBesideAUsersPanel) {
    const UsersPanelLock usersPanel;
    ASSERT_TRUE(usersPanel.held());
    auto panel = start();
    const auto window = waitForWindowAt(0, 0, kFramedWidth, kFramedHeight);
    ASSERT_TRUE(window) << "exit status " << panel->exitStatus().value_or(-1) << "\n" << panel->output();
    closeWithButton(*window);
    expectCleanExit(*panel);
}

// With a window manager on the display the window leaves its title bar to it:
// no JUCE frame, the content's own size, and the manager's close request
// takes the same road as the close button.
TEST_F(PanelWindowTest, WithAWindowManagerTheTitleBarIsNative) {
    display_->pretendWindowManager();
    auto panel = start();
    const auto window = waitForWindowAt(0, 0, kContentWidth, kContentHeight);
    ASSERT_TRUE(window) << panel->output();
    EXPECT_EQ(window->width, kContentWidth);
    EXPECT_EQ(window->height, kContentHeight);
    EXPECT_EQ(window->title, "Control Panel");

    display_->requestClose(window->id);
    expectCleanExit(*panel);
    EXPECT_TRUE(savedPosition()) << settingsText();
}

// Guards against a session's end losing the position: SIGTERM is a system
// quit request, and shut-down still saves.
TEST_F(PanelWindowTest, TerminationSignalQuitsAndSaves) {
    writeSettings("-40 20 800 600");
    auto panel = start();
    ASSERT_TRUE(waitForWindowAt(0, 20, kFramedWidth, kFramedHeight)) << panel->output();

    panel->signal(SIGTERM);
    expectCleanExit(*panel);
    EXPECT_EQ(savedPosition().value_or("").rfind("0 20 382 398", 0), 0u) << settingsText();
}

}  // namespace
