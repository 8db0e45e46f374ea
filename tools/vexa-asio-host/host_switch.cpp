// vexa-asio-host's host on the driver's notification thread: the slots
// through which the driver's callbacks (plain functions) reach their host,
// the buffer switch that follows the driver's sample position, plays the
// signal and hands the inputs to the check, and the driver's messages.
#include <atomic>
#include <cstring>
#include <tuple>

#include "asio_host.h"

namespace vexa::asio_host {
namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSlots = 4;
constexpr int32_t kHostEngineVersion = 2;

// The hosts that hold a slot; a callback reaches its host through its slot.
std::atomic<AsioHost*> g_slots[kSlots];

template <int N>
struct Slot {
    static void BufferSwitch(int32_t index, ASIOBool) { g_slots[N].load()->on_switch(index, nullptr); }
    static ASIOTime* BufferSwitchTimeInfo(ASIOTime* time, int32_t index, ASIOBool) {
        g_slots[N].load()->on_switch(index, time);
        return time;
    }
    static void RateChanged(ASIOSampleRate rate) { g_slots[N].load()->on_rate_change(rate); }
    static int32_t Message(int32_t selector, int32_t value, void*, double*) {
        return g_slots[N].load()->on_message(selector, value);
    }
    static ASIOCallbacks Callbacks() { return ASIOCallbacks{BufferSwitch, RateChanged, Message, BufferSwitchTimeInfo}; }
};

ASIOCallbacks SlotCallbacks(int slot) {
    switch (slot) {
        case 0: return Slot<0>::Callbacks();
        case 1: return Slot<1>::Callbacks();
        case 2: return Slot<2>::Callbacks();
        default: return Slot<3>::Callbacks();
    }
}

int TakeSlot(AsioHost* host) {
    for (int i = 0; i < kSlots; ++i) {
        AsioHost* none = nullptr;
        if (g_slots[i].compare_exchange_strong(none, host)) return i;
    }
    return -1;
}

}  // namespace

void AsioHost::take_slot() {
    slot_ = TakeSlot(this);
    if (slot_ >= 0) callbacks_ = SlotCallbacks(slot_);
}

void AsioHost::free_slot() {
    if (slot_ >= 0) g_slots[slot_].store(nullptr);
}

std::pair<uint64_t, uint64_t> AsioHost::sample_position() {
    ASIOSamples samples{};
    ASIOTimeStamp stamp{};
    if (driver_->getSamplePosition(&samples, &stamp) != ASE_OK) return {0, 0};
    return {asio::FromAsio(samples.hi, samples.lo), asio::FromAsio(stamp.hi, stamp.lo)};
}

// The host counts its own frames, the halves handed over, and the driver's
// position the device's: they part where the bus lost frames while the
// device ran on (the position then moves by something other than whole
// halves; a host that falls behind misses whole halves). The half's parity
// follows the index; a position a switch further on than the index means
// the driver read it after the next switch (the host woke late). Whole
// halves lost on the bus look like halves missed, and halves missed at the
// switch the position jumps look lost (the host cannot tell); an odd number
// of halves counted wrong leaves the count a half off, which the index then
// shows at every switch as a late read: at the second in a row the count
// follows the index.
uint64_t AsioHost::host_frame(int32_t index, uint64_t position, Stream& stream, bool* behind) {
    auto parity = [&](uint64_t frame) { return ((frame / frames_) & 1) == static_cast<uint64_t>(index & 1); };
    uint64_t frame = position >= slip_ ? position - slip_ : 0;
    if (frame > expected_ && (frame - expected_) % frames_ != 0) {
        uint64_t lost = frame - expected_;
        slip_ += lost;
        frame -= lost;
        stream.lostFrames += lost;
    }
    if (parity(frame)) {
        lateReads_ = 0;
        return frame;
    }
    if (frame == expected_ + frames_ && lateReads_ != 0) {
        // Late again by one half: the count is a half off (a half counted missed was lost).
        slip_ += frames_;
        stream.lostFrames += frames_;
        lateReads_ = 0;
        return expected_;
    }
    *behind = true;
    ++lateReads_;
    return frame >= frames_ ? frame - frames_ : 0;
}

// The driver's notification thread, between start and stop.
void AsioHost::on_switch(int32_t index, const ASIOTime* time) {
    Clock::time_point now = Clock::now();
    SwitchSeen seen;
    seen.index = index;
    if (time != nullptr) {
        seen.position = asio::FromAsio(time->timeInfo.samplePosition.hi, time->timeInfo.samplePosition.lo);
        seen.systemTime = asio::FromAsio(time->timeInfo.systemTime.hi, time->timeInfo.systemTime.lo);
        seen.flags = time->timeInfo.flags;
        seen.rate = time->timeInfo.sampleRate;
    } else {
        std::tie(seen.position, seen.systemTime) = sample_position();
    }
    std::lock_guard hold(lock_);
    if (streams_.empty() || !check_ || frames_ == 0) return;
    Stream& stream = streams_.back();
    ++stream.switches;
    if (lastSwitch_ != Clock::time_point{}) {
        stream.intervalsUs.push_back(std::chrono::duration<double, std::micro>(now - lastSwitch_).count());
    }
    lastSwitch_ = now;
    seen_.push_back(seen);
    lastSeen_ = std::make_pair(seen.position, seen.systemTime);
    changed_.notify_all();

    bool behind = false;
    uint64_t position = host_frame(index, seen.position, stream, &behind);
    if (position < expected_) return;  // a half served already
    // Halves that went by unseen played what the host never wrote.
    for (uint64_t missed = expected_; missed < position; missed += frames_) {
        ++stream.missed;
        check_->taint(missed);
    }
    expected_ = position + frames_;
    int half = index & 1;
    for (size_t i = 0; i < checkedInputs_.size(); ++i) {
        std::memcpy(scratch_[i].data(), inputs_[half][checkedInputs_[i]], frames_ * sizeof(int32_t));
    }
    for (size_t j = 0; j < outputChannels_.size(); ++j) {
        int32_t* out = outputs_[half][j];
        for (uint32_t k = 0; k < frames_; ++k) out[k] = signal_->sample(outputChannels_[j], position + k);
    }
    // Done before the device moved on to this half, or not: then what it
    // played and what was read here may be neither this half's nor the last.
    if (behind || sample_position().first > seen.position) {
        ++stream.late;
        ++stream.uncheckedHalves;
        check_->taint(position);
        return;
    }
    for (size_t i = 0; i < checkedInputs_.size(); ++i) check_->captured(i, position, scratch_[i].data());
}

int32_t AsioHost::on_message(int32_t selector, int32_t value) {
    std::unique_lock hold(lock_);
    messages_.push_back(selector);
    switch (selector) {
        case kAsioSelectorSupported:
            return value == kAsioResetRequest || value == kAsioEngineVersion || value == kAsioResyncRequest ||
                   (value == kAsioSupportsTimeInfo && options_.timeInfo) ||
                   (value == kAsioLatenciesChanged && options_.latencyMessages);
        case kAsioEngineVersion:
            return kHostEngineVersion;
        case kAsioSupportsTimeInfo:
            return options_.timeInfo ? 1 : 0;
        case kAsioResetRequest:
            resetPending_ = true;
            events_.push_back(HostEvent{Clock::now(), "the driver asks for a reset"});
            changed_.notify_all();
            return 1;
        case kAsioResyncRequest:
            if (check_) check_->expect_relock(expected_);
            events_.push_back(HostEvent{Clock::now(), "the driver asks for a resync"});
            changed_.notify_all();
            return 1;
        case kAsioLatenciesChanged: {
            if (!options_.latencyMessages) return 0;
            int32_t input = 0;
            int32_t output = 0;
            hold.unlock();
            driver_->getLatencies(&input, &output);
            hold.lock();
            if (!streams_.empty()) {
                streams_.back().inputLatency = input;
                streams_.back().outputLatency = output;
            }
            // The device's offset moved: the signal comes back at the new round trip.
            if (check_) {
                check_->report_latency(int64_t{input} + output);
                check_->expect_relock(expected_);
            }
            events_.push_back(HostEvent{Clock::now(), "the latencies changed: input " + std::to_string(input) +
                                                          ", output " + std::to_string(output) + " frames"});
            changed_.notify_all();
            return 1;
        }
        default:
            return 0;
    }
}

void AsioHost::on_rate_change(double rate) {
    std::lock_guard hold(lock_);
    rateChanges_.push_back(rate);
    events_.push_back(HostEvent{Clock::now(), "the sample rate changed to " + std::to_string(static_cast<uint32_t>(rate)) + " Hz"});
    changed_.notify_all();
}

}  // namespace vexa::asio_host
