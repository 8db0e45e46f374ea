// What vexa-machine's "tone" command does: the WDM audio driver's stand-in on
// the current interface plays a tone into its render stream for a while, the
// interface loops it back, and its capture stream checks what came back: the
// level, the latency and whether every sample arrived as it was played. It
// holds the stand-in's image, so the record outlives the machine loading and
// unloading it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>

#include "tools/doubles/wdm_double.h"

namespace vexa::machine {

class ToneCheck {
public:
    explicit ToneCheck(const std::filesystem::path& doublesDir);
    ~ToneCheck();
    ToneCheck(const ToneCheck&) = delete;
    ToneCheck& operator=(const ToneCheck&) = delete;

    bool available() const { return state_ != nullptr && open_ != nullptr && close_ != nullptr; }
    // Plays for `ms` of wall time at `rate` Hz with `bits` (16 or 24); the
    // line to print. `playing` is called once the streams are open and run.
    // Other commands may run meanwhile (the machine's sleep, a pull-out).
    std::string run(uint32_t rate, uint32_t bits, unsigned ms, const std::function<void()>& playing = nullptr);
    // Cuts a tone that plays short (the machine shuts down): its streams
    // close and it reports what it has. Any thread.
    void cancel();

private:
    void* image_ = nullptr;
    doubles::WdmDoubleState* state_ = nullptr;
    doubles::WdmDoubleOpenStreamsFn open_ = nullptr;
    doubles::WdmDoubleCloseStreamsFn close_ = nullptr;
    std::mutex lock_;
    std::condition_variable cancelled_;
    bool cancel_ = false;  // guarded by lock_
};

}  // namespace vexa::machine
