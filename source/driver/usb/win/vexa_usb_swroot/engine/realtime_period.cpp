// The period callback: the USB function driver delivers the frames of each
// capture transfer, and every running client moves them through the shared
// packet rings in the same call, in chunks cut at the period's end.
#define LOG_FILE_NUMBER 155

#include "device/lock_scope.h"
#include "engine/audio_client_manager.h"
#include "engine/stream_ring.h"
#include "logger.h"

using namespace vexa::log;

namespace {

// Frames the device's rings hold: more than that in one call cannot all still be there.
ULONG RingFrames(const StreamState* state) {
    if (state->captureCursorPacket != nullptr && state->captureChannels != 0) {
        return state->captureRingBytes / (sizeof(LONG) * state->captureChannels);
    }
    if (state->playbackCursorPacket != nullptr && state->playbackChannels != 0) {
        return state->playbackRingBytes / (sizeof(LONG) * state->playbackChannels);
    }
    return 0;
}

// Moves a direction's cursor past `frames` frames.
void SkipCursor(RingPacket** packet, ULONG* position, ULONG frames) {
    if (*packet == nullptr) return;
    RingCursor cursor(*packet, *position);
    cursor.Skip(frames);
    if (cursor.Packet() == nullptr) return;
    *packet = cursor.Packet();
    *position = cursor.Position();
}

// Moves a direction's end `frames` past its cursor, as a client that ran would have.
void AdvanceEnd(RingPacket* cursorPacket, ULONG cursorPosition, ULONG frames, RingPacket** endPacket,
                ULONG* endPosition) {
    if (cursorPacket == nullptr) return;
    RingCursor cursor(cursorPacket, cursorPosition);
    cursor.Skip(frames);
    FollowCursor(cursor, cursorPacket, cursorPosition, endPacket, endPosition);
}

}  // namespace

// DISPATCH_LEVEL, on the USB completion path.
void AudioClientManager::OnRealtimePeriod(PVOID context, ULONG64 timeNs, ULONG frames) {
    auto* manager = static_cast<AudioClientManager*>(context);
    if (manager == nullptr || manager->clientLock_ == nullptr) return;
    SpinLockScope lock(manager->clientLock_);
    manager->Period(timeNs, frames);
}

// Caller holds clientLock_. Every frame the transfer brought is handed out in
// this call, so the clients and the cursors they leave keep up with the bus and
// playback keeps its lead over the wire. A chunk never crosses the period's
// end: a transfer that reaches it is handed out as the period's last chunk and
// the next one's first (more chunks only when a call brings more than a period,
// as no bus transfer does).
void AudioClientManager::Period(ULONG64 timeNs, ULONG frames) {
    ULONG period = periodFrames_;
    if (period == 0) return;
    // A period made shorter meanwhile starts over.
    ULONG position = periodPosition_ < period ? periodPosition_ : 0;
    StreamState* state = streamState_;
    if (state != nullptr && state->lostFrames != 0) {
        for (ULONG64 i = 0; i < clientCount_; ++i) {
            if (clients_[i]->IsRunning()) clients_[i]->FramesLost(state->lostFrames);
        }
    }
    // A transfer brings a millisecond, no more than any period: only beyond that is the ring's size asked (it takes a division).
    if (frames > period && state != nullptr) {
        ULONG ringFrames = RingFrames(state);
        if (ringFrames != 0 && frames > ringFrames) {
            // The packets no longer hold the oldest: both directions skip
            // them, and the clients take each frame still there once.
            TRACE_RT(kLogWarning | kLogStream, frames, ringFrames);
            SkipCursor(&state->captureCursorPacket, &state->captureCursorPosition, frames - ringFrames);
            SkipCursor(&state->playbackCursorPacket, &state->playbackCursorPosition, frames - ringFrames);
            frames = ringFrames;
        }
    }
    for (ULONG left = frames; left != 0;) {
        // A later chunk starts where the last one ended, as the USB driver places the cursors after a call.
        if (left != frames && state != nullptr) {
            CursorToEnd(&state->captureCursorPacket, &state->captureCursorPosition, state->captureEndPacket,
                        state->captureEndPosition, state->captureChannels);
            CursorToEnd(&state->playbackCursorPacket, &state->playbackCursorPosition, state->playbackEndPacket,
                        state->playbackEndPosition, state->playbackChannels);
        }
        ULONG chunk = period - position < left ? period - position : left;
        Chunk(state, timeNs, chunk);
        position = position + chunk == period ? 0 : position + chunk;
        left -= chunk;
    }
    WriteULongRelease(&periodPosition_, position);
}

// Caller holds clientLock_. Every running client moves the same chunk.
void AudioClientManager::Chunk(StreamState* state, ULONG64 timeNs, ULONG chunk) {
    // The ends as the last chunk left them: a direction whose end no client
    // moves (none runs, or none that runs has channels that way) still follows the period.
    RingPacket* captureEnd = state != nullptr ? state->captureEndPacket : nullptr;
    ULONG capturePosition = state != nullptr ? state->captureEndPosition : 0;
    RingPacket* playbackEnd = state != nullptr ? state->playbackEndPacket : nullptr;
    ULONG playbackPosition = state != nullptr ? state->playbackEndPosition : 0;
    for (ULONG64 i = 0; i < clientCount_; ++i) {
        AudioClient* client = clients_[i];
        if (!client->IsRunning()) continue;
        (void)client->Process(timeNs, chunk);
    }
    if (state == nullptr) return;
    if (state->captureEndPacket == captureEnd && state->captureEndPosition == capturePosition) {
        AdvanceEnd(state->captureCursorPacket, state->captureCursorPosition, chunk, &state->captureEndPacket,
                   &state->captureEndPosition);
    }
    if (state->playbackEndPacket == playbackEnd && state->playbackEndPosition == playbackPosition) {
        AdvanceEnd(state->playbackCursorPacket, state->playbackCursorPosition, chunk, &state->playbackEndPacket,
                   &state->playbackEndPosition);
    }
}

// Caller holds clientLock_: the period starts over.
void AudioClientManager::ResetPeriodLocked() { WriteULongRelease(&periodPosition_, 0); }
