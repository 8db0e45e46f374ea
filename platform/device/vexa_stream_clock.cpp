// The simulated interface's own time and its streams' knobs: the loopback
// route primed at the declared delay, the clock run on over the bus frames
// that carried a stream nothing, and what a test sets and reads of the
// streams (loopback or a capture source, the recording, the frame counts,
// capture packets left empty).
#include <algorithm>

#include "vexa_interface.h"

namespace platform::device {

namespace {

constexpr uint32_t kLoopbackLimitFrames = 192000;
// Bus frames without a streaming packet after which the streams count as
// stopped: a frame or two the host had nothing in (its schedule behind the
// bus) is no stop; the clock runs on over them all the same.
constexpr uint64_t kStreamStopFrames = 4;

}  // namespace

void VexaInterface::restart_loop_locked() {
    prime_route_locked();
    lastPlaybackFrame_ = kNoFrame;
    lastCaptureFrame_ = kNoFrame;
}

void VexaInterface::prime_route_locked() {
    loopbackRing_.reset(playbackChannels_, kLoopbackLimitFrames);
    loopbackRing_.prime(round_trip_frames(sheet_, clock_.rate()));
}

void VexaInterface::stream_frame_locked(uint64_t frame, bool out, bool in, uint32_t increment, uint64_t rateWrites) {
    if (rateWrites != rateWritesSeen_) {
        // The clock at a new frequency: its pattern starts here, with no time before to run on from.
        rateWritesSeen_ = rateWrites;
        captureAccumulator_ = 0;
        lastPlaybackFrame_ = kNoFrame;
        lastCaptureFrame_ = kNoFrame;
    }
    bool resumed = streamFrameEnd_ == 0 || frame >= streamFrameEnd_ + kStreamStopFrames;
    run_on_locked(frame, out, in, increment);
    // What waited in the route at the stop does not come back: what the host
    // plays now comes back at the declared delay.
    if (resumed) prime_route_locked();
    streamFrameEnd_ = frame + 1;
}

void VexaInterface::run_on_locked(uint64_t frame, bool out, bool in, uint32_t increment) {
    // Each running stream's gap up to this frame, whether or not the frame carries it.
    bool playbackRuns = lastPlaybackFrame_ != kNoFrame;
    uint64_t outGap = playbackRuns && frame > lastPlaybackFrame_ + 1 ? frame - lastPlaybackFrame_ - 1 : 0;
    uint64_t inGap = lastCaptureFrame_ != kNoFrame && frame > lastCaptureFrame_ + 1 ? frame - lastCaptureFrame_ - 1 : 0;
    if (out || playbackRuns) lastPlaybackFrame_ = frame;
    // A capture this frame does not carry is gone once the frame's playback is
    // in: the next frame counts it, as a gap before it.
    if (in) {
        lastCaptureFrame_ = frame;
    } else if (lastCaptureFrame_ != kNoFrame) {
        lastCaptureFrame_ = frame - 1;
    }
    // The capture clock's frames over `frames` bus frames from where it stands (moving it on with `advance`).
    auto clockFrames = [&](uint64_t frames, bool advance) {
        uint64_t total = captureAccumulator_ + frames * kMicroframesPerFrame * increment;
        if (advance) captureAccumulator_ = static_cast<uint32_t>(total & 0xFFFF);
        return static_cast<size_t>(total >> 16);
    };
    // A playback this frame does not carry plays silence now, before its
    // capture takes the oldest frames (later, the capture would take frames
    // the route no longer holds, and the route come out longer).
    if (playbackRuns && !out && loopback_) loopbackRing_.silence(clockFrames(1, false));
    if (outGap == 0 && inGap == 0) return;
    // Both gaps end before this frame: the shorter one is the later part of the longer.
    uint64_t both = std::min(outGap, inGap);
    if (inGap > both) {
        size_t frames = clockFrames(inGap - both, true);
        captureFramesPassed_ += frames;
        if (loopback_) loopbackRing_.drop(frames);
    }
    if (outGap > both && loopback_) loopbackRing_.silence(clockFrames(outGap - both, false));
    if (both != 0) {
        size_t frames = clockFrames(both, true);
        captureFramesPassed_ += frames;
        if (loopback_) loopbackRing_.pass(frames);
    }
}

void VexaInterface::set_loopback(bool on) {
    std::lock_guard lock(lock_);
    loopback_ = on;
    restart_loop_locked();
}

void VexaInterface::set_capture_source(std::function<int32_t(uint64_t, unsigned)> source) {
    std::lock_guard lock(lock_);
    captureSource_ = std::move(source);
}

void VexaInterface::record_playback(size_t maxFrames) {
    std::lock_guard lock(lock_);
    recordLimit_ = maxFrames;
    recorded_.clear();
}

std::vector<int32_t> VexaInterface::recorded_playback() const {
    std::lock_guard lock(lock_);
    return recorded_;
}

uint64_t VexaInterface::playback_frames() const {
    std::lock_guard lock(lock_);
    return playbackFrames_;
}

uint64_t VexaInterface::capture_frames() const {
    std::lock_guard lock(lock_);
    return captureFrames_;
}

uint64_t VexaInterface::capture_frames_passed() const {
    std::lock_guard lock(lock_);
    return captureFramesPassed_;
}

void VexaInterface::empty_capture_packets(unsigned skip, unsigned count) {
    std::lock_guard lock(lock_);
    emptySkip_ = skip;
    emptyCapturePackets_ = count;
}

}  // namespace platform::device
