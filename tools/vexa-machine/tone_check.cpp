/*
 * Loads the WDM doubles library from a directory, looks up its shared state and its stream open
 * and close functions, and runs a timed tone check through them. run opens the streams with a tone
 * config, waits for the given time or until cancel() sets the flag under lock_, then closes the
 * streams. It then reads the last device's render and capture records under the state's own lock
 * and builds one report line.
 */
#include "tone_check.h"

#include <dlfcn.h>

#include <chrono>
#include <cmath>
#include <cstdio>

namespace vexa::machine {
namespace {

constexpr double kToneHz = 997.0;
constexpr double kToneLevel = 0.5;

std::string Decibels(double level) {
    char text[32];
    // log10 is undefined at zero or below, so silence gets its own text; 0.5 gives 20 *
    // log10(0.5), about -6.0 dBFS.
    if (level <= 0) return "-inf dBFS";
    std::snprintf(text, sizeof(text), "%.1f dBFS", 20 * std::log10(level));
    return text;
}

}  // namespace

ToneCheck::ToneCheck(const std::filesystem::path& doublesDir) {
    // If dlopen fails, every pointer stays null and available() returns false.
    image_ = dlopen((doublesDir / (std::string(doubles::kWdmService) + ".so")).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (image_ == nullptr) return;
    auto get = reinterpret_cast<doubles::WdmDoubleGetStateFn>(dlsym(image_, "WdmDoubleGetState"));
    // A missing getter leaves state_ null, which also makes available() false.
    state_ = get != nullptr ? get() : nullptr;
    open_ = reinterpret_cast<doubles::WdmDoubleOpenStreamsFn>(dlsym(image_, "WdmDoubleOpenStreams"));
    close_ = reinterpret_cast<doubles::WdmDoubleCloseStreamsFn>(dlsym(image_, "WdmDoubleCloseStreams"));
}

ToneCheck::~ToneCheck() {
    if (image_ != nullptr) dlclose(image_);
}

void ToneCheck::cancel() {
    std::lock_guard hold(lock_);
    cancel_ = true;
    // Wakes a run blocked in wait_for; its predicate reads cancel_ under the same lock.
    cancelled_.notify_all();
}

std::string ToneCheck::run(uint32_t rate, uint32_t bits, unsigned ms, const std::function<void()>& playing) {
    if (!available()) return "the WDM audio driver is not installed";
    doubles::WdmStreamConfig config;
    config.rate = rate;
    config.bits = bits;
    config.signal = doubles::WdmSignal::Tone;
    config.toneHz = kToneHz;
    config.toneLevel = kToneLevel;
    char head[96];
    std::snprintf(head, sizeof(head), "tone %.0f Hz at %u Hz, %u bits: ", kToneHz, rate, bits);
    int32_t status = open_(&config);
    // close_ is still called on failure; the status prints as unsigned hex, so -1 shows as
    // 0xFFFFFFFF.
    if (status < 0) {
        (void)close_();
        char text[96];
        std::snprintf(text, sizeof(text), "the WDM streams did not open (status 0x%08X)", static_cast<unsigned>(status));
        return head + std::string(text);
    }
    if (playing) playing();
    {
        std::unique_lock hold(lock_);
        // The predicate ends the wait early on cancel and absorbs spurious wakeups.
        cancelled_.wait_for(hold, std::chrono::milliseconds(ms), [this] { return cancel_; });
    }
    (void)close_();

    std::lock_guard guard(state_->lock);
    const doubles::WdmDoubleStream* render = nullptr;
    const doubles::WdmDoubleStream* capture = nullptr;
    if (!state_->devices.empty()) {
        // Each stream is sorted by its render flag; if there are several of one kind, the last one
        // wins.
        for (const auto& s : state_->devices.back()->streams) (s.render ? render : capture) = &s;
    }
    if (render == nullptr || capture == nullptr) return head + std::string("no streams");
    if (capture->checked == 0) {
        return std::string(head) + "played " + std::to_string(render->frames) + " frames, nothing came back";
    }
    int64_t latency = capture->firstSound - state_->devices.back()->captureAtRenderStart;
    // With sumSquares 125 over 1000 samples, the RMS is sqrt(0.125), about 0.354, or -9.0 dBFS.
    double rms = std::sqrt(capture->sumSquares / static_cast<double>(capture->checked));
    char tail[160];
    std::snprintf(tail, sizeof(tail), "; checksum %016llx, played %016llx: ",
                  static_cast<unsigned long long>(capture->checksum),
                  static_cast<unsigned long long>(capture->expectedChecksum));
    // The result is bit-exact only if no sample differed and both checksums agree.
    std::string verdict = capture->mismatches == 0 && capture->checksum == capture->expectedChecksum
                              ? "bit-exact"
                              : "NOT bit-exact (" + std::to_string(capture->mismatches) + " samples differ)";
    return std::string(head) + "played " + std::to_string(render->frames) + " frames, " + std::to_string(capture->checked) +
           " came back after " + std::to_string(latency) + " frames at " + Decibels(rms) + " RMS (peak " +
           Decibels(capture->peak) + ")" + tail + verdict;
}

}  // namespace vexa::machine
