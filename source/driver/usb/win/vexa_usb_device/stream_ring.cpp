// The ring: one circle of RingPacket records over a stream's buffer, URB 0
// packets 0-7, URB 1 packets 0-7, ..., back to URB 0. While streaming, the
// completion path writes the packets (playback layout, capture counts) and
// the cursors in StreamState, and the root driver's clients write the ends
// inside the period callback on that same path; the format command places
// cursors and ends only while no stream runs. So StreamState needs no lock.
#include "stream.h"

#include "logger.h"
#include "status_error.h"

#define LOG_FILE_NUMBER 467

using namespace vexa::log;

namespace {

constexpr ULONG kFallbackResyncUrb = 2;

constexpr LONGLONG kPhaseOne = 0x10000;  // one frame in the 16.16 phase of the capture clock
constexpr LONGLONG kPhaseLast = kPhaseOne - 1;

// A packet the host controller marked with an error (a CRC or transaction
// error, or a packet it never touched): whatever its bytes are, they are not audio.
bool PacketFailed(USBD_STATUS status) { return static_cast<ULONG>(status) >= 0xC0000000u; }

// The capture clock: the interface fills each microframe's packet with the
// frames its clock gave that microframe, a 16.16 accumulator stepping by the
// rate's share. The packets seen so far bound its phase to [paceLow,
// paceHigh]; `packets` packets of `frames` frames in all move the bounds on.
// Bounds that no longer meet (another pace: a rate change, a packet the
// clock did not fill) are learnt afresh from these packets.
[[gnu::always_inline]] inline void PaceStep(IsoStream* stream, ULONG64 packets, ULONG64 frames) {
    LONGLONG step = static_cast<LONGLONG>(packets * stream->rateIncrement) - static_cast<LONGLONG>(frames) * kPhaseOne;
    LONGLONG low = std::max<LONGLONG>(0, stream->paceLow + step);
    LONGLONG high = std::min<LONGLONG>(kPhaseLast, stream->paceHigh + step);
    if (low > high) {
        low = std::max<LONGLONG>(0, step);
        high = std::min<LONGLONG>(kPhaseLast, kPhaseLast + step);
        if (low > high) {
            low = 0;
            high = kPhaseLast;
        }
    }
    stream->paceLow = static_cast<ULONG>(low);
    stream->paceHigh = static_cast<ULONG>(high);
}

// One packet of `frames`.
[[gnu::always_inline]] inline void PaceObserved(IsoStream* stream, ULONG frames) { PaceStep(stream, 1, frames); }

// The frames the capture clock gave `packets` packets whose data never
// arrived (at most what the packets hold): the time they took is kept.
ULONG64 PacePredicted(IsoStream* stream, ULONG64 packets = 1) {
    ULONG64 middle = (stream->paceLow + stream->paceHigh) / 2;
    ULONG64 most = packets * (stream->maxPacketSize / stream->bytesPerFrame);
    ULONG64 frames = std::min((middle + packets * stream->rateIncrement) >> 16, most);
    PaceStep(stream, packets, frames);
    return frames;
}

// A packet that carries no audio: its frames (`received` when its length said
// so, else the clock's) keep their time, as silence.
ULONG SilencePacket(IsoStream* stream, RingPacket* packet, ULONG received) {
    ULONG frames = received != 0 ? received : static_cast<ULONG>(PacePredicted(stream));
    if (received != 0) PaceObserved(stream, received);
    RtlZeroMemory(packet->data, frames * stream->bytesPerFrame);
    packet->frames = frames;
    packet->samples = frames * stream->channels;
    return frames;
}

// Counts what a capture URB brought: counting stops at the first empty
// packet, and it and every packet after it carry nothing this time. A packet
// with an error status carries silence for its frames. The packets' data
// pointers stay where the ring was built: capture offsets do not move.
void CountCaptureFrames(IsoStream* stream, IsoUrbContext* context) {
    const USBD_ISO_PACKET_DESCRIPTOR* iso = context->urb->UrbIsochronousTransfer.IsoPacket;
    const ULONG count = context->packetCount;
    const ULONG maxPacketSize = stream->maxPacketSize;
    const ULONG bytesPerFrame = stream->bytesPerFrame;
    const ULONG channels = stream->channels;
    // The URB's records are neighbours in the ring block.
    RingPacket* packets = context->firstPacket;
    ULONG urbFrames = 0;
    // A URB's packets mostly share a length: divide only where it changes.
    ULONG lastLength = 0;
    ULONG lastFrames = 0;
    auto framesOf = [&](ULONG k) {
        ULONG length = std::min(iso[k].Length, maxPacketSize);
        if (length != lastLength) {
            lastLength = length;
            lastFrames = length / bytesPerFrame;
        }
        return lastFrames;
    };
    ULONG k = 0;
    for (; k < count; ++k) {
        if (PacketFailed(iso[k].Status)) {
            urbFrames += SilencePacket(stream, &packets[k], framesOf(k));
            continue;
        }
        ULONG frames = framesOf(k);
        if (frames == 0) break;
        PaceObserved(stream, frames);
        packets[k].frames = frames;
        packets[k].samples = frames * channels;
        urbFrames += frames;
    }
    if (k < count) {
        TRACE_RT(kLogWarning | kLogStream, context->urbIndex, k);
        // Behind the empty packet the clock still ran: its later packets pace it, though their frames are not used.
        for (ULONG later = k + 1; later < count; ++later) {
            ULONG frames = framesOf(later);
            if (PacketFailed(iso[later].Status) && frames == 0) {
                (void)PacePredicted(stream);
            } else if (frames != 0) {
                PaceObserved(stream, frames);
            }
        }
    }
    for (; k < count; ++k) {
        packets[k].frames = 0;
        packets[k].samples = 0;
    }
    context->frames = urbFrames;
    if (urbFrames == 0) TRACE_RT(kLogWarning | kLogStream, context->urbIndex);
}

// A capture URB that failed as a whole (its frame lost on the wire, say): the
// interface ran on all the same, so each packet keeps the clock's frames, as silence.
void SilenceCaptureUrb(IsoStream* stream, IsoUrbContext* context) {
    RingPacket* packets = context->firstPacket;
    ULONG urbFrames = 0;
    for (ULONG k = 0; k < context->packetCount; ++k) urbFrames += SilencePacket(stream, &packets[k], 0);
    context->frames = urbFrames;
}

// The clients' next period starts where their last one ended.
void PublishCursor(StreamStateHalf half) {
    CursorToEnd(&half.cursorPacket, &half.cursorPosition, half.endPacket, half.endPosition, half.channels);
}

// Where the playback pattern stands at `frame` after every packet since its
// first frame. Only the fraction counts, so the frame count may wrap (as
// 32-bit start frames do).
ULONG PatternPhase(const IsoStream* stream, ULONG frame) {
    return ((frame - stream->patternFrame) * kPacketsPerFrame * stream->rateIncrement) & 0xFFFF;
}

}  // namespace

StreamStateHalf HalfOf(StreamState& s, bool output) {
    if (output) {
        return {s.playbackCursorPacket, s.playbackCursorPosition, s.playbackEndPacket,
                s.playbackEndPosition,  s.playbackChannels,       s.playbackRingBytes,
                s.reserved100,          s.playbackPeriodFrames,   s.playbackPeriodSamples};
    }
    return {s.captureCursorPacket, s.captureCursorPosition, s.captureEndPacket,
            s.captureEndPosition,  s.captureChannels,       s.captureRingBytes,
            s.reserved36,          s.capturePeriodFrames,   s.capturePeriodSamples};
}

void PlaceHalf(StreamStateHalf half, RingPacket* packet, ULONG position) {
    half.cursorPacket = packet;
    half.endPacket = packet;
    half.cursorPosition = position;
    half.endPosition = position;
}

void BuildRing(IsoStream* stream) {
    ULONG sliceBytes = stream->framesPerUrb * stream->maxPacketSize * kPacketsPerFrame;
    ULONG perUrb = kPacketsPerFrame * stream->framesPerUrb;
    ULONG count = kUrbCount * perUrb;
    // The whole circle in one block, in ring order: a URB's layout and a
    // period's walk touch neighbouring records, not one allocation each.
    auto* packets =
        static_cast<RingPacket*>(ExAllocatePoolWithTag(g_nonPagedPool, count * sizeof(RingPacket), kPoolTagObject));
    if (packets == nullptr) RaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
    RtlZeroMemory(packets, count * sizeof(RingPacket));
    for (ULONG n = 0; n < count; ++n) packets[n].next = &packets[n + 1 == count ? 0 : n + 1];
    stream->ringHead = packets;
    for (ULONG i = 0; i < kUrbCount; ++i) {
        auto* context =
            static_cast<IsoUrbContext*>(ExAllocatePoolWithTag(g_nonPagedPool, sizeof(IsoUrbContext), kPoolTagObject));
        if (context == nullptr) RaiseStatus(STATUS_INSUFFICIENT_RESOURCES);
        RtlZeroMemory(context, sizeof(*context));
        context->stream = stream;
        stream->urbs[i] = context;
        RaiseIfFailed(IsoUrbCreate(stream, context, perUrb, i, stream->buffer + i * sliceBytes, sliceBytes));
        context->firstPacket = &packets[i * perUrb];
        for (ULONG k = 0; k < context->packetCount; ++k) {
            RingPacket* packet = &packets[i * perUrb + k];
            packet->urbIndex = i;
            packet->data = reinterpret_cast<LONG*>(context->bufferSlice +
                                                   context->urb->UrbIsochronousTransfer.IsoPacket[k].Offset);
        }
        if (stream->isOutput) RelayPlaybackUrb(stream, context);
    }
}

void FreeRing(IsoStream* stream) {
    if (stream->ringHead != nullptr) ExFreePoolWithTag(stream->ringHead, kPoolTagObject);
    stream->ringHead = nullptr;
}

// Packet lengths follow the rate accumulator, packets are contiguous from the
// slice start. A layout that would not fit the slice keeps the previous one whole.
void RelayPlaybackUrb(IsoStream* stream, IsoUrbContext* context) {
    URB_ISOCH_TRANSFER& urb = context->urb->UrbIsochronousTransfer;
    const ULONG count = context->packetCount;
    const ULONG increment = stream->rateIncrement;
    const ULONG bytesPerFrame = stream->bytesPerFrame;
    const ULONG channels = stream->channels;
    ULONG accumulator = stream->rateAccumulator;
    // A packet carries at most (0xFFFF + increment) >> 16 frames: only when
    // that many in every packet could overflow the slice is the total counted first.
    ULONG64 mostBytes = static_cast<ULONG64>(count) * ((0xFFFFull + increment) >> 16) * bytesPerFrame;
    if (mostBytes > context->sliceBytes) {
        ULONG total = 0;
        for (ULONG k = 0; k < count; ++k) {
            accumulator += increment;
            total += (accumulator >> 16) * bytesPerFrame;
            accumulator &= 0xFFFF;
        }
        if (total > context->sliceBytes) {
            stream->rateAccumulator = accumulator;
            TRACE_RT(kLogError | kLogStream, total, context->sliceBytes);
            return;
        }
        accumulator = stream->rateAccumulator;
    }
    ULONG offset = 0;
    ULONG urbFrames = 0;
    RingPacket* packets = context->firstPacket;  // the URB's records are neighbours in the ring block
    if ((increment & 0xFFFF) == 0 && accumulator == 0) {
        // A whole number of frames per packet (48 kHz, 96 kHz, ...): every packet carries the same.
        const ULONG frames = increment >> 16;
        const ULONG length = frames * bytesPerFrame;
        const ULONG samples = frames * channels;
        for (ULONG k = 0; k < count; ++k) {
            urb.IsoPacket[k].Offset = offset;
            urb.IsoPacket[k].Length = length;
            packets[k].frames = frames;
            packets[k].samples = samples;
            packets[k].data = reinterpret_cast<LONG*>(context->bufferSlice + offset);
            offset += length;
        }
        context->frames = frames * count;
        context->transferBytes = offset;
        return;
    }
    for (ULONG k = 0; k < count; ++k) {
        accumulator += increment;
        ULONG frames = accumulator >> 16;
        accumulator &= 0xFFFF;
        ULONG length = frames * bytesPerFrame;
        urb.IsoPacket[k].Offset = offset;
        urb.IsoPacket[k].Length = length;
        packets[k].frames = frames;
        packets[k].samples = frames * channels;  // the length's samples, without a division
        packets[k].data = reinterpret_cast<LONG*>(context->bufferSlice + offset);
        offset += length;
        urbFrames += frames;
    }
    stream->rateAccumulator = accumulator;
    context->frames = urbFrames;
    context->transferBytes = offset;
}

void LayOutPatternAt(IsoStream* stream, ULONG startFrame) {
    if (!stream->patternAnchored) {
        stream->patternFrame = startFrame;
        stream->patternAnchored = true;
    }
    // Each start lays the pattern out where it would stand had it run since
    // its first frame, as the device's capture pattern does, so a later start
    // comes back in step with it.
    stream->rateAccumulator = PatternPhase(stream, startFrame);
    // From silence: a slice keeps what a stream wrote beyond the length it
    // was last silenced to, and this layout may be longer (the pattern runs
    // on, and a new rate carries more frames a URB).
    for (IsoUrbContext* context : stream->urbs) {
        RelayPlaybackUrb(stream, context);
        RtlZeroMemory(context->bufferSlice, context->sliceBytes);
    }
}

void RecycleUrb(IsoStream* stream, IsoUrbContext* context, bool transferred) {
    if (stream->isOutput) {
        RelayPlaybackUrb(stream, context);
        RtlZeroMemory(context->bufferSlice, context->transferBytes);
    } else if (transferred) {
        CountCaptureFrames(stream, context);
    } else {
        SilenceCaptureUrb(stream, context);
    }
}

ULONG64 SkippedClockFrames(IsoStream* stream, ULONG firstFrame, ULONG busFrames) {
    ULONG64 packets = ULONG64{busFrames} * kPacketsPerFrame;
    if (!stream->isOutput) return PacePredicted(stream, packets);
    return (PatternPhase(stream, firstFrame) + packets * stream->rateIncrement) >> 16;
}

void RestartPace(IsoStream* stream) {
    stream->paceLow = 0;
    stream->paceHigh = static_cast<ULONG>(kPhaseLast);
}

void RingResync(UsbFunctionDevice* device, ULONG urbIndex, bool resetCapture) {
    StreamState& state = device->streamState;
    if (urbIndex >= kUrbCount) {
        TRACE_RT(kLogError | kLogStream, urbIndex);
        urbIndex = kFallbackResyncUrb;
    }
    if (IsoStream* playback = device->playbackStream; playback != nullptr && playback->urbs[urbIndex] != nullptr) {
        ULONG offset = PlaybackLeadFrames(device->streamFormat.sampleRate,
                                          ReadULongNoFence(&device->streamFormat.operationMode));
        RingPacket* packet = playback->urbs[urbIndex]->firstPacket;
        // One circle at most: a ring of empty packets has nowhere to stop.
        for (ULONG n = 0; n < kUrbCount * kPacketsPerFrame * playback->framesPerUrb && offset >= packet->frames; ++n) {
            offset -= packet->frames;
            packet = packet->next;
        }
        if (offset >= packet->frames) offset = 0;
        PlaceHalf(HalfOf(state, true), packet, offset * state.playbackChannels);
    }
    IsoStream* capture = device->captureStream;
    if (resetCapture && capture != nullptr && capture->urbs[urbIndex] != nullptr) {
        PlaceHalf(HalfOf(state, false), capture->urbs[urbIndex]->firstPacket, 0);
    }
}

// Both streams' completions come on one path, so the playback URB read here is not being rewritten.
bool ProducerBehind(UsbFunctionDevice* device, ULONG urbStartFrame, bool frameKnown, ULONG current) {
    IsoStream* playback = device->playbackStream;
    RingPacket* cursor = device->streamState.playbackCursorPacket;
    if (!frameKnown || playback == nullptr || cursor == nullptr || cursor->urbIndex >= kUrbCount) return false;
    if (static_cast<LONG>(current - urbStartFrame) < 0) return false;
    ULONG cursorStart = playback->urbs[cursor->urbIndex]->urb->UrbIsochronousTransfer.StartFrame;
    return static_cast<LONG>(cursorStart - current) <= 0;
}

void PublishCursors(StreamState& state) {
    PublishCursor(HalfOf(state, true));
    PublishCursor(HalfOf(state, false));
}
