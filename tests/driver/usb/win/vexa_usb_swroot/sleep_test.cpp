// Sleep and resume on the virtual clock, through the real root driver and USB
// function driver with the WDM audio driver's stand-in on the adapter child:
// its render and capture streams stay open while the interface sleeps, as a
// Windows audio application's do, and play again once it is back.
#include <gtest/gtest.h>

#include "support/root_machine.h"
#include "support/wdm_double.h"

namespace {

using namespace vexa::test;
using platform::device::VexaModel;
using vexa::doubles::WdmDoubleStream;

struct SleepKind {
    const char* name;
    DEVICE_POWER_STATE target;
    POWER_ACTION action;
};

class WdmSleepTest : public ::testing::TestWithParam<SleepKind> {
protected:
    void run_ms(uint64_t ms) { root_.machine().clock().run_for(platform::Milliseconds(ms)); }
    // The newest device's adapter notifications, once every queued one has been handed over.
    std::vector<uint32_t> events() {
        root_.machine().workers().drain();
        vexa::doubles::WdmDoubleDevice& device = double_.device();
        std::lock_guard guard(double_.state().lock);
        return device.events;
    }

    WdmDouble double_{VEXA_DOUBLES_DIR};  // outlives the machine, which unloads the image
    RootMachine root_{VEXA_DRIVER_DIR, {}, VEXA_USB_DRIVER_DIR, VEXA_DOUBLES_DIR};
};

// The streams stay open across the sleep: the device's loss stopped its streaming and nothing started it again, so
// they stayed silent (after hibernation the USB function driver did not even report the return). Once the
// interface is back, whatever the sleep, both streams move again, the capture brings sound back, and the adapter
// is told of a device change as for any other.
TEST_P(WdmSleepTest, StreamsOpenAcrossASleepPlayAgain) {
    const SleepKind kind = GetParam();
    constexpr uint32_t kRate = 48000;
    double_.knobs([&](vexa::doubles::WdmKnobs& k) {
        k.autoStreams = true;
        k.streams.rate = kRate;
    });
    platform::DevNode* node = root_.ports().plug(VexaModel::CantileQe).node;
    run_ms(1000);
    WdmDoubleStream render = double_.stream(true);
    WdmDoubleStream capture = double_.stream(false);
    ASSERT_GT(capture.sumSquares, 0) << "the streams play before the sleep";

    ASSERT_EQ(root_.machine().pnp().suspend(*node, kind.target, kind.action), STATUS_SUCCESS);
    run_ms(1000);
    EXPECT_EQ(double_.stream(true).frames, render.frames) << "nothing plays while the interface sleeps";
    std::vector<uint32_t> asleep = events();
    ASSERT_EQ(root_.machine().pnp().resume(*node), STATUS_SUCCESS);
    std::vector<uint32_t> told = events();
    run_ms(2000);

    WdmDoubleStream renderAfter = double_.stream(true);
    WdmDoubleStream captureAfter = double_.stream(false);
    EXPECT_GE(renderAfter.frames - render.frames, uint64_t{kRate}) << "the render stream plays again";
    EXPECT_GE(captureAfter.captured - capture.captured, uint64_t{kRate}) << "the capture stream records again";
    EXPECT_GT(captureAfter.sumSquares, capture.sumSquares) << "and sound comes back on it";
    ASSERT_GE(told.size(), asleep.size());
    EXPECT_EQ(std::vector<uint32_t>(told.begin() + static_cast<std::ptrdiff_t>(asleep.size()), told.end()),
              (std::vector<uint32_t>{vexa::child::kWdmEventChangeBegin, vexa::child::kWdmEventChangeEnd}))
        << "the adapter hears of the device's return as of any device change";
    vexa::doubles::WdmDoubleDevice& device = double_.device();
    std::lock_guard guard(double_.state().lock);
    EXPECT_EQ(device.notificationsAbovePassive, 0u);
}

INSTANTIATE_TEST_SUITE_P(Kinds, WdmSleepTest,
                         ::testing::Values(SleepKind{"D1", PowerDeviceD1, PowerActionSleep},
                                           SleepKind{"D2", PowerDeviceD2, PowerActionSleep},
                                           SleepKind{"D3", PowerDeviceD3, PowerActionSleep},
                                           SleepKind{"Hibernate", PowerDeviceD3, PowerActionHibernate}),
                         [](const ::testing::TestParamInfo<SleepKind>& info) { return std::string(info.param.name); });

}  // namespace
