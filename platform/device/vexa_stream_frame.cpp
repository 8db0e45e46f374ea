// The simulated interface's audio streams in one bus frame: each playback
// packet into the loopback route (and the recording), each capture packet
// out of it (or from the capture source), under one lock for the frame. What
// happens between frames (the interface's own time, the route's delay) is
// vexa_stream_clock.cpp's.
#include <algorithm>
#include <cstring>

#include "vexa_interface.h"

namespace platform::device {

namespace {

// Capture frames per microframe at `rate`, in 16.16 fixed point.
uint32_t CaptureIncrement(uint32_t rate) { return static_cast<uint32_t>((uint64_t{rate} << 16) / kMicroframesPerSecond); }

}  // namespace

// Inline: a frame's packets run through these, under one lock.
inline void VexaInterface::iso_out_locked(const uint8_t* data, ULONG bytes, bool lend) {
    // A stream's packets keep their length for long stretches: the division runs when it changes.
    if (bytes != outPacketBytes_) {
        outPacketBytes_ = bytes;
        outPacketFrames_ = bytes / (uint32_t{playbackChannels_} * kSampleBytes);
    }
    size_t frames = outPacketFrames_;
    if (loopback_) {
        if (lend) {
            loopbackRing_.lend(data, frames);
        } else {
            loopbackRing_.push(data, frames);
        }
    }
    if (recorded_.size() < recordLimit_ * playbackChannels_) record_locked(data, frames);
    playbackFrames_ += frames;
}

inline ULONG VexaInterface::iso_in_locked(uint32_t increment, uint8_t* data, ULONG maxBytes) {
    if (emptySkip_ > 0) {
        --emptySkip_;
    } else if (emptyCapturePackets_ > 0) {
        --emptyCapturePackets_;
        return 0;
    }
    captureAccumulator_ += increment;
    uint32_t frames = captureAccumulator_ >> 16;
    captureAccumulator_ &= 0xFFFF;
    uint32_t frameBytes = uint32_t{captureChannels_} * kSampleBytes;
    // The room is nearly always enough: the division only when it is not.
    if (uint64_t{frames} * frameBytes > maxBytes) frames = maxBytes / frameBytes;
    if (loopback_) {
        loopbackRing_.pop(data, frames, captureChannels_);
    } else {
        fill_capture_locked(data, frames);
    }
    captureFrames_ += frames;
    return frames * frameBytes;
}

void VexaInterface::iso_out(UCHAR endpointAddress, uint64_t, unsigned, const uint8_t* data, ULONG bytes) {
    if (endpointAddress != kPlaybackEndpoint) return;
    std::lock_guard lock(lock_);
    if (current_setting_locked(kPlaybackInterface) != 0 && !clockLost_) iso_out_locked(data, bytes, false);
}

ULONG VexaInterface::iso_in(UCHAR endpointAddress, uint64_t, unsigned, uint8_t* data, ULONG maxBytes) {
    if (endpointAddress != kCaptureEndpoint) return 0;
    uint32_t increment = CaptureIncrement(clock_.rate());
    std::lock_guard lock(lock_);
    return current_setting_locked(kCaptureInterface) != 0 && !clockLost_ ? iso_in_locked(increment, data, maxBytes) : 0;
}

void VexaInterface::iso_frame(uint64_t frame, IsoPacket* packets, size_t count) {
    uint64_t rateWrites = clock_.rate_writes();  // before the rate: a write seen is a rate seen
    uint32_t increment = CaptureIncrement(clock_.rate());
    std::lock_guard lock(lock_);
    // The settings hold for the frame: selections come with control requests,
    // between frames. Without a clock the converters neither play nor capture,
    // and no time of theirs passes.
    bool playing = current_setting_locked(kPlaybackInterface) != 0 && !clockLost_;
    bool capturing = current_setting_locked(kCaptureInterface) != 0 && !clockLost_;
    // The streams the frame carries, and whether the wire lost any of it.
    bool out = false;
    bool in = false;
    bool lost = false;
    for (size_t i = 0; i < count; ++i) {
        out = out || packets[i].endpointAddress == kPlaybackEndpoint;
        in = in || packets[i].endpointAddress == kCaptureEndpoint;
        lost = lost || packets[i].lost;
    }
    if ((playing && out) || (capturing && in)) {
        stream_frame_locked(frame, playing && out, capturing && in, increment, rateWrites);
    }
    // A running loop with no recording and no empty packets asked for stays so
    // for the whole frame (those only wind down within it): its packets skip those checks.
    if (playing && capturing && loopback_ && !lost && emptySkip_ == 0 && emptyCapturePackets_ == 0 &&
        recorded_.size() >= recordLimit_ * playbackChannels_) {
        loop_frame_locked(increment, packets, count);
        return;
    }
    for (size_t i = 0; i < count; ++i) {
        IsoPacket& packet = packets[i];
        if (packet.endpointAddress == kPlaybackEndpoint) {
            if (!playing) continue;
            if (packet.lost) {
                // Nothing arrived: the route hears silence for as long as the packet would have played.
                if (loopback_) loopbackRing_.silence(packet.bytes / (uint32_t{playbackChannels_} * kSampleBytes));
                continue;
            }
            // The frame's packets stay put until it returns: the ring may borrow them meanwhile.
            iso_out_locked(packet.data, packet.bytes, true);
        } else if (packet.endpointAddress == kCaptureEndpoint) {
            packet.bytes = capturing ? iso_in_locked(increment, packet.data, packet.bytes) : 0;
        } else if ((packet.endpointAddress & USB_ENDPOINT_DIRECTION_MASK) != 0) {
            packet.bytes = 0;  // an IN endpoint that carries nothing
        }
    }
    loopbackRing_.settle();
}

void VexaInterface::loop_frame_locked(uint32_t increment, IsoPacket* packets, size_t count) {
    // What iso_out_locked and iso_in_locked do for such a frame, its counters kept in registers.
    uint32_t frameBytes = uint32_t{captureChannels_} * kSampleBytes;
    uint32_t accumulator = captureAccumulator_;
    uint64_t played = 0;
    uint64_t captured = 0;
    for (size_t i = 0; i < count; ++i) {
        IsoPacket& packet = packets[i];
        if (packet.endpointAddress == kPlaybackEndpoint) {
            if (packet.bytes != outPacketBytes_) {
                outPacketBytes_ = packet.bytes;
                outPacketFrames_ = packet.bytes / (uint32_t{playbackChannels_} * kSampleBytes);
            }
            // The frame's packets stay put until it returns: the ring may borrow
            // them meanwhile (behind the route's delay, capture takes older
            // frames, and the frame's packets go in with one copy at its end).
            loopbackRing_.lend(packet.data, outPacketFrames_);
            played += outPacketFrames_;
        } else if (packet.endpointAddress == kCaptureEndpoint) {
            accumulator += increment;
            uint32_t frames = accumulator >> 16;
            accumulator &= 0xFFFF;
            if (uint64_t{frames} * frameBytes > packet.bytes) frames = packet.bytes / frameBytes;
            loopbackRing_.pop(packet.data, frames, captureChannels_);
            captured += frames;
            packet.bytes = frames * frameBytes;
        } else if ((packet.endpointAddress & USB_ENDPOINT_DIRECTION_MASK) != 0) {
            packet.bytes = 0;  // an IN endpoint that carries nothing
        }
    }
    captureAccumulator_ = accumulator;
    playbackFrames_ += played;
    captureFrames_ += captured;
    loopbackRing_.settle();
}

void VexaInterface::record_locked(const uint8_t* data, size_t frames) {
    size_t limit = recordLimit_ * playbackChannels_;
    size_t samples = std::min(limit - recorded_.size(), frames * playbackChannels_);
    size_t at = recorded_.size();
    recorded_.resize(at + samples);
    std::memcpy(recorded_.data() + at, data, samples * kSampleBytes);
}

void VexaInterface::fill_capture_locked(uint8_t* data, uint32_t frames) {
    size_t frameBytes = size_t{captureChannels_} * kSampleBytes;
    if (!captureSource_) {
        std::memset(data, 0, frames * frameBytes);
        return;
    }
    for (uint32_t f = 0; f < frames; ++f) {
        for (unsigned c = 0; c < captureChannels_; ++c) {
            int32_t sample = captureSource_(captureFrames_ + f, c);
            std::memcpy(data + f * frameBytes + c * kSampleBytes, &sample, kSampleBytes);
        }
    }
}

}  // namespace platform::device
