/*
 * Stands in for the USB driver beneath the audio device's driver. On each device add it resets a
 * shared state block, builds a simulated firmware, and offers an interface that a requester
 * imports to get its command entry point. Every command a client sends goes through
 * FakeCommandEntry. It logs the command under the state lock, returns a queued injected result if
 * one is waiting, answers streaming and clock commands itself from g_state, and passes the rest to
 * the firmware. Tests reach the same state through FakeUsbGetState and raise notifications on the
 * bound client through FakeUsbNotify, which only works after a query has bound one.
 */
#include "fake_usb_driver.h"

#include <cstring>

#include "platform/kmdf/wdf.h"
#include "platform/machine/machine.h"

namespace {

// Shared by the driver callbacks and the exported test hooks; code here reads or writes it only
// with its lock held.
FakeUsbState g_state;
AUDIODEVICE_INTERFACE g_exposed;

uint64_t Now() { return platform::Machine::current().clock().now(); }

void NoOp(PVOID) {}

// Copies only when the caller's capacity fits the whole reply, then reports the length written. A
// null length or too small a capacity fails with nothing copied and *outLength unchanged, e.g. an
// 8-byte reply into a 4-byte buffer.
bool Put(void* out, ULONG64* outLength, const void* data, size_t bytes) {
    if (outLength == nullptr || *outLength < bytes) return false;
    if (bytes != 0) std::memcpy(out, data, bytes);
    *outLength = bytes;
    return true;
}

// Caller holds g_state.lock.
ULONG UsbDriverCommand(USHORT command, PVOID in, ULONG64 inLength, PVOID out, ULONG64* outLength) {
    switch (command) {
        case kUsbCmdGetInterfaceVersion:
            return Put(out, outLength, g_state.versionReply, sizeof(g_state.versionReply)) ? kUsbResultOk
                                                                                            : kUsbResultBufferTooSmall;
        case kUsbCmdOpenVendorChannel:
            return kUsbResultOk;
        case kUsbCmdSetStreaming:
            if (inLength != 4) return kUsbResultFailed;
            // Any nonzero word starts streaming; zero stops it.
            g_state.streaming = *static_cast<ULONG*>(in) != 0;
            return kUsbResultOk;
        case kUsbCmdSetStreamFormat:
            if (inLength != sizeof(StreamFormat)) return kUsbResultFailed;
            std::memcpy(&g_state.format, in, sizeof(StreamFormat));
            return kUsbResultOk;
        case kUsbCmdMapStreamState: {
            // The whole 136 bytes must be there, though only the address is written.
            if (inLength != sizeof(StreamState)) return kUsbResultFailed;
            StreamState* address = &g_state.streamState;
            // The reply is the address of the fake's own StreamState, written over the start of
            // the caller's input buffer, so the caller reads and writes that block directly.
            std::memcpy(in, &address, sizeof(address));
            return kUsbResultOk;
        }
        case kUsbCmdSetOperationMode:
            if (inLength != 4) return kUsbResultFailed;
            std::memcpy(&g_state.mode, in, 4);
            return kUsbResultOk;
        case kUsbCmdGetLatency: {
            // {safety frames beyond one millisecond, frames per millisecond}, written over the input.
            if (inLength != 8) return kUsbResultFailed;
            // At 48000 Hz, for example, the second word is 48 frames per millisecond and the first
            // is the playback lead for the current mode less those 48.
            ULONG reply[2] = {PlaybackLeadFrames(g_state.rate, g_state.mode) - g_state.rate / 1000,
                              g_state.rate / 1000};
            std::memcpy(in, reply, sizeof(reply));
            return kUsbResultOk;
        }
        case kUsbCmdQueryBusy: {
            if (inLength != 4) return kUsbResultFailed;
            // Answers busy once per remaining poll: with busyPolls at 2, the first two queries
            // answer 1 and the third answers 0.
            ULONG busy = g_state.busyPolls != 0 ? 1 : 0;
            if (g_state.busyPolls != 0) --g_state.busyPolls;
            std::memcpy(in, &busy, sizeof(busy));
            return kUsbResultOk;
        }
        default:
            return kUsbResultFailed;
    }
}

// Caller holds g_state.lock. The clock commands the USB driver answers itself.
ULONG ClockCommand(USHORT command, PVOID in, ULONG64 inLength, PVOID out, ULONG64* outLength) {
    const auto& spec = platform::device::data_sheet(g_state.model);
    switch (command) {
        case kDcpClockListSources: {
            const auto& sources = g_state.clockSources;
            // Clock source ids take two bytes each and rates four, so a reply listing three
            // sources is 6 bytes.
            return Put(out, outLength, sources.data(), sources.size() * 2) ? kUsbResultOk : kUsbResultBufferTooSmall;
        }
        case kDcpClockListRates:
            return Put(out, outLength, spec.rates.data(), spec.rates.size() * 4) ? kUsbResultOk
                                                                                 : kUsbResultBufferTooSmall;
        case kDcpClockGet: {
            // Rate in bytes 0 to 3, clock id in bytes 4 and 5, bytes 6 and 7 left zero.
            uint8_t reply[8] = {};
            std::memcpy(reply, &g_state.rate, 4);
            std::memcpy(reply + 4, &g_state.clock, 2);
            return Put(out, outLength, reply, sizeof(reply)) ? kUsbResultOk : kUsbResultBufferTooSmall;
        }
        // Reached only for commands up to kDcpClockSet, each handled as a set. The input is 8
        // bytes, rate then clock id, and a rate absent from the model's data sheet fails and
        // leaves rate and clock unchanged.
        default: {
            if (inLength != 8) return kUsbResultFailed;
            uint32_t rate;
            std::memcpy(&rate, in, 4);
            bool listed = false;
            for (uint32_t r : spec.rates) listed = listed || r == rate;
            if (!listed) return kUsbResultFailed;
            g_state.rate = rate;
            std::memcpy(&g_state.clock, static_cast<uint8_t*>(in) + 4, 2);
            return kUsbResultOk;
        }
    }
}

ULONG FakeCommandEntry(PVOID, USHORT category, USHORT command, PVOID in, ULONG64 inLength, PVOID out,
                       ULONG64* outLength) {
    // The lock spans logging, injection and the handlers, so commands from several threads are
    // recorded and applied one at a time.
    std::lock_guard guard(g_state.lock);
    // Logged before injection is checked, so a command answered with an injected result still
    // appears in the log with its time.
    g_state.commands.push_back(FakeUsbCommand{category, command, Now()});
    // Keys put the category in the high 16 bits and the command in the low, e.g. category 2,
    // command 5 gives 0x00020005. Each queued result answers one command, first in first out, and
    // bypasses the handler entirely.
    auto injected = g_state.injected.find(uint32_t{category} << 16 | command);
    if (injected != g_state.injected.end() && !injected->second.empty()) {
        ULONG result = injected->second.front();
        injected->second.pop_front();
        return result;
    }
    if (category == kDcpCategoryUsbDevice) return UsbDriverCommand(command, in, inLength, out, outLength);
    if (category == kDcpCategoryClock && command <= kDcpClockSet) {
        return ClockCommand(command, in, inLength, out, outLength);
    }
    // Anything else goes to the firmware built in FakeDeviceAdd with a copy of the input bytes. A
    // nonzero firmware status fails, and a payload too big for the caller's buffer returns
    // kUsbResultTooLarge rather than kUsbResultBufferTooSmall.
    auto* bytes = static_cast<uint8_t*>(in);
    platform::device::FirmwareReply reply =
        g_state.firmware->execute(category, command, std::vector<uint8_t>(bytes, bytes + inLength));
    if (reply.status != 0) return kUsbResultFailed;
    if (!Put(out, outLength, reply.payload.data(), reply.payload.size())) return kUsbResultTooLarge;
    return kUsbResultOk;
}

NTSTATUS FakeQueryInterface(WDFDEVICE, GUID* interfaceType, PINTERFACE exposed, PVOID) {
    auto* requester = reinterpret_cast<AUDIODEVICE_INTERFACE*>(exposed);
    // A null or different GUID, or a requester too small to hold the interface, gets
    // STATUS_NOT_SUPPORTED.
    if (interfaceType == nullptr || !(*interfaceType == GUID_DEVINTERFACE_PAL) || requester == nullptr ||
        requester->Size < kAudioDeviceInterfaceSize) {
        return STATUS_NOT_SUPPORTED;
    }
    std::lock_guard guard(g_state.lock);
    ++g_state.queries;
    // Copied before the command fields are overwritten, so bound keeps the requester's own
    // notification callback and client device for FakeUsbNotify.
    g_state.bound = *requester;
    requester->CommandEntry = FakeCommandEntry;
    requester->CommandContext = &g_state;
    return STATUS_SUCCESS;
}

NTSTATUS FakeDeviceAdd(WDFDRIVER, PWDFDEVICE_INIT init) {
    {
        std::lock_guard guard(g_state.lock);
        g_state.commands.clear();
        g_state.queries = 0;
        g_state.bound = {};
        g_state.streaming = false;
        g_state.firmware = std::make_unique<platform::device::Firmware>(
            platform::device::data_sheet(g_state.model), 7);
        if (g_state.firmwareSetup) g_state.firmwareSetup(*g_state.firmware);
    }
    WDFDEVICE device;
    NTSTATUS status = WdfDeviceCreate(&init, WDF_NO_OBJECT_ATTRIBUTES, &device);
    if (!NT_SUCCESS(status)) return status;
    // One exposed interface serves every device added; zeroing it clears whatever the previous add
    // left.
    std::memset(&g_exposed, 0, sizeof(g_exposed));
    g_exposed.Size = kAudioDeviceInterfaceSize;
    g_exposed.Version = kAudioDeviceInterfaceVersion;
    g_exposed.InterfaceReference = NoOp;
    g_exposed.InterfaceDereference = NoOp;
    WDF_QUERY_INTERFACE_CONFIG config;
    WDF_QUERY_INTERFACE_CONFIG_INIT(&config, reinterpret_cast<PINTERFACE>(&g_exposed), &GUID_DEVINTERFACE_PAL,
                                    FakeQueryInterface);
    // Importing makes the framework hand the requester's own interface to FakeQueryInterface,
    // which writes the entry point into it.
    config.ImportInterface = TRUE;
    status = WdfDeviceAddQueryInterface(device, &config);
    if (!NT_SUCCESS(status)) return status;
    return WdfDeviceCreateDeviceInterface(device, &GUID_DEVINTERFACE_AUDIODEVICE, nullptr);
}

}  // namespace

extern "C" __attribute__((visibility("default"))) FakeUsbState* FakeUsbGetState() { return &g_state; }

extern "C" __attribute__((visibility("default"))) uint32_t FakeUsbNotify(uint32_t type, uint32_t value) {
    AUDIODEVICE_INTERFACE bound;
    {
        std::lock_guard guard(g_state.lock);
        bound = g_state.bound;
    }
    // All ones means no query has yet bound a client with a notification callback.
    if (bound.NotificationCallback == nullptr || bound.ClientDevice == nullptr) return 0xFFFFFFFF;
    // Called with the lock released, so the callback may send commands back in, each of which
    // takes the lock.
    return bound.NotificationCallback(bound.NotifyContext, bound.ClientDevice, type, value);
}

extern "C" __attribute__((visibility("default"))) NTSTATUS DriverEntry(PDRIVER_OBJECT driverObject,
                                                                       PUNICODE_STRING registryPath) {
    WDF_DRIVER_CONFIG config;
    WDF_DRIVER_CONFIG_INIT(&config, FakeDeviceAdd);
    // FakeDeviceAdd is the only callback configured for the driver.
    return WdfDriverCreate(driverObject, registryPath, WDF_NO_OBJECT_ATTRIBUTES, &config, nullptr);
}
