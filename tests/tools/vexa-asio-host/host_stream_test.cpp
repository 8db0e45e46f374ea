// The test host streams through the whole stack in this program on the
// virtual clock: the ASIO driver created by its class id from the registry,
// every channel of each model played and captured at every rate the
// interface offers, with buffer sizes from the band's minimum to its
// maximum; what comes back must be bit-exact at one constant latency, and
// the latencies the driver reports must add up to the round trip measured.
#include <gtest/gtest.h>

#include "host_fixture.h"
#include "platform/usb/host_controller.h"

namespace {

using namespace vexa::test;
using vexa::asio_host::HostOptions;
using vexa::asio_host::Signal;
using vexa::asio_host::Stream;
using platform::device::VexaModel;

struct StreamCase {
    VexaModel model;
    uint32_t rate;
    uint32_t frames;
    Signal signal;
    bool timeInfo;
    uint32_t mode = 2;  // the operation mode
};

void PrintTo(const StreamCase& c, std::ostream* out) {
    *out << (c.model == VexaModel::CantileQe ? "Cantile-QE " : "Cantile-QK ") << c.rate << " Hz, " << c.frames
         << " frames, " << vexa::asio_host::SignalName(c.signal) << (c.timeInfo ? ", time info" : ", plain")
         << ", mode " << c.mode;
}

class HostStreamTest : public HostTest, public ::testing::WithParamInterface<StreamCase> {};

// Every channel loops back bit-exact at one latency, and that latency is the reported round trip.
TEST_P(HostStreamTest, EveryChannelComesBackBitExact) {
    const StreamCase& c = GetParam();
    root_.ports().plug(c.model);
    ASSERT_TRUE(set_rate(c.rate));
    ASSERT_EQ(Bus(pal_, vexa::pal::kDcpBusSetOperationMode, nullptr, 8, U32Data(c.mode)).status, STATUS_SUCCESS);
    HostOptions options;
    options.bufferSize = c.frames;
    options.signal = c.signal;
    options.timeInfo = c.timeInfo;
    vexa::asio_host::AsioHost& h = streaming(options);
    uint32_t channels = settings().outputChannels;
    // A second, or enough halves for the signal to come back several times over.
    uint64_t halfMs = uint64_t{c.frames} * 1000 / c.rate + 1;
    run(std::max<uint64_t>(1000, 12 * halfMs), {&h});
    ASSERT_EQ(h.stop(), ASE_OK);
    std::vector<Stream> streams = h.streams();
    ASSERT_EQ(streams.size(), 1u);
    const Stream& s = streams[0];
    EXPECT_EQ(s.rate, c.rate);
    EXPECT_EQ(s.bufferSize, c.frames);
    ExpectMatched(s, channels, "stream");
    EXPECT_GE(s.switches, 8u);
    int64_t reported = int64_t{s.inputLatency} + s.outputLatency;
    int64_t measured = s.channels.empty() ? -1 : s.channels.front().latency;
    EXPECT_EQ(measured, reported) << "the round trip is the reported input and output latency, every term of it";
    EXPECT_GE(measured, 2 * int64_t{c.frames}) << "a half out and a half in at least";
}

std::vector<StreamCase> Cases() {
    std::vector<StreamCase> cases;
    for (VexaModel model : {VexaModel::CantileQk, VexaModel::CantileQe}) {
        for (uint32_t rate : platform::device::data_sheet(model).rates) {
            uint32_t band = rate <= 48000 ? 0 : rate <= 96000 ? 1 : 2;
            for (uint32_t frames : {48u << band, 512u, 2048u << band}) {
                cases.push_back({model, rate, frames, Signal::Ramp, true});
            }
        }
    }
    // The sine, and the plain buffer switch that asks for the position itself.
    cases.push_back({VexaModel::CantileQe, 44100, 96, Signal::Sine, true});
    cases.push_back({VexaModel::CantileQk, 96000, 256, Signal::Sine, false});
    cases.push_back({VexaModel::CantileQe, 48000, 48, Signal::Ramp, false});
    return cases;
}

// Mode 0, whose two milliseconds of safety the period's carry would eat into:
// sizes that carry frames at each rate (32 at 48 kHz and 512, 64 at 96 kHz
// and 1024, 144 at 192 kHz and 1008, every size of the 44.1 kHz family) and
// one that carries none.
std::vector<StreamCase> ModeZeroCases() {
    std::vector<StreamCase> cases;
    for (auto [model, rate, frames] : {std::tuple{VexaModel::CantileQe, 48000u, 512u},
                                       std::tuple{VexaModel::CantileQe, 48000u, 480u},
                                       std::tuple{VexaModel::CantileQk, 96000u, 1024u},
                                       std::tuple{VexaModel::CantileQe, 192000u, 1008u},
                                       std::tuple{VexaModel::CantileQe, 44100u, 48u},
                                       std::tuple{VexaModel::CantileQk, 88200u, 512u},
                                       std::tuple{VexaModel::CantileQe, 176400u, 192u}}) {
        cases.push_back({model, rate, frames, Signal::Ramp, true, 0});
    }
    return cases;
}

std::string CaseName(const ::testing::TestParamInfo<StreamCase>& info) {
    const StreamCase& c = info.param;
    return std::string(c.model == VexaModel::CantileQe ? "Qe" : "Qk") + "_" + std::to_string(c.rate) + "_" +
           std::to_string(c.frames) + (c.signal == Signal::Sine ? "_Sine" : "") + (c.timeInfo ? "" : "_Plain");
}

INSTANTIATE_TEST_SUITE_P(Models, HostStreamTest, ::testing::ValuesIn(Cases()), CaseName);
// The round trip in mode 0 is the reported one: the period's carry is in both.
INSTANTIATE_TEST_SUITE_P(ModeZero, HostStreamTest, ::testing::ValuesIn(ModeZeroCases()), CaseName);

// Completions held late, as a slow deferred-call path elsewhere in the computer holds them: the transfers move
// their data in their frames, their completions (and the periods with them) come together afterwards. Next to the
// bus-fault table's rows (10 ms halves at 48 kHz), these take halves that end inside a transfer, the 44.1 kHz
// family, and holds longer than the safety.
struct LateCase {
    uint32_t rate;
    uint32_t holdMs;
    uint32_t everyMs;  // 0: once
};

void PrintTo(const LateCase& c, std::ostream* out) {
    *out << c.rate << " Hz, held " << c.holdMs << " ms" << (c.everyMs != 0 ? " every " + std::to_string(c.everyMs) : "");
}

class LateCompletionTest : public HostTest, public ::testing::WithParamInterface<LateCase> {};

constexpr uint32_t kUrbsInFlight = 10;  // each stream's transfers, a bus frame each

// Mode 2 keeps six milliseconds of playback ahead of the capture the clients take: a completion up to five
// milliseconds late costs nothing, however often, since every period hands out all its transfer brought (frames
// carried to a later call would trail the bus and be played too late) and the six milliseconds are whole at
// 44.1 kHz too (265 frames, not 264). A longer hold costs what it held up (and the halves it spanned), no more, and
// the loop comes back at the reported round trip. A hold longer than the ten transfers in flight cover leaves the
// schedule behind the bus: it goes on from the next frame, and the frames in between are lost both ways while the
// interface runs on. Either way every switch keeps the interface's time: its position steps by the half, plus
// what the bus lost before it (else the position stops while the time runs on), and its time stamp is its half's
// last bus frame's end.
TEST_P(LateCompletionTest, TheLoopKeepsItsRoundTripAndTheDevicesTime) {
    const LateCase& c = GetParam();
    constexpr uint32_t kFrames = 512;  // a half that ends inside a transfer
    constexpr uint64_t kStepMs = 1;    // every switch served before the next frame, the held ones' included
    const platform::device::VexaInterface& device = *root_.ports().plug(VexaModel::CantileQe).device;
    ASSERT_TRUE(set_rate(c.rate));
    ASSERT_EQ(Bus(pal_, vexa::pal::kDcpBusSetOperationMode, nullptr, 8, U32Data(2)).status, STATUS_SUCCESS);
    HostOptions options;
    options.bufferSize = kFrames;
    vexa::asio_host::AsioHost& h = streaming(options);
    run(300, {&h}, kStepMs);
    const uint64_t passedBefore = device.capture_frames_passed();
    auto& bus = platform::usb::HostController::get();
    bus.hold_completions(c.holdMs, c.everyMs);
    run(c.everyMs != 0 ? 2000 : 300, {&h}, kStepMs);
    bus.hold_completions(0);
    run(500, {&h}, kStepMs);
    ASSERT_EQ(h.stop(), ASE_OK);
    const uint64_t lost = device.capture_frames_passed() - passedBefore;
    const Stream s = h.streams().back();
    const uint32_t channels = settings().outputChannels;
    if (c.holdMs >= 6) {
        ASSERT_EQ(s.channels.size(), channels);
        EXPECT_EQ(s.missed, 0u);
        EXPECT_EQ(s.late, 0u);
        for (const vexa::asio_host::ChannelResult& ch : s.channels) {
            EXPECT_EQ(ch.latency, int64_t{s.inputLatency} + s.outputLatency) << "channel " << ch.channel;
            EXPECT_EQ(ch.relocks, 0u) << "channel " << ch.channel;
            EXPECT_EQ(ch.mismatches, ch.silent) << "channel " << ch.channel << ": only silence where frames were lost";
            EXPECT_LE(ch.mismatches, uint64_t{c.holdMs} * c.rate / 1000) << "channel " << ch.channel;
        }
    } else {
        ExpectMatched(s, channels, "held within the safety");
    }
    if (c.holdMs > kUrbsInFlight) {
        EXPECT_GT(lost, 0u) << "the schedule fell behind the bus";
    }
    EXPECT_EQ(s.lostFrames, lost) << "the host saw the frames the bus lost, as the positions moved past them";
    ExpectTheDevicesTime(h.switches_seen(), c.rate, kFrames, lost);
}

std::vector<LateCase> LateCases() {
    return {{48000, 5, 50}, {44100, 5, 0}, {44100, 5, 50}, {48000, 20, 0}, {44100, 20, 0}, {48000, 100, 0},
            {44100, 100, 0}};
}

INSTANTIATE_TEST_SUITE_P(Held, LateCompletionTest, ::testing::ValuesIn(LateCases()),
                         [](const ::testing::TestParamInfo<LateCase>& info) {
                             const LateCase& c = info.param;
                             return std::to_string(c.rate) + "_" + std::to_string(c.holdMs) + "ms" +
                                    (c.everyMs != 0 ? "_every" + std::to_string(c.everyMs) : "");
                         });

// The bus losing whole halves moves the position as halves the host missed would (and the completions that
// come together after the hold merge switches the host then does miss): the host cannot tell the two apart.
// At an odd number of halves counted wrong the index disagrees with the count at every later switch, as at a
// position read a switch late; the host must follow the index again rather than take every later switch for a
// late one and leave the rest of the run unchecked.
TEST_F(HostTest, WholeHalvesLostOnTheBusKeepTheHostsCount) {
    constexpr uint32_t kRate = 48000;
    constexpr uint32_t kFrames = 192;   // 4 ms: the 12 bus frames a 20 ms hold skips are three halves
    constexpr uint32_t kHoldMs = 20;
    const platform::device::VexaInterface& device = *root_.ports().plug(VexaModel::CantileQe).device;
    ASSERT_TRUE(set_rate(kRate));
    HostOptions options;
    options.bufferSize = kFrames;
    vexa::asio_host::AsioHost& h = streaming(options);
    run(300, {&h}, 1);
    const uint64_t passedBefore = device.capture_frames_passed();
    platform::usb::HostController::get().hold_completions(kHoldMs);
    run(300, {&h}, 1);
    ASSERT_EQ(device.capture_frames_passed() - passedBefore, 3u * kFrames) << "the premise: three halves lost";
    run(500, {&h}, 1);
    ASSERT_EQ(h.stop(), ASE_OK);
    const Stream s = h.streams().back();
    EXPECT_LT(s.late, 5u) << "switches taken for late reads";
    ASSERT_EQ(s.channels.size(), settings().outputChannels);
    for (const vexa::asio_host::ChannelResult& ch : s.channels) {
        EXPECT_EQ(ch.latency, int64_t{s.inputLatency} + s.outputLatency) << "channel " << ch.channel;
        EXPECT_EQ(ch.relocks, 0u) << "channel " << ch.channel;
        EXPECT_GT(ch.checked, s.switches * kFrames * 9 / 10) << "channel " << ch.channel << ": checked to the end";
    }
}

}  // namespace
