// The test host through the whole stack while the bus misbehaves as a flaky
// cable or a busy host controller does: a frame lost on the wire, a hundred
// of them, capture packets damaged on the way, completions held up, URBs the
// pipe refuses to take again. After each, the round trip the
// host measures is still the latency the driver reports, nothing damaged
// reaches the host as audio (what the bus lost comes back as silence, and only
// that), and every buffer switch hands over the next half at the interface's
// time: its sample position one half on, its system time one half's
// milliseconds on (the halves are whole milliseconds here).
#include <gtest/gtest.h>

#include <functional>

#include "host_fixture.h"
#include "platform/kernel/fault.h"
#include "platform/usb/host_controller.h"

namespace {

using namespace vexa::test;
using platform::device::VexaModel;
using platform::usb::HostController;
using vexa::asio_host::AsioHost;
using vexa::asio_host::HostOptions;
using vexa::asio_host::Stream;
using vexa::asio_host::SwitchSeen;

constexpr uint32_t kRate = 48000;
constexpr uint32_t kHalfFrames = 480;  // 10 ms: a half ends where a bus frame does
constexpr uint32_t kMode = 2;

struct BusFault {
    const char* name;
    std::function<void(HostController&)> arm;
    uint64_t lostFrames;    // frames of each channel the bus lost on the way out or in
    uint64_t echoedFrames;  // of the playback it lost, what came back apart from the capture it lost
    uint64_t armedMs = 0;   // a platform fault `arm` injects lasts this long; 0: the bus's own knob
};

void PrintTo(const BusFault& fault, std::ostream* out) { *out << fault.name; }

class HostBusFaultTest : public HostTest, public ::testing::WithParamInterface<BusFault> {};

// Measured round trip == reported latency, no damaged sample as audio, and the position and time exact.
TEST_P(HostBusFaultTest, TheStreamKeepsItsLatencyItsSamplesAndItsTime) {
    const BusFault& fault = GetParam();
    root_.ports().plug(VexaModel::CantileQe);
    ASSERT_TRUE(set_rate(kRate));
    ASSERT_EQ(Bus(pal_, vexa::pal::kDcpBusSetOperationMode, nullptr, 8, U32Data(kMode)).status, STATUS_SUCCESS);
    HostOptions options;
    options.bufferSize = kHalfFrames;
    AsioHost& h = streaming(options);
    run(1000, {&h});
    fault.arm(HostController::get());
    if (fault.armedMs != 0) {
        run(fault.armedMs, {&h}, 1);
        platform::fault::clear();
    }
    run(1500, {&h});
    ASSERT_EQ(h.stop(), ASE_OK);

    std::vector<Stream> streams = h.streams();
    ASSERT_EQ(streams.size(), 1u);
    const Stream& s = streams[0];
    EXPECT_EQ(s.missed, 0u);
    EXPECT_EQ(s.late, 0u);
    const int64_t reported = int64_t{s.inputLatency} + s.outputLatency;
    const uint64_t delay = platform::device::round_trip_frames(
        platform::device::data_sheet(VexaModel::CantileQe), kRate);
    ASSERT_EQ(s.channels.size(), settings().outputChannels);
    for (const auto& c : s.channels) {
        SCOPED_TRACE(testing::Message() << "channel " << c.channel);
        EXPECT_EQ(c.latency, reported) << "the measured round trip is the reported one";
        EXPECT_EQ(c.relocks, 0u);
        EXPECT_EQ(c.mismatches, c.silent) << "a sample that is neither the signal nor silence reached the host";
        EXPECT_EQ(c.silent, fault.lostFrames + std::min(fault.echoedFrames, delay))
            << "silence where the bus lost frames, and only there";
    }

    std::vector<SwitchSeen> seen = h.switches_seen();
    ASSERT_GT(seen.size(), 200u);
    ExpectTheDevicesTime(seen, kRate, kHalfFrames, 0);
}

// Completions held late (once, or every 50 ms) within mode 2's safety lose nothing, and the switches keep the
// interface's time: a period's time stamp is when its bus frame ended, not when its completion came.
std::vector<BusFault> Faults() {
    constexpr uint64_t kFrame = kRate / 1000;
    return {
        {"OneLostFrame", [](HostController& bus) { bus.lose_frames(1); }, kFrame, kFrame},
        {"HundredMillisecondsOfFailedUrbs", [](HostController& bus) { bus.lose_frames(100); }, 100 * kFrame,
         100 * kFrame},
        {"ErrorStatusPackets",
         [](HostController& bus) {
             bus.damage_packets(platform::device::kCaptureEndpoint, 3, 5, USBD_STATUS_CRC);
         },
         5 * kFrame / 8, 0},
        {"Held2ms", [](HostController& bus) { bus.hold_completions(2); }, 0, 0},
        {"Held5ms", [](HostController& bus) { bus.hold_completions(5); }, 0, 0},
        {"Held5msEvery50", [](HostController& bus) { bus.hold_completions(5, 50); }, 0, 0},
        // The pipe refuses every URB sent again for 9 ms: each keeps its turn and goes out for it while that is
        // ahead; the one whose turn passed first loses its bus frame both ways, as a frame lost on the wire.
        {"SendsRefusedFor9ms",
         [](HostController&) { platform::fault::inject("WdfRequestSend", STATUS_INSUFFICIENT_RESOURCES, 0, 0); },
         kFrame, kFrame, 9},
    };
}

INSTANTIATE_TEST_SUITE_P(Bus, HostBusFaultTest, ::testing::ValuesIn(Faults()),
                         [](const ::testing::TestParamInfo<BusFault>& info) { return std::string(info.param.name); });

}  // namespace
