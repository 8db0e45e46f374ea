// The panel's user settings: the user's file (~/.QUVVexaUSB/QUVVexaUSB.settings)
// with the all-users file behind it, in JUCE's properties format, kept as
// juce::ApplicationProperties keeps them but read through the panel's guard:
// JUCE's own PropertiesFile parses whatever lies at the path, so a FIFO
// there hangs the start for ever and deeply nested markup overflows the
// stack at every start. A file the guard refuses reads as empty, and the
// next save replaces it.
//
// Message thread only, as the application that owns them.
#pragma once

#include <memory>

#include <juce_data_structures/juce_data_structures.h>

namespace cpl {

// One settings file: <PROPERTIES> with <VALUE name="..." val="..."/>
// children, as juce::PropertiesFile writes it. A change is saved after the
// options' delay; what is still pending is saved when the object goes.
class SettingsFile : public juce::PropertySet, private juce::Timer {
public:
    SettingsFile(const juce::File& file, const juce::PropertiesFile::Options& options);
    ~SettingsFile() override;

    const juce::File& getFile() const noexcept { return file; }

    // Writes a new file and renames it over the old one (whatever that is,
    // a FIFO included, none of which is opened); false when saving is off or
    // the place cannot take a file (a folder in the way). A failed save is
    // not reported.
    bool save();
    bool saveIfNeeded();
    bool needsToBeSaved() const;

protected:
    void propertyChanged() override;

private:
    void timerCallback() override;

    juce::File file;
    juce::PropertiesFile::Options options;
    bool needsWriting = false;  // guarded by getLock()

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR(SettingsFile)
};

// The user's and the all-users' settings files, opened together on first use.
class UserSettings {
public:
    UserSettings() = default;
    ~UserSettings() { closeFiles(); }
    UserSettings(const UserSettings&) = delete;
    UserSettings& operator=(const UserSettings&) = delete;

    void setStorageParameters(const juce::PropertiesFile::Options& newOptions);
    // The user's file, whose values fall back on the all-users file's.
    SettingsFile* getUserSettings();
    // Saves what is pending and closes both; a later use opens them again.
    void closeFiles();

private:
    void openFiles();

    juce::PropertiesFile::Options options;
    std::unique_ptr<SettingsFile> userProps;
    std::unique_ptr<SettingsFile> commonProps;
};

}  // namespace cpl
