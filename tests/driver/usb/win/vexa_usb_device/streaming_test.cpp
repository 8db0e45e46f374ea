#include <gtest/gtest.h>

#include <algorithm>

#include "platform/kernel/fault.h"
#include "source/driver/usb/win/kernel_common/messages.h"
#include "support/stream_fixture.h"

namespace {

using platform::Milliseconds;
using platform::Seconds;
using platform::device::VexaModel;
using platform::device::VexaVariant;
using vexa::test::RampSample;
using vexa::test::RingClient;

class StreamingTest : public vexa::test::StreamTest {};

constexpr unsigned kUrbsInFlight = 10;  // a stream's URBs, one bus frame each

// A client playing the ramp that also counts the frames the periods hand it.
struct CountedRamp {
    explicit CountedRamp(StreamState* state) : client(state, RampSample) {}
    void on_period(ULONG frames) {
        client.on_period(frames);
        counted += frames;
    }
    RingClient client;
    uint64_t counted = 0;
};

// What came back of the ramp from the frame it first came back in on: each
// frame the ramp at that one latency, silence, or wrong.
struct LoopBack {
    size_t latency = 0;
    size_t frames = 0;  // captured, from the latency on
    size_t silent = 0;
    size_t wrong = 0;
};

LoopBack Judge(const std::vector<LONG>& captured, ULONG in, ULONG out) {
    LoopBack result;
    size_t frames = captured.size() / in;
    while (result.latency < frames && captured[result.latency * in] == 0) ++result.latency;
    result.frames = frames - result.latency;
    for (size_t k = result.latency; k < frames; ++k) {
        const LONG* frame = &captured[k * in];
        bool silence = std::all_of(frame, frame + in, [](LONG sample) { return sample == 0; });
        bool ramp = true;
        for (ULONG c = 0; c < in; ++c) ramp = ramp && frame[c] == (c < out ? RampSample(k - result.latency, c) : 0);
        result.silent += silence ? 1 : 0;
        result.wrong += silence || ramp ? 0 : 1;
    }
    return result;
}

// Frames per URB of the playback layout at every rate: the 16.16 accumulator spreads fractional rates evenly,
// and over a second the device receives the rate's frames.
TEST_F(StreamingTest, PlaybackFramesPerPacketAndUrbAtEveryRate) {
    struct Rate {
        ULONG rate;
        ULONG perUrb;           // frames in most URBs
        ULONG packetLow;        // frames in most packets
    };
    for (Rate r : {Rate{44100, 44, 5}, Rate{48000, 48, 6}, Rate{88200, 88, 11}, Rate{96000, 96, 12},
                   Rate{176400, 176, 22}, Rate{192000, 192, 24}}) {
        plug_vexa();
        StreamState* state = prepare(r.rate);
        ASSERT_NE(state, nullptr);
        RingPacket* packet = state->playbackCursorPacket;
        for (int urb = 0; urb < 10; ++urb) {
            ULONG frames = 0;
            for (int k = 0; k < 8; ++k, packet = packet->next) {
                EXPECT_EQ(packet->urbIndex, static_cast<ULONG>(urb));
                EXPECT_EQ(packet->samples, packet->frames * device_->playback_channels());
                EXPECT_TRUE(packet->frames == r.packetLow || packet->frames == r.packetLow + 1) << r.rate;
                frames += packet->frames;
            }
            EXPECT_TRUE(frames == r.perUrb || frames == r.perUrb + 1) << r.rate << ": " << frames;
        }
        EXPECT_EQ(packet, state->playbackCursorPacket) << "the packets close a circle of eighty";

        root_.on_period = [&](ULONG64, ULONG) {};
        ASSERT_EQ(start(), kUsbResultOk);
        machine_.clock().run_for(Milliseconds(20));  // past the ten frames the schedule starts ahead
        uint64_t before = device_->playback_frames();
        machine_.clock().run_for(Seconds(1));
        uint64_t received = device_->playback_frames() - before;
        EXPECT_GE(received + 1, r.rate) << r.rate;
        EXPECT_LE(received, r.rate + 1) << r.rate;
        EXPECT_TRUE(stop());
        machine_.pnp().remove(*node_);
    }
}

// Frames the URB of bus frame `n` carries in a rate's playback pattern, the pattern begun at frame 0.
ULONG PatternUrbFrames(ULONG rate, uint64_t n) {
    const uint64_t perPacket = uint64_t{rate} * 65536 / 8000;  // 16.16
    return static_cast<ULONG>(((n + 1) * 8 * perPacket >> 16) - (n * 8 * perPacket >> 16));
}

// The playback pattern runs on across stops and starts at one rate, as the device's clock does: each start lays it
// out as if it had run since the first (laid out from zero at every start, it slipped against the device's capture
// pattern and each later start came back a frame off); a rate written begins it afresh.
TEST_F(StreamingTest, PlaybackPatternRunsOnAcrossStartsAndAfreshWithTheRate) {
    plug_vexa();
    std::vector<std::pair<uint64_t, ULONG>> urbs;  // each bus frame that carried playback, and its frames
    uint64_t played = 0;
    uint64_t listener = machine_.clock().add_frame_listener([&](uint64_t frame) {
        uint64_t now = device_->playback_frames();
        if (now != played) urbs.emplace_back(frame, static_cast<ULONG>(now - played));
        played = now;
    });
    root_.on_period = [](ULONG64, ULONG) {};
    for (ULONG rate : {44100u, 88200u, 176400u}) {
        urbs.clear();
        ASSERT_NE(prepare(rate), nullptr);
        for (int run = 0; run < 3; ++run) {
            // A start at the same rate, as the root driver makes one: the format again, no clock write.
            if (run > 0) {
                ASSERT_NE(apply_format(rate), nullptr);
            }
            ASSERT_EQ(start(), kUsbResultOk);
            machine_.clock().run_for(Milliseconds(37 + run));
            ASSERT_TRUE(stop());
        }
        ASSERT_GT(urbs.size(), 100u) << rate;
        for (const auto& [frame, frames] : urbs) {
            uint64_t n = frame - urbs.front().first;
            ASSERT_EQ(frames, PatternUrbFrames(rate, n)) << rate << " Hz, bus frame " << n << " of the pattern";
        }
    }
    machine_.clock().remove_frame_listener(listener);
}

// The latency reply: the producer's lead (the mode's milliseconds of safety in whole frames, rounded up: 89 at
// 44.1 kHz in mode 0) less one millisecond, and the frames of one millisecond.
TEST_F(StreamingTest, LatencyAnswersFollowRateAndMode) {
    plug_vexa();
    for (auto [rate, mode, first, second] : {std::tuple{44100u, 0u, 45u, 44u}, std::tuple{44100u, 1u, 89u, 44u},
                                              std::tuple{48000u, 2u, 240u, 48u}, std::tuple{192000u, 4u, 1344u, 192u}}) {
        ASSERT_NE(prepare(rate, mode), nullptr);
        ULONG reply[2] = {};
        ASSERT_EQ(driver(kUsbCmdGetLatency, reply, sizeof(reply)), kUsbResultOk);
        EXPECT_EQ(reply[0], first) << rate;
        EXPECT_EQ(reply[1], second) << rate;
    }
}

// The period clock starts at the second capture completion, with that URB's frames and a time in nanoseconds;
// the first resync puts playback exactly the safety distance ahead.
TEST_F(StreamingTest, FirstPeriodComesWithTheSecondCaptureCompletion) {
    plug_vexa();
    StreamState* state = prepare(48000, 0);
    ASSERT_NE(state, nullptr);
    RingPacket* head = state->playbackCursorPacket;
    struct Period {
        uint64_t frame;
        ULONG64 timeNs;
        ULONG frames;
        RingPacket* playbackCursor;
        ULONG playbackPosition;
    };
    std::vector<Period> periods;
    root_.on_period = [&](ULONG64 timeNs, ULONG frames) {
        periods.push_back({machine_.clock().frame(), timeNs, frames, state->playbackCursorPacket,
                           state->playbackCursorPosition});
    };
    uint64_t startedAt = machine_.clock().frame();
    ASSERT_EQ(start(), kUsbResultOk);
    machine_.clock().run_for(Milliseconds(11));
    EXPECT_TRUE(periods.empty());  // URB 0 runs ten frames ahead; its completion only counts
    machine_.clock().run_for(Milliseconds(1));
    ASSERT_EQ(periods.size(), 1u);
    EXPECT_EQ(periods[0].frame, startedAt + 12);  // URB 1 ran during start + 11
    EXPECT_EQ(periods[0].frames, 48u);
    EXPECT_EQ(periods[0].timeNs, (startedAt + 12) * 1'000'000ull);
    // 96 frames (two milliseconds at 48 kHz, mode 0) after the start of playback URB 1: sixteen packets on.
    RingPacket* expected = head;
    for (int i = 0; i < 8 + 16; ++i) expected = expected->next;
    EXPECT_EQ(periods[0].playbackCursor, expected);
    EXPECT_EQ(periods[0].playbackPosition, 0u);
    machine_.clock().run_for(Milliseconds(10));
    EXPECT_EQ(periods.size(), 11u);
    for (size_t i = 1; i < periods.size(); ++i) EXPECT_EQ(periods[i].frame, periods[i - 1].frame + 1);
    EXPECT_TRUE(stop());
}

// What a client writes reaches the device intact and comes back through capture bit-exact, at one latency.
TEST_F(StreamingTest, RampLoopsBackBitExact) {
    for (ULONG rate : {48000u, 44100u, 192000u}) {
        plug_vexa();
        StreamState* state = prepare(rate, 1);
        ASSERT_NE(state, nullptr);
        const ULONG out = device_->playback_channels();
        const ULONG in = device_->capture_channels();
        device_->record_playback(rate * 2);
        RingClient client(state, RampSample);
        root_.on_period = [&](ULONG64, ULONG frames) { client.on_period(frames); };
        ASSERT_EQ(start(), kUsbResultOk);
        machine_.clock().run_for(Seconds(1));
        ASSERT_TRUE(stop());

        // At the device: between the silence before the first write and the
        // silence after the stop, every frame of the ramp, in order.
        std::vector<int32_t> played = device_->recorded_playback();
        size_t first = 0;
        while (first < played.size() && played[first] == 0) ++first;
        size_t last = played.size();
        while (last > first && played[last - 1] == 0) --last;
        ASSERT_LT(first, played.size()) << rate;
        ASSERT_EQ(first % out, 0u);
        size_t frames = (last - first) / out;
        ASSERT_GT(frames, rate / 2);
        for (size_t n = 0; n < frames; ++n) {
            for (ULONG c = 0; c < out; ++c) ASSERT_EQ(played[first + n * out + c], RampSample(n, c)) << rate << " frame " << n;
        }
        // Back in capture: the same ramp, every frame, each channel from its playback channel.
        const std::vector<LONG>& captured = client.captured();
        size_t start = 0;
        while (start < captured.size() && captured[start] == 0) ++start;
        ASSERT_LT(start, captured.size());
        ASSERT_EQ(start % in, 0u);
        size_t back = (captured.size() - start) / in;
        ASSERT_GT(back, rate / 2);
        for (size_t n = 0; n < back; ++n) {
            for (ULONG c = 0; c < in; ++c) {
                LONG expected = c < out ? RampSample(n, c) : 0;
                ASSERT_EQ(captured[start + n * in + c], expected) << rate << " captured frame " << n;
            }
        }
        machine_.pnp().remove(*node_);
    }
}

// Before each period the producer stands past the completed capture URB's bus frame and the one on the wire, from
// the first resync on: at 44.1 kHz in mode 0 two milliseconds rounded down (88 frames) are a frame short of two bus
// frames that carry 89, and the producer would write a bus frame on the wire. The ramp comes back at one latency,
// the producer's lead and the device's own round trip.
TEST_F(StreamingTest, ProducerStaysOutOfTheBusFrameOnTheWire) {
    struct Case {
        ULONG rate, mode;
    };
    for (Case c : {Case{44100, 0}, Case{88200, 0}, Case{176400, 0}, Case{48000, 0}, Case{176400, 1}}) {
        SCOPED_TRACE(::testing::Message() << c.rate << " Hz, mode " << c.mode);
        plug_vexa();
        StreamState* state = prepare(c.rate, c.mode);
        ASSERT_NE(state, nullptr);
        const ULONG out = device_->playback_channels();
        const ULONG in = device_->capture_channels();
        RingClient client(state, RampSample);
        uint64_t periods = 0;
        uint64_t onTheWire = 0;
        root_.on_period = [&](ULONG64, ULONG frames) {
            // The first period is capture URB 1's, then each URB's in turn. A
            // producer in that URB or the next writes a bus frame gone or going.
            ULONG completed = static_cast<ULONG>((1 + periods++) % 10);
            ULONG urb = state->playbackCursorPacket->urbIndex;
            if (urb == completed || urb == (completed + 1) % 10) ++onTheWire;
            client.on_period(frames);
        };
        ASSERT_EQ(start(), kUsbResultOk);
        machine_.clock().run_for(Seconds(1));
        ASSERT_TRUE(stop());
        root_.on_period = nullptr;
        EXPECT_EQ(onTheWire, 0u);

        const std::vector<LONG>& captured = client.captured();
        size_t start = 0;
        while (start < captured.size() && captured[start] == 0) ++start;
        ASSERT_LT(start, captured.size());
        ASSERT_EQ(start % in, 0u);
        EXPECT_EQ(start / in, PlaybackLeadFrames(c.rate, c.mode) +
                                  platform::device::round_trip_frames(platform::device::data_sheet(VexaModel::CantileQe),
                                                                      c.rate));
        size_t back = (captured.size() - start) / in;
        ASSERT_GT(back, c.rate / 2);
        for (size_t n = 0; n < back; ++n) {
            for (ULONG ch = 0; ch < in; ++ch) {
                LONG expected = ch < out ? RampSample(n, ch) : 0;
                ASSERT_EQ(captured[start + n * in + ch], expected) << "captured frame " << n;
            }
        }
        machine_.pnp().remove(*node_);
    }
}

// What a stream wrote does not play in a later one. A playback URB is silenced after each transmission only as far
// as its next layout reaches, and the layouts drift (the pattern's 16.16 increment is rounded down): at 176.4 kHz,
// within seconds a URB that carried 177 frames is laid out to 176, and its last frame keeps what was played. A start
// at 192 kHz lays 192 frames over those bytes and would play it.
TEST_F(StreamingTest, AStartPlaysNothingAnEarlierStreamLeft) {
    plug_vexa();
    StreamState* state = prepare(176400);
    ASSERT_NE(state, nullptr);
    RingClient ramp(state, RampSample);
    root_.on_period = [&](ULONG64, ULONG frames) { ramp.on_period(frames); };
    ASSERT_EQ(start(), kUsbResultOk);
    machine_.clock().run_for(Seconds(5));
    ASSERT_TRUE(stop());
    ASSERT_NE(prepare(192000), nullptr);
    root_.on_period = [](ULONG64, ULONG) {};  // a client that plays nothing
    device_->record_playback(192000);
    ASSERT_EQ(start(), kUsbResultOk);
    machine_.clock().run_for(Milliseconds(50));
    ASSERT_TRUE(stop());
    root_.on_period = nullptr;
    std::vector<int32_t> played = device_->recorded_playback();
    ASSERT_FALSE(played.empty());
    size_t sounding = 0;
    for (int32_t sample : played) sounding += sample != 0 ? 1 : 0;
    EXPECT_EQ(sounding, 0u) << "samples of an earlier stream played";
}

// The interface loses its external clock and gets it back: while it is gone
// the converters stand still (no capture frames, so no period; playback not
// played), the firmware's clock status says so, and each change is announced
// with the clock-status bit; once it is back, frames and periods flow again.
TEST_F(StreamingTest, LostExternalClockStopsTheConvertersUntilItIsBack) {
    plug_vexa();
    ASSERT_EQ(open_channel(), kUsbResultOk);
    ASSERT_NE(prepare(48000), nullptr);
    size_t periods = 0;
    root_.on_period = [&](ULONG64, ULONG) { ++periods; };
    auto clockStatus = [&] {
        std::vector<uint8_t> reply;
        EXPECT_EQ(firmware(kDcpCategoryClock, 4, {}, &reply, 4), kUsbResultOk);
        uint32_t status = 0;
        if (reply.size() == 4) std::memcpy(&status, reply.data(), 4);
        return status;
    };
    auto announced = [&] {
        std::vector<uint32_t> values;
        for (const auto& n : root_.notifications()) values.push_back(n.value);
        root_.clear();
        return values;
    };
    ASSERT_EQ(start(), kUsbResultOk);
    machine_.clock().run_for(Milliseconds(50));
    ASSERT_GT(periods, 0u);
    EXPECT_EQ(clockStatus(), 1u);
    announced();

    device_->set_external_clock(false);
    machine_.clock().run_for(Milliseconds(2));
    size_t stoodStill = periods;
    uint64_t played = device_->playback_frames();
    uint64_t captured = device_->capture_frames();
    machine_.clock().run_for(Milliseconds(100));
    EXPECT_EQ(periods, stoodStill) << "no capture frames, no period";
    EXPECT_EQ(device_->playback_frames(), played) << "nothing played";
    EXPECT_EQ(device_->capture_frames(), captured);
    EXPECT_EQ(announced(), std::vector<uint32_t>{0x8}) << "the clock-status bit, once";
    EXPECT_EQ(clockStatus(), 0u);
    device_->set_external_clock(false);
    machine_.clock().run_for(Milliseconds(5));
    EXPECT_TRUE(announced().empty()) << "no change, no word";

    device_->set_external_clock(true);
    machine_.clock().run_for(Milliseconds(50));
    EXPECT_GT(periods, stoodStill);
    EXPECT_GT(device_->playback_frames(), played);
    EXPECT_EQ(announced(), std::vector<uint32_t>{0x8});
    EXPECT_EQ(clockStatus(), 1u);
    EXPECT_TRUE(stop());
}

// A failed URB costs its own data (its millisecond's period runs on silence);
// the stream keeps running on all ten.
TEST_F(StreamingTest, FailedUrbCostsItsDataAndStreamingGoesOn) {
    plug_vexa();
    StreamState* state = prepare(48000);
    ASSERT_NE(state, nullptr);
    uint64_t periods = 0;
    root_.on_period = [&](ULONG64, ULONG) { ++periods; };
    ASSERT_EQ(start(), kUsbResultOk);
    machine_.clock().run_for(Milliseconds(50));
    host().fail_next_transfer(platform::device::kCaptureEndpoint, USBD_STATUS_ISOCH_REQUEST_FAILED);
    host().fail_next_transfer(platform::device::kPlaybackEndpoint, USBD_STATUS_ISOCH_REQUEST_FAILED);
    uint64_t before = periods;
    machine_.clock().run_for(Milliseconds(100));
    EXPECT_EQ(periods - before, 100u);  // the failed capture millisecond's period too
    uint64_t later = periods;
    machine_.clock().run_for(Milliseconds(100));
    EXPECT_EQ(periods - later, 100u);
    EXPECT_TRUE(stop());
}

// A flaky cable fails URBs by the thousand: the event log must show that
// streaming fails, not an entry per URB. A run of failures (those less than
// a second apart) gets its first entry at once and, once streaming has gone a
// second clean (or stops), one more saying how many followed; a lone failure
// is one entry.
TEST_F(StreamingTest, FailureRunsAreLoggedAsTheirFirstAndHowManyFollowed) {
    plug_vexa();
    ASSERT_NE(prepare(48000), nullptr);
    root_.on_period = [](ULONG64, ULONG) {};
    ASSERT_EQ(start(), kUsbResultOk);
    machine_.clock().run_for(Milliseconds(50));
    machine_.event_log().clear();
    auto expectEntry = [](const platform::EventLogEntry& entry, std::vector<uint32_t> data) {
        EXPECT_EQ(entry.errorCode, MSG_STREAMING_FAILED);
        EXPECT_EQ(entry.message, "Driver failed while streaming.");
        EXPECT_EQ(entry.finalStatus, USBD_STATUS_ISOCH_REQUEST_FAILED);
        EXPECT_EQ(entry.dumpData, data);
    };

    // 100 ms of both streams failing, then two more bursts within the second: one run of 220 failed URBs.
    host().lose_frames(100);
    machine_.clock().run_for(Milliseconds(500));
    host().lose_frames(5);
    machine_.clock().run_for(Milliseconds(300));
    host().lose_frames(5);
    machine_.clock().run_for(Milliseconds(1004));  // the last failed URBs completed five frames in
    auto log = events();
    ASSERT_EQ(log.size(), 1u) << "the run's first failure, and nothing more while it lasts";
    expectEntry(log[0], {});
    machine_.clock().run_for(Milliseconds(1));
    log = events();
    ASSERT_EQ(log.size(), 2u) << "a second clean: the run ended";
    expectEntry(log[1], {219});
    machine_.clock().run_for(Seconds(2));
    EXPECT_EQ(events().size(), 2u);

    // A lone failure is its own entry, and nothing follows it.
    host().fail_next_transfer(platform::device::kCaptureEndpoint, USBD_STATUS_ISOCH_REQUEST_FAILED);
    machine_.clock().run_for(Seconds(2));
    ASSERT_EQ(events().size(), 3u);
    expectEntry(events()[2], {});

    // A run still going when streaming stops ends with it.
    host().lose_frames(5);
    machine_.clock().run_for(Milliseconds(10));
    EXPECT_TRUE(stop());
    log = events();
    ASSERT_EQ(log.size(), 5u);
    expectEntry(log[3], {});
    expectEntry(log[4], {9});
}

// The bus loses a frame (both directions' URBs fail while the interface runs
// on), a hundred frames in a row, or damages capture packets (an error status
// and garbage, in a URB that succeeds); or completions come so late that the
// schedule, behind the bus, skips the frames in between (no URB carries
// them); or the pipe refuses the URBs sent again for a while (each must keep
// its turn: sent again while its bus frame is ahead, else that frame goes by
// without it; left out, its packets would come round as if new). Every frame
// the client played must come back at the one latency it first came back at,
// or as silence where the bus lost it; nothing damaged or stale may reach the
// client as audio; and the frames the periods count, with those they say were
// lost before them, must be the frames the interface's clock gave, lost and
// skipped ones included (else the host's position stops while its time runs on).
TEST_F(StreamingTest, BusFaultsKeepTheLoopInStepAndTheCountExact) {
    using platform::device::kCaptureEndpoint;
    struct Fault {
        const char* name;
        unsigned lostMs;          // frames lost on the wire
        unsigned damagedPackets;  // capture packets damaged, in a URB that succeeds
        unsigned heldMs = 0;      // completions held up, longer than the URBs in flight cover
        unsigned refusedMs = 0;   // every URB sent again is refused for this long
    };
    for (ULONG rate : {48000u, 44100u}) {
        for (ULONG mode : {0u, 2u}) {
            for (Fault fault : {Fault{"one lost frame", 1, 0}, Fault{"100 lost frames", 100, 0},
                                Fault{"damaged packets", 0, 3}, Fault{"held 20 ms", 0, 0, 20},
                                Fault{"held 100 ms", 0, 0, 100}, Fault{"sends refused for 3 ms", 0, 0, 0, 3},
                                Fault{"sends refused for 9 ms", 0, 0, 0, 9}}) {
                SCOPED_TRACE(testing::Message() << rate << " Hz, mode " << mode << ", " << fault.name);
                plug_vexa();
                StreamState* state = prepare(rate, mode);
                ASSERT_NE(state, nullptr);
                CountedRamp ramp(state);
                uint64_t skipped = 0;  // frames the periods said were lost before theirs
                root_.on_period = [&](ULONG64, ULONG frames) {
                    ramp.on_period(frames);
                    skipped += state->lostFrames;
                };
                ASSERT_EQ(start(), kUsbResultOk);
                machine_.clock().run_for(Milliseconds(100));
                uint64_t countedBefore = ramp.counted;
                uint64_t capturedBefore = device_->capture_frames();
                uint64_t passedBefore = device_->capture_frames_passed();
                machine_.clock().run_for(Milliseconds(100));
                if (fault.lostMs != 0) host().lose_frames(fault.lostMs);
                if (fault.damagedPackets != 0) {
                    host().damage_packets(kCaptureEndpoint, 2, fault.damagedPackets, USBD_STATUS_CRC);
                }
                if (fault.heldMs != 0) host().hold_completions(fault.heldMs);
                if (fault.refusedMs != 0) {
                    platform::fault::inject("WdfRequestSend", STATUS_INSUFFICIENT_RESOURCES, 0, 0);
                    machine_.clock().run_for(Milliseconds(fault.refusedMs));
                    platform::fault::clear();
                }
                machine_.clock().run_for(Milliseconds(400));
                const uint64_t passed = device_->capture_frames_passed() - passedBefore;
                EXPECT_EQ(ramp.counted - countedBefore + skipped, device_->capture_frames() - capturedBefore + passed)
                    << "the periods count the interface's frames, lost and skipped ones included";
                if (fault.refusedMs == 0) {
                    EXPECT_EQ(skipped, passed) << "the frames skipped are said to be lost, no more";
                }
                if (fault.heldMs != 0) {
                    EXPECT_GE(passed, (fault.heldMs - kUrbsInFlight) * (rate / 1000)) << "the schedule skipped frames";
                }
                ASSERT_TRUE(stop());

                LoopBack back = Judge(ramp.client.captured(), device_->capture_channels(), device_->playback_channels());
                ASSERT_GT(back.frames, 0u) << "the ramp came back";
                EXPECT_EQ(back.wrong, 0u) << "a frame neither the ramp at its latency nor silence";
                const size_t silent = back.silent;
                // What the bus lost of the ramp comes back as silence: a lost millisecond's capture
                // and, the interface's delay later, what its playback packets carried (the two
                // overlap when more was lost than the delay); a damaged packet's frames. A hold
                // costs the playback written too late for its packets, no more than it held up.
                if (fault.heldMs != 0) {
                    EXPECT_LE(silent, fault.heldMs * (rate / 1000 + 1));
                    machine_.pnp().remove(*node_);
                    continue;
                }
                if (fault.refusedMs != 0) {
                    // A URB refused is sent again for its turn while that is ahead: then nothing is lost. A
                    // turn that passes without it loses that bus frame both ways, as a frame lost on the wire.
                    EXPECT_EQ(silent, 2 * passed);
                    if (fault.refusedMs < kUrbsInFlight - 1) {
                        EXPECT_EQ(passed, 0u);
                    } else {
                        EXPECT_GT(passed, 0u);
                    }
                    machine_.pnp().remove(*node_);
                    continue;
                }
                const size_t delay = platform::device::round_trip_frames(device_->sheet(), rate);
                const size_t low = fault.damagedPackets * (rate / 8000) + fault.lostMs * (rate / 1000);
                const size_t high = fault.damagedPackets * (rate / 8000 + 1) + fault.lostMs * (rate / 1000 + 1);
                auto echo = [&](size_t lost) { return fault.lostMs != 0 ? std::min(lost, delay) : 0; };
                EXPECT_GE(silent, low + echo(low));
                EXPECT_LE(silent, high + echo(high));
                if (rate % 8000 == 0) {
                    EXPECT_EQ(silent, low + echo(low));
                }
                machine_.pnp().remove(*node_);
            }
        }
    }
}

// After 49.7 days of uptime the 32-bit frame number wraps: frame 0 is a frame
// like any other. Whether the schedule starts at frame 0 or runs across it,
// every frame of the ramp comes back bit-exact at one latency and the periods
// count every frame the interface captured (a URB due at frame 0 that went
// out "as soon as possible" would land out of schedule).
TEST_F(StreamingTest, StreamingRunsOnAcrossTheFrameNumbersWrap) {
    for (uint64_t first : {0xFFFFFFFFull - 9, 0xFFFFFFFFull - 200}) {  // the schedule starts at 0; it runs across 0
        SCOPED_TRACE(testing::Message() << std::hex << first);
        plug_vexa();
        StreamState* state = prepare(48000, 1);
        ASSERT_NE(state, nullptr);
        CountedRamp ramp(state);
        root_.on_period = [&](ULONG64, ULONG frames) { ramp.on_period(frames); };
        host().set_frame_number(first);
        ASSERT_EQ(start(), kUsbResultOk);
        machine_.clock().run_for(Milliseconds(12));  // the first period
        uint64_t countedBefore = ramp.counted;
        uint64_t capturedBefore = device_->capture_frames();
        machine_.clock().run_for(Milliseconds(500));
        EXPECT_GT(host().bus_frame(), 0xFFFFFFFFull) << "the counter wrapped";
        EXPECT_EQ(ramp.counted - countedBefore, device_->capture_frames() - capturedBefore);
        ASSERT_TRUE(stop());
        LoopBack back = Judge(ramp.client.captured(), device_->capture_channels(), device_->playback_channels());
        EXPECT_GT(back.frames, 48u * 400) << "the ramp came back";
        EXPECT_EQ(back.wrong, 0u);
        EXPECT_EQ(back.silent, 0u);
        machine_.pnp().remove(*node_);
    }
}

// Completions out of order do not stop the stream: it follows the URB that came.
TEST_F(StreamingTest, OutOfOrderCompletionDoesNotStopTheStream) {
    plug_vexa();
    ASSERT_NE(prepare(48000), nullptr);
    uint64_t periods = 0;
    root_.on_period = [&](ULONG64, ULONG) { ++periods; };
    ASSERT_EQ(start(), kUsbResultOk);
    machine_.clock().run_for(Milliseconds(30));
    host().delay_next_transfer(platform::device::kCaptureEndpoint);
    machine_.clock().run_for(Milliseconds(30));
    uint64_t later = periods;
    machine_.clock().run_for(Milliseconds(100));
    EXPECT_EQ(periods - later, 100u);
    EXPECT_TRUE(stop());
}

// Streaming stops on request: busy drains to zero within the root's poll, and no period comes after.
TEST_F(StreamingTest, StopDrainsBusyToZero) {
    plug_vexa();
    ASSERT_NE(prepare(96000), nullptr);
    uint64_t periods = 0;
    root_.on_period = [&](ULONG64, ULONG) { ++periods; };
    ASSERT_EQ(start(), kUsbResultOk);
    machine_.clock().run_for(Milliseconds(40));
    ULONG busy = 0;
    ASSERT_EQ(driver(kUsbCmdQueryBusy, &busy, sizeof(busy)), kUsbResultOk);
    EXPECT_EQ(busy, 1u);
    EXPECT_TRUE(stop());
    uint64_t stopped = periods;
    machine_.clock().run_for(Milliseconds(50));
    EXPECT_EQ(periods, stopped);
    // It starts again from a clean schedule.
    ASSERT_EQ(start(), kUsbResultOk);
    machine_.clock().run_for(Milliseconds(50));
    EXPECT_GT(periods, stopped);
    EXPECT_TRUE(stop());
}

// A start that fails half-way stops what it started: nothing is left busy, and a later start works.
TEST_F(StreamingTest, HalfwayStartFailureStopsWhatStarted) {
    plug_vexa();
    ASSERT_NE(prepare(48000), nullptr);
    platform::fault::inject("WdfRequestSend", STATUS_INSUFFICIENT_RESOURCES, 10, 1);  // capture's first URB
    EXPECT_EQ(start(), kUsbResultFailed);
    machine_.clock().run_for(Milliseconds(30));
    ULONG busy = 1;
    ASSERT_EQ(driver(kUsbCmdQueryBusy, &busy, sizeof(busy)), kUsbResultOk);
    EXPECT_EQ(busy, 0u);
    uint64_t periods = 0;
    root_.on_period = [&](ULONG64, ULONG) { ++periods; };
    ASSERT_EQ(start(), kUsbResultOk);
    machine_.clock().run_for(Milliseconds(30));
    EXPECT_GT(periods, 15u);
    EXPECT_TRUE(stop());
}

// A device that is gone stops the resubmission; nothing is left busy or leaked.
TEST_F(StreamingTest, DeviceGoneStopsResubmission) {
    plug_vexa();
    ASSERT_NE(prepare(48000), nullptr);
    uint64_t periods = 0;
    root_.on_period = [&](ULONG64, ULONG) { ++periods; };
    ASSERT_EQ(start(), kUsbResultOk);
    machine_.clock().run_for(Milliseconds(30));
    platform::usb::port_of(*node_)->disconnect();
    machine_.clock().run_for(Milliseconds(30));
    uint64_t gone = periods;
    machine_.clock().run_for(Milliseconds(30));
    EXPECT_EQ(periods, gone);
    machine_.pnp().surprise_remove(*node_);
    EXPECT_EQ(leaked_bytes(), 0);
}

// Changing the rate re-arms both streams at the device, and a start needs the format again.
TEST_F(StreamingTest, ClockSetReArmsTheStreams) {
    plug_vexa();
    ASSERT_NE(prepare(48000), nullptr);
    ASSERT_EQ(set_rate(48000), kUsbResultOk);  // leaves the streams at setting 0
    auto before = device_->interface_selections().size();
    ASSERT_EQ(set_rate(96000), kUsbResultOk);
    auto selections = device_->interface_selections();
    std::vector<std::pair<UCHAR, UCHAR>> rearm(selections.begin() + static_cast<std::ptrdiff_t>(before), selections.end());
    EXPECT_EQ(rearm, (std::vector<std::pair<UCHAR, UCHAR>>{{platform::device::kPlaybackInterface, 1},
                                                            {platform::device::kPlaybackInterface, 0},
                                                            {platform::device::kCaptureInterface, 1},
                                                            {platform::device::kCaptureInterface, 0}}));
    EXPECT_EQ(device_->clock().rate(), 96000u);
    // The old pipes are gone with the old setting: starting now is refused, not a use of freed records.
    EXPECT_EQ(start(), kUsbResultFailed);
    ASSERT_NE(prepare(96000), nullptr);
    root_.on_period = [](ULONG64, ULONG frames) { EXPECT_EQ(frames, 96u); };
    ASSERT_EQ(start(), kUsbResultOk);
    machine_.clock().run_for(Milliseconds(30));
    EXPECT_TRUE(stop());
}

// While streaming, the format and the clock are refused, and the clock is left as it was.
TEST_F(StreamingTest, FormatAndClockAreRefusedWhileStreaming) {
    plug_vexa();
    ASSERT_NE(prepare(48000), nullptr);
    ASSERT_EQ(start(), kUsbResultOk);
    machine_.clock().run_for(Milliseconds(20));
    StreamFormat format{48000, platform::device::kInternalClockId, 0, 0, 0, 128, 10, 10, };
    EXPECT_EQ(driver(kUsbCmdSetStreamFormat, &format, sizeof(format)), kUsbResultFailed);
    machine_.event_log().clear();
    EXPECT_EQ(set_rate(96000), kUsbResultFailed);
    EXPECT_EQ(device_->clock().rate(), 48000u);
    EXPECT_EQ(events().size(), 1u);  // one event per failed command, not two
    EXPECT_TRUE(stop());
}

// A format asking for more channels than the streaming setting carries is refused.
TEST_F(StreamingTest, FormatBeyondTheDescriptorIsRefused) {
    plug_vexa();
    ASSERT_EQ(set_rate(48000), kUsbResultOk);
    StreamFormat format{};
    format.sampleRate = 48000;
    format.periodFrames = 64;
    format.outputChannels = device_->playback_channels() + 1;
    format.inputChannels = device_->capture_channels();
    EXPECT_EQ(driver(kUsbCmdSetStreamFormat, &format, sizeof(format)), kUsbResultFailed);
    format.outputChannels = device_->playback_channels();
    format.inputChannels = 0;
    EXPECT_EQ(driver(kUsbCmdSetStreamFormat, &format, sizeof(format)), kUsbResultFailed);
    format.inputChannels = device_->capture_channels();
    EXPECT_EQ(driver(kUsbCmdSetStreamFormat, &format, sizeof(format)), kUsbResultOk);
    StreamFormat stored{};
    ASSERT_EQ(driver(kUsbCmdGetStreamFormat, &stored, sizeof(stored)), kUsbResultOk);
    EXPECT_EQ(std::memcmp(&stored, &format, sizeof(format)), 0);
}

// A format of fewer channels than the setting has: positions still step by the channels the packets carry.
TEST_F(StreamingTest, FewerFormatChannelsKeepThePacketStride) {
    plug_vexa();
    ASSERT_EQ(set_rate(176400), kUsbResultOk);
    StreamFormat format{};
    format.sampleRate = 176400;
    format.periodFrames = 2048;
    format.outputChannels = 4;
    format.inputChannels = 4;
    ASSERT_EQ(driver(kUsbCmdSetStreamFormat, &format, sizeof(format)), kUsbResultOk);
    StreamState* state = map_state();
    ASSERT_NE(state, nullptr);
    EXPECT_EQ(state->playbackChannels, device_->playback_channels());
    EXPECT_EQ(state->captureChannels, device_->capture_channels());
    EXPECT_EQ(state->playbackPeriodSamples, 2048u * device_->playback_channels());
    RingPacket* packet = state->playbackCursorPacket;
    ASSERT_NE(packet, nullptr);
    EXPECT_EQ(packet->samples, packet->frames * state->playbackChannels);
}

// An empty capture packet ends that URB's frames: the packets after it carry nothing, though data came in them.
TEST_F(StreamingTest, EmptyCapturePacketEndsTheUrb) {
    plug_vexa();
    StreamState* state = prepare(48000);
    ASSERT_NE(state, nullptr);
    std::vector<ULONG> frames;
    root_.on_period = [&](ULONG64, ULONG n) { frames.push_back(n); };
    ASSERT_EQ(start(), kUsbResultOk);
    machine_.clock().run_for(Milliseconds(20));
    // The capture URB of the next frame: packets 0 and 1 arrive, packet 2 is empty, 3 to 7 arrive.
    device_->empty_capture_packets(2, 1);
    size_t before = frames.size();
    machine_.clock().run_for(Milliseconds(3));
    ASSERT_EQ(frames.size(), before + 3);
    EXPECT_EQ(std::vector<ULONG>(frames.begin() + static_cast<std::ptrdiff_t>(before), frames.end()),
              (std::vector<ULONG>{12, 48, 48}));
    EXPECT_TRUE(stop());
}

// A device with one stream direction still streams: its one stream keeps the period clock, and the
// device's time, a schedule fallen behind the bus included: the frames the periods count, with those they
// say were lost before them, are the rate's frames of the bus frames their time stamps span.
TEST_F(StreamingTest, OneDirectionDeviceStillStreams) {
    for (bool playbackOnly : {true, false}) {
        VexaVariant variant;
        variant.capture = !playbackOnly;
        variant.playback = playbackOnly;
        plug_vexa(VexaModel::CantileQk, variant);
        ASSERT_EQ(node_->state, platform::NodeState::Started);
        ASSERT_EQ(set_rate(48000), kUsbResultOk);
        StreamFormat format{};
        format.sampleRate = 48000;
        format.periodFrames = 64;
        format.outputChannels = playbackOnly ? device_->playback_channels() : 0;
        format.inputChannels = playbackOnly ? 0 : device_->capture_channels();
        ASSERT_EQ(driver(kUsbCmdSetStreamFormat, &format, sizeof(format)), kUsbResultOk);
        StreamState* state = map_state();
        ASSERT_NE(state, nullptr);
        uint64_t periods = 0;
        std::vector<std::pair<ULONG64, uint64_t>> counted;  // each period's time stamp, frames counted up to it
        uint64_t frameCount = 0;
        root_.on_period = [&](ULONG64 timeNs, ULONG frames) {
            EXPECT_EQ(frames, 48u);
            ++periods;
            frameCount += state->lostFrames + frames;
            counted.emplace_back(timeNs, frameCount);
        };
        ASSERT_EQ(start(), kUsbResultOk);
        machine_.clock().run_for(Milliseconds(50));
        EXPECT_GE(periods, 35u) << (playbackOnly ? "playback only" : "capture only");
        host().hold_completions(20);
        machine_.clock().run_for(Milliseconds(50));
        ASSERT_GT(counted.size(), 2u);
        EXPECT_EQ(counted.back().second - counted.front().second,
                  (counted.back().first - counted.front().first) / 1'000'000 * 48)
            << (playbackOnly ? "playback only" : "capture only");
        EXPECT_TRUE(stop());
        machine_.pnp().remove(*node_);
    }
}

// Two interfaces stream at once, each on its own schedule.
TEST_F(StreamingTest, TwoDevicesStreamOnTheirOwnSchedules) {
    plug_vexa(VexaModel::CantileQe);
    ASSERT_NE(prepare(48000), nullptr);
    uint64_t first = 0;
    root_.on_period = [&](ULONG64, ULONG) { ++first; };
    ASSERT_EQ(start(), kUsbResultOk);
    machine_.clock().run_for(Milliseconds(7));

    auto other = platform::device::make_vexa_interface(VexaModel::CantileQk, {}, 2);
    platform::DevNode* otherNode = platform::usb::plug(other, vexa::test::kUsbService, u"0002");
    vexa::test::FakeRoot otherRoot;
    ASSERT_EQ(otherRoot.query(&otherNode->pdo), STATUS_SUCCESS);
    uint8_t rate[8] = {0x80, 0xBB, 0, 0, platform::device::kInternalClockId, 0, 0, 0};
    ASSERT_EQ(otherRoot.command(kDcpCategoryClock, kDcpClockSet, rate, 8, nullptr, nullptr), kUsbResultOk);
    StreamFormat format{48000, platform::device::kInternalClockId, 0, 0, 0, 64, other->playback_channels(),
                        other->capture_channels()};
    ASSERT_EQ(otherRoot.command(kDcpCategoryUsbDevice, kUsbCmdSetStreamFormat, &format, sizeof(format), nullptr, nullptr),
              kUsbResultOk);
    uint64_t second = 0;
    otherRoot.on_period = [&](ULONG64, ULONG) { ++second; };
    ULONG on = 1;
    ASSERT_EQ(otherRoot.command(kDcpCategoryUsbDevice, kUsbCmdSetStreaming, &on, 4, nullptr, nullptr), kUsbResultOk);
    machine_.clock().run_for(Milliseconds(100));
    EXPECT_GE(first, 95u);
    EXPECT_GE(second, 85u);
    EXPECT_TRUE(stop());
    machine_.pnp().remove(*otherNode);
}

// Out of pool at any one allocation of the arrival (the streams' rings and
// URBs among them): a device that comes up streams, and once it is removed
// nothing it allocated is left behind.
TEST_F(StreamingTest, PoolFailureAtAnyStepOfTheArrivalLeavesNothingBehind) {
    unsigned failures = 0;
    for (unsigned skip = 0; skip < 1000; ++skip) {
        platform::fault::inject("ExAllocatePoolWithTag", STATUS_INSUFFICIENT_RESOURCES, skip, 1);
        platform::DevNode* node = plug_vexa();
        bool failed = platform::fault::fired("ExAllocatePoolWithTag") != 0;
        platform::fault::clear();
        failures += failed ? 1 : 0;
        if (!failed) {
            EXPECT_EQ(node->state, platform::NodeState::Started) << NtStatusName(node->lastStatus);
        }
        if (node->state == platform::NodeState::Started) {
            // Whatever could do without the allocation, the streams are whole: they stream.
            ASSERT_NE(prepare(48000), nullptr) << "allocation " << skip;
            root_.on_period = [&](ULONG64, ULONG) {};
            EXPECT_EQ(start(), kUsbResultOk) << "allocation " << skip;
            machine_.clock().run_for(Milliseconds(20));
            EXPECT_GT(device_->playback_frames(), 0u) << "allocation " << skip;
            EXPECT_TRUE(stop()) << "allocation " << skip;
        }
        machine_.pnp().remove(*node);
        EXPECT_EQ(leaked_bytes(), 0) << "allocation " << skip;
        if (!failed) break;
    }
    EXPECT_GT(failures, 20u) << "the arrival's allocations were reached";
}

}  // namespace
