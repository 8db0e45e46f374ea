// The panel's user settings file as the application opens it: every shape a
// user's home may hold in its place reads as empty in good time, and the next
// save replaces it sanely; files in JUCE's own format read as before.
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "cpl_application.h"
#include "guarded_file.h"
#include "temp_folder.h"
#include "user_settings.h"
#include "within_deadline.h"

namespace {

using cpl::test::answeredWithin;
using cpl::test::TempFolder;

std::string repeat(const std::string& text, int times) {
    std::string result;
    result.reserve(text.size() * static_cast<size_t>(times));
    for (int i = 0; i < times; ++i) result += text;
    return result;
}

// HOME pointed at a folder of the test's own for a scope: the user's file is
// then <folder>/.QUVVexaUSB/QUVVexaUSB.settings.
class ScopedHome {
public:
    explicit ScopedHome(const juce::File& home) {
        if (const char* old = std::getenv("HOME")) previous = old;
        ::setenv("HOME", home.getFullPathName().toRawUTF8(), 1);
    }
    ~ScopedHome() {
        if (previous.empty())
            ::unsetenv("HOME");
        else
            ::setenv("HOME", previous.c_str(), 1);
    }
    ScopedHome(const ScopedHome&) = delete;
    ScopedHome& operator=(const ScopedHome&) = delete;

private:
    std::string previous;
};

class UserSettingsFileTest : public ::testing::Test {
protected:
    juce::File settingsFile() const { return folder.path().getChildFile(".QUVVexaUSB/QUVVexaUSB.settings"); }

    // The saved position as the application reads it at start, through a
    // fresh settings object; -1 when reading did not end in good time.
    int positionValues() {
        return answeredWithin([this] {
            cpl::UserSettings settings;
            settings.setStorageParameters(cpl::userSettingsOptions());
            return settings.getUserSettings()->getValue(cpl::kWindowPositionKey, {}).isEmpty() ? 0 : 1;
        }).value_or(-1);
    }

    // Reads, sets the position and closes as the application's start and
    // shut-down do; false when that did not end in good time.
    bool saveWithin(const juce::String& position) {
        return answeredWithin([this, position] {
                   cpl::UserSettings settings;
                   settings.setStorageParameters(cpl::userSettingsOptions());
                   settings.getUserSettings()->setValue(cpl::kWindowPositionKey, position);
                   settings.closeFiles();
                   return 1;
               }).has_value();
    }

    TempFolder folder;
    ScopedHome home{folder.path()};
};

// Guards against a start that never ends or crashes at once, for ever, on what
// lies in the settings file's place (a FIFO waited on for a writer, markup
// nested deeper than the parser's recursion can go, entities that expand to
// such markup): each reads as empty, so the window opens at 0, 0; the save at
// shut-down replaces it with a file that reads back, except a folder, which
// stays and is not written (a failed save is not reported).
TEST_F(UserSettingsFileTest, RefusedFileReadsAsEmptyAndIsReplaced) {
    const std::string value = R"(<VALUE name="mainWindowPos" val="300 200 382 398"/>)";
    const struct {
        const char* what;
        std::function<void(const juce::File&)> place;
        bool replaced;
    } cases[] = {
        {"100,000 deep",
         [&](const juce::File& f) {
             f.replaceWithText("<PROPERTIES>" + value + repeat("<a>", 100000) + repeat("</a>", 100000) + "</PROPERTIES>");
         },
         true},
        {"an entity of deep markup",
         [&](const juce::File& f) {
             f.replaceWithText(R"(<!DOCTYPE PROPERTIES [<!ENTITY a ")" + repeat("<a>", 100000) + R"(">]><PROPERTIES>)" +
                               value + "&a;</PROPERTIES>");
         },
         true},
        {"a FIFO", [](const juce::File& f) { ASSERT_EQ(::mkfifo(f.getFullPathName().toRawUTF8(), 0600), 0); }, true},
        {"a link to a FIFO",
         [](const juce::File& f) {
             const auto fifo = f.getSiblingFile("fifo");
             ASSERT_EQ(::mkfifo(fifo.getFullPathName().toRawUTF8(), 0600), 0);
             ASSERT_TRUE(fifo.createSymbolicLink(f, true));
         },
         true},
        {"beyond the size limit",
         [&](const juce::File& f) {
             f.replaceWithText("<PROPERTIES>" + value + "<!--" + std::string(cpl::kMaxPanelFileBytes, ' ') +
                               "--></PROPERTIES>");
         },
         true},
        {"a folder", [](const juce::File& f) { ASSERT_TRUE(f.createDirectory()); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        settingsFile().getParentDirectory().deleteRecursively();
        ASSERT_TRUE(settingsFile().getParentDirectory().createDirectory());
        c.place(settingsFile());
        EXPECT_EQ(positionValues(), 0) << "1: its value was read; -1: reading never ended";

        ASSERT_TRUE(saveWithin("0 0 382 398")) << "saving never ended";
        if (c.replaced) {
            struct stat s {};
            ASSERT_EQ(::lstat(settingsFile().getFullPathName().toRawUTF8(), &s), 0);
            EXPECT_TRUE(S_ISREG(s.st_mode));
            EXPECT_EQ(positionValues(), 1);
            cpl::UserSettings settings;
            settings.setStorageParameters(cpl::userSettingsOptions());
            EXPECT_EQ(settings.getUserSettings()->getValue(cpl::kWindowPositionKey, {}), "0 0 382 398");
        } else {
            EXPECT_TRUE(settingsFile().isDirectory());
        }
    }
}

// Guards against files of earlier runs reading differently: what JUCE's own
// PropertiesFile wrote (a value that is markup kept as an element) reads back
// the same, and what is saved here JUCE reads back the same.
TEST_F(UserSettingsFileTest, JuceFormatBothWays) {
    const juce::String markup = R"(<pos x="1"/>)";
    {
        juce::PropertiesFile juceFile(settingsFile(), cpl::userSettingsOptions());
        juceFile.setValue(cpl::kWindowPositionKey, "12 40 382 398");
        juceFile.setValue("markup", markup);
        ASSERT_TRUE(juceFile.save());
    }
    {
        cpl::UserSettings settings;
        settings.setStorageParameters(cpl::userSettingsOptions());
        cpl::SettingsFile& user = *settings.getUserSettings();
        EXPECT_EQ(user.getFile(), settingsFile());
        EXPECT_EQ(user.getValue(cpl::kWindowPositionKey, {}), "12 40 382 398");
        EXPECT_EQ(user.getValue("markup", {}), markup);
        EXPECT_FALSE(user.needsToBeSaved()) << "reading is no change";
        user.setValue(cpl::kWindowPositionKey, "7 8 382 398");
        EXPECT_TRUE(user.needsToBeSaved());
    }  // closing saves
    juce::PropertiesFile juceFile(settingsFile(), cpl::userSettingsOptions());
    EXPECT_EQ(juceFile.getValue(cpl::kWindowPositionKey, {}), "7 8 382 398");
    EXPECT_EQ(juceFile.getValue("markup", {}), markup);
}

}  // namespace
