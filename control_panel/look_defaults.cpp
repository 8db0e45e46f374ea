/*
 * Display defaults for the panel: a set read from a properties file beside the program, standing
 * in front of a set of built-in values that answers any key the file lacks. load() makes both sets
 * lazily, and file() and builtins() reach them, so setNames must come before the first of those to
 * choose the file that is read. releaseBuiltins unlinks the built-ins before deleting them, and
 * the free functions turn looked-up text into integers and colours.
 */
#include "look_defaults.h"

#include <algorithm>
#include <cstdlib>
#include <limits>

#include "guarded_file.h"

// Process-wide: created by start-up, deleted by shut-down, and tested for null by its callers.
LookDefaults* lookDefaults = nullptr;

// Read only through the panel's guard, as every file the panel parses.
DefaultsFile::DefaultsFile(const juce::File& source) : juce::PropertySet(true), file(source) {
    // Without a folder or name the file is empty, and the guard refuses an empty path, so the set
    // stays empty.
    cpl::readGuardedProperties(file, [this](const juce::String& name, const juce::XmlElement& value) {
        setValue(name, value.getStringAttribute(cpl::kValueAttribute));  // replaces a key equal ignoring case
    });
}

// By default the file is looked for in the running executable's folder.
LookDefaults::LookDefaults()
    : LookDefaults(juce::File::getSpecialLocation(juce::File::currentExecutableFile).getParentDirectory()) {}

LookDefaults::LookDefaults(const juce::File& folder) : programFolder(folder) {}

LookDefaults::~LookDefaults() {
    releaseBuiltins();
    defaultsFile.reset();
}

void LookDefaults::setNames(const juce::String& name, const juce::String& extension) {
    fileName = name;
    fileExtension = extension;
}

void LookDefaults::load() {
    // The file set is made once, so a setNames after the first load changes nothing that is read.
    if (defaultsFile == nullptr) {
        // Without the program's folder (or a name) there is no file to read, but
        // an empty set still stands in front of the built-ins, so every lookup
        // has one road.
        juce::File source;
        if (programFolder != juce::File() && fileName.isNotEmpty())
            source = programFolder.getChildFile(fileName).withFileExtension(fileExtension);
        defaultsFile = std::make_unique<DefaultsFile>(source);
    }
    if (builtinDefaults == nullptr) builtinDefaults = std::make_unique<juce::PropertySet>(true);

    // Linked under the set's own lock, which its lookups also take before consulting the fallback.
    const juce::ScopedLock lock(defaultsFile->getLock());
    defaultsFile->setFallbackPropertySet(builtinDefaults.get());
}

DefaultsFile& LookDefaults::file() {
    if (defaultsFile == nullptr) load();
    return *defaultsFile;
}

juce::PropertySet& LookDefaults::builtins() {
    if (builtinDefaults == nullptr) load();
    return *builtinDefaults;
}

void LookDefaults::releaseBuiltins() {
    if (builtinDefaults == nullptr) return;
    // Unlinking before the reset means the file never points at a deleted set.
    if (defaultsFile != nullptr) {
        const juce::ScopedLock lock(defaultsFile->getLock());
        // Only while the fallback is still this set, so one put there by another caller stays.
        if (defaultsFile->getFallbackPropertySet() == builtinDefaults.get()) defaultsFile->setFallbackPropertySet(nullptr);
    }
    builtinDefaults.reset();
}

int LookDefaults::integer(juce::StringRef key) {
    return cpl::integerFromText(text(key));
}

juce::Colour LookDefaults::colour(juce::StringRef key) {
    return cpl::colourFromText(text(key));
}

namespace cpl {

const std::array<BuiltinLookDefault, 33> kBuiltinLookDefaults{{
    {"vendorInfo1", "QUV VEXA USB Platform"},
    {"vendorInfo2", "Drivers and control panel for VEXA USB audio interfaces"},
    {"TitleBarColour", "FFFFFFFF"},
    {"TitleBarButtonColour", "FF191919"},
    {"TitleString", ""},
    {"HeaderColour", "FFFFFFFF"},
    {"HeaderHeight", "0"},
    {"HeaderString", ""},
    {"WindowBackgroundColour", "FFFFFFFF"},
    {"UseWindowBackgroundImage", "0"},
    {"PopupTitleBarColour", "FF404040"},
    {"PopupWindowBackgroundColour", "FFCCCCCC"},
    {"PopupMenuBackgroundColour", "FFDDDDDD"},
    {"TextboxBackgroundColour", "FFCCCCCC"},
    {"TextboxOutlineColour", "FFCCCCCC"},
    {"LabelBackgroundColour", "FFCCCCCC"},
    {"LabelOutlineColour", "00CCCCCC"},
    {"ComboBackgroundColour", "FFCCCCCC"},
    {"ComboOutlineColour", "FFCCCCCC"},
    {"ComboArrowColour", "FF000000"},
    {"ComboUseFormattedSampleRates", "0"},
    {"TextButtonColour", "FFCCCCCC"},
    {"ToggleButtonColour", "FFCCCCCC"},
    {"ListboxBackgroundColour", "FF8E8E8E"},
    {"ListboxOutlineColour", "FFCCCCCC"},
    {"GroupOutlineColour", "FF8E8E8E"},
    {"GroupBackgroundColour", "00000000"},
    {"GroupFontSize", "15"},
    {"ToolTipTextColour", "FF191919"},
    {"ToolTipOutlineColour", "FF3F3F3F"},
    {"ToolTipBackgroundColour", "FFCECECE"},
    {"ProgressBarBackgroundColour", "FF8E8E8E"},
    {"ProgressBarForegroundColour", "FF8E8E8E"},
}};

void writeBuiltinLookDefaults(juce::PropertySet& builtins) {
    // setValue replaces a value already held under the key, so writing again restores each
    // built-in.
    for (const auto& entry : kBuiltinLookDefaults) builtins.setValue(entry.key, juce::String(entry.value));
}

// strtoll stops at the ends of its own range, which lie beyond an int's.
int integerFromText(const juce::String& text) {
    // Leading blanks and a sign are taken, and reading stops at the first non-digit: "15px" gives
    // 15, "abc" or "" gives 0, "99999999999" clamps to 2147483647.
    const long long value = std::strtoll(text.toRawUTF8(), nullptr, 10);
    constexpr long long kLowest = std::numeric_limits<int>::min(), kHighest = std::numeric_limits<int>::max();
    return static_cast<int>(std::clamp(value, kLowest, kHighest));
}

// Unsigned arithmetic: a ninth digit shifts the first one out instead of
// overflowing a signed value.
juce::Colour colourFromText(const juce::String& text) {
    juce::uint32 argb = 0;
    for (auto p = text.getCharPointer(); !p.isEmpty();) {
        // Non-hex characters are passed over: "FF 19 19 19" gives 0xFF191919, "1FFCCCCCC" keeps
        // its last eight digits, 0xFFCCCCCC, and empty text gives 0, transparent black.
        const int digit = juce::CharacterFunctions::getHexDigitValue(p.getAndAdvance());
        if (digit >= 0) argb = (argb << 4) | static_cast<juce::uint32>(digit);
    }
    return juce::Colour(argb);
}

}  // namespace cpl
