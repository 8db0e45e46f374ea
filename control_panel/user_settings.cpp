#include "user_settings.h"

#include "guarded_file.h"

namespace cpl {

// Read as juce::PropertiesFile reads its XML (tags matched ignoring case, a
// value held as a child element taken as that element's text), but only
// from what the guard passed. Values go in without propertyChanged: reading
// is no change to save.
SettingsFile::SettingsFile(const juce::File& source, const juce::PropertiesFile::Options& settingsOptions)
    : juce::PropertySet(settingsOptions.ignoreCaseOfKeyNames), file(source), options(settingsOptions) {
    readGuardedProperties(file, [this](const juce::String& name, const juce::XmlElement& value) {
        const auto* inner = value.getFirstChildElement();
        getAllProperties().set(name, inner != nullptr
                                         ? inner->toString(juce::XmlElement::TextFormat().singleLine().withoutHeader())
                                         : value.getStringAttribute(kValueAttribute));
    });
}

SettingsFile::~SettingsFile() {
    stopTimer();
    saveIfNeeded();
}

// A folder in the file's place is left alone; anything else there (a FIFO, a
// refused file) is replaced by the rename, and never opened.
bool SettingsFile::save() {
    const juce::ScopedLock lock(getLock());
    stopTimer();
    if (options.doNotSave || file == juce::File() || file.isDirectory() || !file.getParentDirectory().createDirectory())
        return false;

    // Every value as text: nothing of it is parsed on the way out.
    juce::XmlElement doc(kPropertiesTag);
    const juce::StringPairArray& values = getAllProperties();
    for (int i = 0; i < values.size(); ++i) {
        auto* element = doc.createNewChildElement(kValueTag);
        element->setAttribute(kNameAttribute, values.getAllKeys()[i]);
        element->setAttribute(kValueAttribute, values.getAllValues()[i]);
    }
    if (!doc.writeTo(file, {})) return false;
    needsWriting = false;
    return true;
}

bool SettingsFile::saveIfNeeded() {
    const juce::ScopedLock lock(getLock());
    return !needsWriting || save();
}

bool SettingsFile::needsToBeSaved() const {
    const juce::ScopedLock lock(getLock());
    return needsWriting;
}

// Called by setValue with the set's lock held.
void SettingsFile::propertyChanged() {
    needsWriting = true;
    if (options.millisecondsBeforeSaving > 0)
        startTimer(options.millisecondsBeforeSaving);
    else if (options.millisecondsBeforeSaving == 0)
        saveIfNeeded();
}

void SettingsFile::timerCallback() {
    saveIfNeeded();
}

void UserSettings::setStorageParameters(const juce::PropertiesFile::Options& newOptions) {
    options = newOptions;
    closeFiles();
}

SettingsFile* UserSettings::getUserSettings() {
    if (userProps == nullptr) openFiles();
    return userProps.get();
}

// The user's file first, as it points at the all-users one.
void UserSettings::closeFiles() {
    userProps.reset();
    commonProps.reset();
}

void UserSettings::openFiles() {
    juce::PropertiesFile::Options o = options;
    if (userProps == nullptr) {
        o.commonToAllUsers = false;
        userProps = std::make_unique<SettingsFile>(o.getDefaultFile(), o);
    }
    if (commonProps == nullptr) {
        o.commonToAllUsers = true;
        commonProps = std::make_unique<SettingsFile>(o.getDefaultFile(), o);
    }
    userProps->setFallbackPropertySet(commonProps.get());
}

}  // namespace cpl
