// The main window's saved position: "mainWindowPos" in the user settings
// holds JUCE's window state string; only its x and y are used again, and
// only where they keep the window on a display.
#pragma once

#include <vector>

#include <juce_graphics/juce_graphics.h>

namespace cpl {

// x is the decimal number the string starts with (leading blanks and a sign
// allowed, 0 when there is none), y the number after its first blank; each
// value below 1 becomes 0. A saved size or frame is ignored.
juce::Point<int> savedWindowPosition(const juce::String& savedState);

// Where a window of the given size opens for a saved top-left corner: on the
// display whose user area holds that corner, else the nearest one, moved as
// little as keeps the whole window in that area; a window larger than the
// area keeps its top-left corner, and with it its title bar, in the area.
// Without a display, the corner as saved.
juce::Point<int> placedOnDisplay(juce::Point<int> corner, int width, int height,
                                 const std::vector<juce::Rectangle<int>>& userAreas);

// The state string that puts a window of the given size at the saved
// position, placed on one of the displays' user areas.
juce::String restoredWindowState(const juce::String& savedState, int width, int height,
                                 const std::vector<juce::Rectangle<int>>& userAreas);

}  // namespace cpl
