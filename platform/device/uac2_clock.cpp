/*
 * Serves the USB Audio Class 2.0 requests addressed to the clock entities: the selector's current
 * input pin, and each source's current sampling frequency, its list of rate ranges and its
 * validity flag. Every request runs under lock_, which also guards the settings tests change, so a
 * request never sees a half-made change. The rate alone lives in an atomic so that streams read it
 * each packet without the lock, while rateWrites_ counts the accepted sets. A request that matches
 * no case is answered with a stall.
 */
#include "uac2_clock.h"

#include <algorithm>
#include <cstring>

#include "vexa_models.h"

namespace platform::device {

namespace {

constexpr uint8_t kRequestCur = 1;
constexpr uint8_t kRequestRange = 2;
constexpr uint8_t kControlSamplingFrequency = 1;  // CS_SAM_FREQ_CONTROL / CX_CLOCK_SELECTOR_CONTROL
constexpr uint8_t kControlClockValid = 2;

}  // namespace

Uac2Clock::Uac2Clock(std::vector<uint32_t> rates, bool hasSelector) : rates_(std::move(rates)), hasSelector_(hasSelector) {}

uint32_t Uac2Clock::rate() const { return rate_.load(std::memory_order_relaxed); }

uint64_t Uac2Clock::rate_writes() const { return rateWrites_.load(std::memory_order_acquire); }

uint8_t Uac2Clock::selector_pin() const {
    std::lock_guard lock(lock_);
    return pin_;
}

void Uac2Clock::set_selector_pin(uint8_t pin) {
    std::lock_guard lock(lock_);
    pin_ = pin;
}

void Uac2Clock::refuse_rate_changes(bool refuse) {
    std::lock_guard lock(lock_);
    refuseSet_ = refuse;
}

void Uac2Clock::set_reported_ranges(std::vector<RateRange> ranges) {
    std::lock_guard lock(lock_);
    reportedRanges_ = std::move(ranges);
}

void Uac2Clock::set_valid(bool valid) {
    std::lock_guard lock(lock_);
    valid_ = valid;
}

usb::ControlResult Uac2Clock::request(const WDF_USB_CONTROL_SETUP_PACKET& setup, uint8_t* data) {
    std::lock_guard lock(lock_);
    // Bit 7 of bmRequestType marks a device-to-host transfer: a GET reads into data, a SET takes
    // its value from it.
    bool in = (setup.bmRequestType & 0x80) != 0;
    uint8_t entity = static_cast<uint8_t>(setup.wIndex >> 8);
    uint8_t control = static_cast<uint8_t>(setup.wValue >> 8);
    bool source = entity == kInternalClockId || entity == kExternalClockId;
    // The selector takes only pins 1 and 2: a SET of 0 or 3 stalls and leaves pin_ as it was.
    if (entity == kClockSelectorId && hasSelector_ && control == kControlSamplingFrequency &&
        setup.bRequest == kRequestCur && setup.wLength >= 1) {
        if (in) {
            data[0] = pin_;
        } else if (data[0] >= 1 && data[0] <= 2) {
            pin_ = data[0];
        } else {
            return {usb::kStall, 0};
        }
        return {STATUS_SUCCESS, 1};
    }
    // Any entity other than the selector or the two sources stalls, and so does the selector when
    // the variant has none.
    if (!source) return {usb::kStall, 0};
    if (control == kControlSamplingFrequency && setup.bRequest == kRequestCur && setup.wLength >= 4) {
        if (in) {
            uint32_t rate = rate_.load(std::memory_order_relaxed);
            std::memcpy(data, &rate, 4);
            return {STATUS_SUCCESS, 4};
        }
        uint32_t requested;
        std::memcpy(&requested, data, 4);
        // A rate missing from rates_ stalls, as does every set while refuseSet_ holds; a set of
        // the current rate is accepted and counted.
        if (refuseSet_ || std::find(rates_.begin(), rates_.end(), requested) == rates_.end()) return {usb::kStall, 0};
        rate_.store(requested, std::memory_order_relaxed);
        rateWrites_.fetch_add(1, std::memory_order_release);
        return {STATUS_SUCCESS, 4};
    }
    if (control == kControlSamplingFrequency && setup.bRequest == kRequestRange && in && setup.wLength >= 2) {
        std::vector<RateRange> ranges;
        if (reportedRanges_) {
            ranges = *reportedRanges_;
        } else {
            for (uint32_t r : rates_) ranges.push_back({r, r, 0});
        }
        // The RANGE reply is a 2-byte count followed by 12-byte (minimum, maximum, resolution)
        // triples; with rates 44100 and 48000 it is 2 + 2 × 12 = 26 bytes.
        std::vector<uint8_t> reply(2 + 12 * ranges.size());
        auto count = static_cast<uint16_t>(ranges.size());
        std::memcpy(reply.data(), &count, 2);
        for (size_t i = 0; i < ranges.size(); ++i) std::memcpy(reply.data() + 2 + 12 * i, &ranges[i], 12);
        // A shorter wLength cuts the reply: with a wLength of 2 only the count goes back.
        ULONG bytes = std::min<ULONG>(setup.wLength, static_cast<ULONG>(reply.size()));
        std::memcpy(data, reply.data(), bytes);
        return {STATUS_SUCCESS, bytes};
    }
    if (control == kControlClockValid && setup.bRequest == kRequestCur && in && setup.wLength >= 1) {
        data[0] = valid_ ? 1 : 0;
        return {STATUS_SUCCESS, 1};
    }
    return {usb::kStall, 0};
}

}  // namespace platform::device
