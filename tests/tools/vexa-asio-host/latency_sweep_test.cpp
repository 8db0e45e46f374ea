// The latencies and positions a host is told, against what the stream does,
// over everything a user can choose: both models, every rate each offers,
// every buffer size offered at it (the control panel's list: the band's
// least, twice and four times that, every power of two between, the most)
// and every operation mode. Each case streams twice on one interface, the
// second time after the reset a buffer-size command asks for; between cases
// the size changes, and between rates the rate. Every stream must come back
// bit-exact at exactly the round trip reported (input plus output latency,
// as getLatencies, the shared block and kIoctlAsioGetInfo all say it), and
// getSamplePosition must step by the buffer size at each switch with a time
// stamp within one bus frame of position / rate.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "host_fixture.h"
#include "support/asio_interface_client.h"

namespace {

using namespace vexa::test;
using platform::device::VexaModel;
using vexa::asio_host::AsioHost;
using vexa::asio_host::HostOptions;
using vexa::asio_host::Stream;
using vexa::asio_host::SwitchSeen;

constexpr uint64_t kNanosecondsPerSecond = 1'000'000'000;
constexpr uint64_t kBusFrameNs = 1'000'000;
constexpr uint64_t kLeastRunMs = 250;
constexpr uint32_t kHalvesChecked = 8;  // halves compared after the signal is back

struct SweepCase {
    VexaModel model;
    uint32_t mode;
};

// The sizes the control panel offers between the driver's least and most.
std::vector<uint32_t> OfferedSizes(uint32_t least, uint32_t most) {
    constexpr uint32_t kSmallestPowerOfTwo = 64;
    constexpr uint32_t kLargestPowerOfTwo = 8192;
    std::set<uint32_t> sizes{least, most};
    for (uint32_t n : {2 * least, 4 * least}) {
        if (n <= most) sizes.insert(n);
    }
    for (uint32_t p = kSmallestPowerOfTwo; p <= kLargestPowerOfTwo; p *= 2) {
        if (least <= p && p <= most) sizes.insert(p);
    }
    return {sizes.begin(), sizes.end()};
}

class LatencySweepTest : public HostTest, public ::testing::WithParamInterface<SweepCase> {
protected:
    // Long enough for the signal to come back and be compared for some halves.
    static uint64_t RunMs(uint32_t rate, uint32_t frames, const Stream& stream) {
        uint64_t roundTrip = uint64_t(std::max(0, stream.inputLatency + stream.outputLatency));
        uint64_t frameCount = roundTrip + uint64_t{kHalvesChecked} * frames;
        return std::max<uint64_t>(kLeastRunMs, frameCount * 1000 / rate + 1);
    }

    // One stream of a case: bit-exact at the reported round trip, the
    // position stepping by the size, the time stamps with it.
    static void CheckStream(const Stream& stream, const std::vector<SwitchSeen>& seen, uint32_t rate,
                            uint32_t frames, size_t channels, const std::string& what) {
        EXPECT_EQ(stream.rate, rate) << what;
        EXPECT_EQ(stream.bufferSize, frames) << what;
        ExpectMatched(stream, channels, what);
        for (const vexa::asio_host::ChannelResult& c : stream.channels) {
            EXPECT_EQ(c.latency, int64_t{stream.inputLatency} + stream.outputLatency)
                << what << ": channel " << c.channel << " comes back at the reported round trip";
        }
        ASSERT_GE(seen.size(), size_t{kHalvesChecked}) << what;
        const SwitchSeen& first = seen.front();
        for (size_t k = 1; k < seen.size(); ++k) {
            ASSERT_EQ(seen[k].position, seen[k - 1].position + frames) << what << ": switch " << k;
            // Both in nanoseconds times the rate, to stay in whole numbers.
            int64_t elapsed = static_cast<int64_t>(seen[k].systemTime - first.systemTime) * rate;
            int64_t played = static_cast<int64_t>((seen[k].position - first.position) * kNanosecondsPerSecond);
            int64_t off = elapsed - played;
            EXPECT_LE(std::abs(off), static_cast<int64_t>(kBusFrameNs * rate))
                << what << ": switch " << k << " stamped " << off / rate << " ns from its position";
        }
    }

    // What kIoctlAsioGetInfo says of the system's size, asked when no host holds the interface.
    static std::pair<int64_t, int64_t> InfoLatencies() {
        AsioInterfaceClient client;
        if (!client.open()) return {-1, -1};
        auto info = std::make_unique<vexa::asio::AsioDeviceInfo>();
        if (!client.info(info.get()).ok()) return {-1, -1};
        return {info->inputLatency, info->outputLatency};
    }
};

// Every stream comes back at the round trip reported, with positions and time stamps that follow it: a report
// off by a frame misplaces every recording by it, and nobody sees an error.
TEST_P(LatencySweepTest, ReportedRoundTripIsTheStreams) {
    const SweepCase& c = GetParam();
    root_.ports().plug(c.model);
    ASSERT_EQ(Bus(pal_, vexa::pal::kDcpBusSetOperationMode, nullptr, 8, U32Data(c.mode)).status, STATUS_SUCCESS);
    for (uint32_t rate : platform::device::data_sheet(c.model).rates) {
        ASSERT_TRUE(set_rate(rate)) << rate;
        const size_t channels = settings().outputChannels;
        std::vector<uint32_t> sizes;
        {
            AsioHost& probe = host({});
            ASSERT_EQ(probe.load(InstalledClass()), S_OK);
            std::string error;
            ASSERT_TRUE(probe.init(&error)) << error;
            int32_t least = 0, most = 0, preferred = 0, granularity = 0;
            ASSERT_EQ(probe.driver()->getBufferSize(&least, &most, &preferred, &granularity), ASE_OK);
            sizes = OfferedSizes(static_cast<uint32_t>(least), static_cast<uint32_t>(most));
            hosts_.clear();
        }
        for (uint32_t frames : sizes) {
            std::string what = std::to_string(rate) + " Hz, " + std::to_string(frames) + " frames, mode " +
                               std::to_string(c.mode);
            SCOPED_TRACE(what);
            HostOptions options;
            options.bufferSize = frames;
            options.timeInfo = false;  // the host asks getSamplePosition at each switch
            AsioHost& h = streaming(options);
            uint64_t ms = RunMs(rate, frames, h.streams().back());
            run(ms, {&h});
            size_t firstSwitches = h.switches_seen().size();
            // The reset: a buffer-size command asks for it; the host starts again at the size the driver prefers.
            ASSERT_EQ(Bus(pal_, vexa::pal::kDcpBusSetBufferSize, nullptr, 8, U32Data(frames)).status, STATUS_SUCCESS);
            ASSERT_TRUE(h.wait_for_message(kAsioResetRequest, kCatchUpMs));
            std::string error;
            ASSERT_EQ(h.recover(&error), AsioHost::Recovery::Streaming) << error;
            run(ms, {&h});
            ASSERT_EQ(h.stop(), ASE_OK);
            std::vector<Stream> streams = h.streams();
            std::vector<SwitchSeen> seen = h.switches_seen();
            ASSERT_EQ(streams.size(), 2u);
            CheckStream(streams[0], {seen.begin(), seen.begin() + firstSwitches}, rate, frames, channels,
                        what + ", first start");
            CheckStream(streams[1], {seen.begin() + firstSwitches, seen.end()}, rate, frames, channels,
                        what + ", after the reset");
            int32_t input = 0;
            int32_t output = 0;
            ASSERT_EQ(h.driver()->getLatencies(&input, &output), ASE_OK);
            EXPECT_EQ(input, streams[1].inputLatency);
            EXPECT_EQ(output, streams[1].outputLatency);
            hosts_.clear();
            EXPECT_EQ(InfoLatencies(), std::make_pair(int64_t{input}, int64_t{output})) << "the device info agrees";
        }
    }
}

std::vector<SweepCase> Cases() {
    std::vector<SweepCase> cases;
    for (VexaModel model : {VexaModel::CantileQk, VexaModel::CantileQe}) {
        for (uint32_t mode = 0; mode <= 4; ++mode) cases.push_back({model, mode});
    }
    return cases;
}

std::string CaseName(const ::testing::TestParamInfo<SweepCase>& info) {
    return std::string(info.param.model == VexaModel::CantileQe ? "Qe" : "Qk") + "_Mode" +
           std::to_string(info.param.mode);
}

INSTANTIATE_TEST_SUITE_P(Models, LatencySweepTest, ::testing::ValuesIn(Cases()), CaseName);

}  // namespace
