#include "window_state.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <limits>

namespace cpl {

namespace {

// The C library's strtol: what the number reads as is part of the stored
// file's meaning, so no stricter parser replaces it.
int leadingNumber(const juce::String& text) {
    const long value = std::strtol(text.toRawUTF8(), nullptr, 10);
    const int truncated = static_cast<int>(static_cast<juce::uint32>(value));  // taken as a 32-bit integer
    return truncated < 1 ? 0 : truncated;
}

// How far a point lies outside a rectangle, along x and y added (0 inside).
// In 64 bits: a saved corner may lie anywhere an int reaches.
int64_t distanceOutside(juce::Point<int> p, const juce::Rectangle<int>& area) {
    const int64_t x = p.x, y = p.y;
    const int64_t dx = std::max<int64_t>({int64_t(area.getX()) - x, 0, x - (int64_t(area.getRight()) - 1)});
    const int64_t dy = std::max<int64_t>({int64_t(area.getY()) - y, 0, y - (int64_t(area.getBottom()) - 1)});
    return dx + dy;
}

// The start of a span of `length` within [low, high) nearest to `at`; `low`
// when the span does not fit.
int keptWithin(int at, int length, int low, int high) {
    const int64_t last = std::max<int64_t>(low, int64_t(high) - length);
    return static_cast<int>(std::clamp<int64_t>(at, low, last));
}

}  // namespace

juce::Point<int> savedWindowPosition(const juce::String& savedState) {
    return {leadingNumber(savedState), leadingNumber(savedState.fromFirstOccurrenceOf(" ", false, false))};
}

juce::Point<int> placedOnDisplay(juce::Point<int> corner, int width, int height,
                                 const std::vector<juce::Rectangle<int>>& userAreas) {
    const juce::Rectangle<int>* nearest = nullptr;
    int64_t nearestDistance = std::numeric_limits<int64_t>::max();
    for (const auto& area : userAreas) {
        if (area.isEmpty()) continue;
        const int64_t distance = distanceOutside(corner, area);
        if (distance < nearestDistance) {
            nearest = &area;
            nearestDistance = distance;
        }
    }
    if (nearest == nullptr) return corner;
    return {keptWithin(corner.x, width, nearest->getX(), nearest->getRight()),
            keptWithin(corner.y, height, nearest->getY(), nearest->getBottom())};
}

juce::String restoredWindowState(const juce::String& savedState, int width, int height,
                                 const std::vector<juce::Rectangle<int>>& userAreas) {
    const auto position = placedOnDisplay(savedWindowPosition(savedState), width, height, userAreas);
    return juce::String::formatted("%d %d %d %d", position.x, position.y, width, height);
}

}  // namespace cpl
