#include <cstdlib>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "cpl_application.h"
#include "window_state.h"

namespace {

// The saved position as the stored text reads: only x and y, each below 1 as 0.
TEST(SavedWindowPositionTest, ReadsXAndYAsTheStoredTextSays) {
    const struct {
        const char* saved;
        int x, y;
    } cases[] = {
        {"-40 20 800 600", 0, 20},                  // off the left edge: back to 0, the height kept
        {"150", 150, 0},                            // one number and no blank
        {"", 0, 0},                                 // first start
        {"  12abc 7", 12, 12},                      // y is read after the first blank, which comes first here
        {"12 40 382 398 frame 24 1 1 1", 12, 40},   // JUCE's state with a window manager's frame
        {"fs 10 20 382 398", 0, 10},                // a full-screen mark is not a number
        {"0 0 382 398 frame 0 0 0 0", 0, 0},
        {"7 -3", 7, 0},
        {"+5 +6", 5, 6},
        {"abc def", 0, 0},
        {"4294967301 9", 5, 9},                     // beyond 32 bits: taken as a 32-bit integer
    };
    for (const auto& c : cases) {
        const auto p = cpl::savedWindowPosition(c.saved);
        EXPECT_EQ(p.x, c.x) << '"' << c.saved << '"';
        EXPECT_EQ(p.y, c.y) << '"' << c.saved << '"';
    }
}

// Guards against the saved size coming back: the window keeps the size its content gives it.
TEST(SavedWindowPositionTest, RestoredStateKeepsTheCurrentSize) {
    EXPECT_EQ(cpl::restoredWindowState("-40 20 800 600", 382, 398, {}), "0 20 382 398");
    EXPECT_EQ(cpl::restoredWindowState("", 382, 398, {}), "0 0 382 398");
    EXPECT_EQ(cpl::restoredWindowState("150", 380, 370, {}), "150 0 380 370");
    EXPECT_EQ(cpl::restoredWindowState("2147483647 2147483647", 382, 398, {{0, 0, 1024, 768}}), "642 370 382 398");
}

// Guards against a window out of reach: "2147483647 2147483647" opened a 382 x 398 window at
// 1008, 744 of a 1024 x 768 display, 16 x 24 pixels of it visible, and saved it so again. The
// whole window lands on the display nearest the saved corner, moved no further than that
// takes; a window larger than the display keeps its title bar's corner on it.
TEST(SavedWindowPositionTest, WindowLandsOnADisplay) {
    using Areas = std::vector<juce::Rectangle<int>>;
    const Areas one{{0, 0, 1024, 768}};
    const Areas two{{0, 0, 1024, 768}, {1024, 0, 1920, 1080}};
    const Areas panelAtTop{{0, 30, 1024, 738}};
    const struct {
        const char* what;
        juce::Point<int> saved;
        int width, height;
        Areas areas;
        juce::Point<int> placed;
    } cases[] = {
        {"on the display", {300, 200}, 382, 398, one, {300, 200}},
        {"the largest corner", {2147483647, 2147483647}, 382, 398, one, {642, 370}},
        {"past the right edge", {1000, 10}, 382, 398, one, {642, 10}},
        {"past the bottom", {10, 700}, 382, 398, one, {10, 370}},
        {"on the second display", {1500, 100}, 382, 398, two, {1500, 100}},
        {"beyond the second display", {3000, 50}, 382, 398, two, {2562, 50}},
        {"below the first display only", {100, 900}, 382, 398, two, {100, 370}},
        {"under a panel at the top", {0, 0}, 382, 398, panelAtTop, {0, 30}},
        {"larger than the display", {50, 50}, 1100, 800, one, {0, 0}},
        {"larger, on the second display", {2000, 500}, 2000, 1200, two, {1024, 0}},
        {"no display", {2147483647, 2147483647}, 382, 398, {}, {2147483647, 2147483647}},
    };
    for (const auto& c : cases) {
        const auto placed = cpl::placedOnDisplay(c.saved, c.width, c.height, c.areas);
        EXPECT_EQ(placed, c.placed) << c.what << ": " << placed.toString();
    }
}

// The user settings file's name, place and format, which earlier runs have written.
TEST(UserSettingsTest, FileLivesInTheUsersHomeAsXml) {
    const auto options = cpl::userSettingsOptions();
    EXPECT_EQ(options.getDefaultFile(), juce::File("~/.QUVVexaUSB/QUVVexaUSB.settings"));
    EXPECT_EQ(options.storageFormat, juce::PropertiesFile::storeAsXML);
    EXPECT_FALSE(options.ignoreCaseOfKeyNames);
    EXPECT_FALSE(options.commonToAllUsers);
    EXPECT_EQ(options.millisecondsBeforeSaving, 1000);
}

// Guards against an instance name that reaches outside /var/tmp or names an odd file: JUCE puts it
// in its lock file's name, so only a short plain name counts, and anything else names none.
TEST(InstanceNameTest, OnlyAPlainNameNamesAnInstance) {
    const std::string longest(cpl::kMaxInstanceNameLength, 'a');
    const struct {
        std::optional<std::string> set;  // nothing: unset
        std::string named;
    } cases[] = {
        {std::nullopt, ""},
        {"", ""},
        {"vexa-panel-home-Ab3_x9", "vexa-panel-home-Ab3_x9"},
        {"../../home/user/.bashrc", ""},
        {"a/b", ""},
        {"two words", ""},
        {"caf\xC3\xA9", ""},
        {longest, longest},
        {longest + "a", ""},
    };
    for (const auto& c : cases) {
        if (c.set)
            ::setenv(cpl::kInstanceVariable, c.set->c_str(), 1);
        else
            ::unsetenv(cpl::kInstanceVariable);
        EXPECT_EQ(cpl::instanceName().toStdString(), c.named) << c.set.value_or("unset");
    }
    ::unsetenv(cpl::kInstanceVariable);
}

}  // namespace
