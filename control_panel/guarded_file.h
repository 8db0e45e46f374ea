// What of a file the panel reads may reach the XML parser: cpl.defs beside
// the program and the settings files in the user's home. Whoever put them
// there, they may be anything: a FIFO, a device, a huge file, or markup
// nested deeper than the parser's recursion can go. Only a regular file of
// bounded size whose markup is plain and shallow is parsed; anything else
// reads as a malformed file does (no values).
#pragma once

#include <cstddef>
#include <functional>

#include <juce_core/juce_core.h>

namespace cpl {

// Far above any real file of the panel's (a few kilobytes); small enough to read whole at start.
inline constexpr std::size_t kMaxPanelFileBytes = 1024 * 1024;

// The files need two levels (the root and its values); other elements may nest a little.
inline constexpr int kMaxPanelFileNesting = 32;

// Both files are in JUCE's properties format: the root <PROPERTIES>, each
// value a child <VALUE name="key" val="text"/>.
inline constexpr const char* kPropertiesTag = "PROPERTIES";
inline constexpr const char* kValueTag = "VALUE";
inline constexpr const char* kNameAttribute = "name";
inline constexpr const char* kValueAttribute = "val";

// The one road by which the panel parses a file. The file is read when it
// is a regular one within kMaxPanelFileBytes whose markup is plain and
// nested at most kMaxPanelFileNesting deep; when its root is <PROPERTIES>,
// each <VALUE> element is handed to `take` with its name, in file order;
// tags match ignoring case, and elements with an empty name are left out.
// Nothing for a refused file or another root. Any thread; returns in bounded
// time whatever the file is.
void readGuardedProperties(const juce::File& file,
                           const std::function<void(const juce::String& name, const juce::XmlElement& value)>& take);

// Whether the text is one element of markup that the XML parser reads in the
// shape it shows, nested at most maxNesting elements deep. Refused, so the
// parser never recurses deeper than the limit: deeper nesting; a document
// type with an internal subset (its entities may expand to more markup); a
// reference other than a named or numeric one (the parser reads a name of
// any other characters as markup); a processing instruction inside the root
// followed by text (the parser goes round it for ever); and anything else
// outside plain tags, attributes in quotes, text, comments, CDATA and
// processing instructions. What follows the root element is not looked at
// (the parser stops there too).
bool isPlainMarkup(const juce::String& text, int maxNesting);

}  // namespace cpl
