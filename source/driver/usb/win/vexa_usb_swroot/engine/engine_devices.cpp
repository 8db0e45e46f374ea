// The audio engine's device list: an arrival listed, configured and
// announced (only a first device takes the rate step), a device dropped with
// its stream stopped and the children gone (the next listed one becomes
// current), and who is listed, in which place and under which PAL identity.
// The locks are taken in the order audio_engine.cpp gives.
#define LOG_FILE_NUMBER 191

#include "engine/audio_client_manager.h"
#include "engine/audio_engine.h"
#include "engine/pal_notifier.h"
#include "logger.h"

using namespace vexa::log;

namespace {

constexpr ULONG kRemovalPauseMs = 1000;

}  // namespace

// A device that arrives beside the current one leaves the current device and
// its stream alone: nothing of it changes, so its clients are not disturbed.
// Only a first device takes the rate step, which commits the settings it chose.
// A failure leaves the proxy to the caller (listed, when it got that far).
NTSTATUS AudioEngine::EngineAttachDevice(UsbAudioDeviceTarget* proxy) {
    NTSTATUS status = CatchStatus([&] {
        ULONG rate = 0;
        ULONG clock = 0;
        RaiseIfFailed(EngineAddDevice(proxy, &rate, &clock));
        RaiseIfFailed(EngineConfigureDevice(proxy, rate, clock));
        RaiseIfFailed(EngineRecompute(rate));
        RaiseIfFailed(EngineAddChildren(proxy));
        if (proxy->IsCurrent()) RaiseIfFailed(EngineSetRate(rate, clock, true));
    });
    if (!NT_SUCCESS(status)) {
        // No PAL notification for a failed arrival.
        TRACE(kLogError | kLogInterface, status);
        return status;
    }
    if (NTSTATUS notified = palNotifier_->Notify(vexa::pal::kPalNotifyDeviceArrival, 0, 0); !NT_SUCCESS(notified)) {
        TRACE(kLogWarning | kLogInterface, notified);
    }
    clientManager_->ResumeStreaming();
    return status;
}

// A sixth device is refused before anything else changes.
NTSTATUS AudioEngine::EngineAddDevice(UsbAudioDeviceTarget* device, ULONG* rate, ULONG* clock) {
    if (DeviceCount() >= kMaxAudioDevices) {
        TRACE(kLogError | kLogInterface, kMaxAudioDevices);
        return STATUS_INSUFFICIENT_RESOURCES;
    }
    // Nothing streams before there is a device, and a later device does not
    // touch the current one's stream.
    WaitLockScope list(deviceListLock_);
    // A new identity for every arrival, never reused, never an address.
    device->SetPalId(nextPalId_++);
    {
        SpinLockScope spin(listSpinLock_);
        devices_[deviceCount_++] = device;
    }
    EngineSettings settings = EngineGetSettings();
    *rate = settings.sampleRate;
    *clock = settings.clockSource;
    TRACE(kLogInfo | kLogInterface, device->PalId(), deviceCount_);
    if (deviceCount_ != 1) return STATUS_SUCCESS;

    {
        SpinLockScope spin(listSpinLock_);
        currentDevice_ = device;
    }
    device->SetCurrent();
    // The stored settings meet what the first device supports; they are
    // committed only once the device took them (the arrival's EngineSetRate).
    if (!device->ListsClock(*clock)) {
        *clock = device->GetFirstClockSource();
        if (*clock == 0) *clock = kDefaultClockSource;
    }
    if (!device->ListsRate(*rate)) {
        *rate = device->GetSampleRate();
        if (*rate == 0) *rate = kFallbackSampleRate;
    }
    return device->SetOperationMode(settings.operationMode);
}

NTSTATUS AudioEngine::EngineConfigureDevice(UsbAudioDeviceTarget* device, ULONG rate, ULONG clock) {
    if (!device->SetClock(rate, clock)) return STATUS_NO_SUCH_DEVICE;
    return device->MapStreamState();
}

// Caller holds deviceListLock_.
void AudioEngine::Unlist(UsbAudioDeviceTarget* device, bool* promoted) {
    SpinLockScope spin(listSpinLock_);
    *promoted = false;
    ULONG64 slot = 0;
    while (slot < deviceCount_ && devices_[slot] != device) ++slot;
    if (slot == deviceCount_) return;  // not listed: nothing changes
    for (; slot + 1 < deviceCount_; ++slot) devices_[slot] = devices_[slot + 1];
    devices_[--deviceCount_] = nullptr;
    if (deviceCount_ == 0) {
        currentDevice_ = nullptr;
    } else if (currentDevice_ == device) {
        currentDevice_ = devices_[0];
        *promoted = true;
    }
}

NTSTATUS AudioEngine::EngineRemoveDevice(UsbAudioDeviceTarget* device) {
    EngineDropDevice(device, false);
    return STATUS_SUCCESS;
}

// Only the current device streams and only it is described to the clients:
// the removal of another leaves the stream, the channel counts and the
// clients as they are. The device is deleted, unless `keep` (it waits to be
// bound again).
void AudioEngine::EngineDropDevice(UsbAudioDeviceTarget* device, bool keep) {
    bool wasCurrent = WithCurrentDevice([device](UsbAudioDeviceTarget* current) { return current == device; });
    if (wasCurrent) (void)EngineStopStreaming();
    // What this device's children borrowed is taken back (their MIDI ports
    // closed, the children told) while they are surely still there: the
    // removal that follows runs on the PnP manager's own time. Then every
    // child goes, of whatever device.
    children_->DeviceGoes(device);
    if (NTSTATUS status = children_->AllMissing(rootDevice_); !NT_SUCCESS(status)) {
        TRACE(kLogError | kLogInterface, status);
    }
    // Callbacks the USB driver had under way when the device went finish first.
    SleepMs(kRemovalPauseMs);
    {
        WaitLockScope list(deviceListLock_);
        bool promoted = false;
        Unlist(device, &promoted);
        if (wasCurrent) {
            WaitLockScope settings(settingsLock_);
            settings_.outputChannelCount = 0;
            settings_.inputChannelCount = 0;
        }
        if (promoted) {
            // The new current device takes the engine's settings, as a first device would.
            currentDevice_->SetCurrent();
            EngineSettings settings = EngineGetSettings();
            NTSTATUS status = SetRateLocked(settings.sampleRate, settings.clockSource, nullptr);
            if (!NT_SUCCESS(status)) TRACE(kLogError | kLogInterface, status, currentDevice_->PalId());
            if (!NT_SUCCESS(currentDevice_->SetOperationMode(settings.operationMode))) {
                TRACE(kLogError | kLogInterface, settings.operationMode);
            }
        }
    }
    if (!keep) delete device;
    if (wasCurrent) (void)EngineNotifyClients(kClientEventDeviceChanged);
    clientManager_->ResumeStreaming();
}

ULONG AudioEngine::SerialOf(const UsbAudioDeviceTarget* device) {
    WaitLockScope list(deviceListLock_);
    for (ULONG64 i = 0; i < deviceCount_; ++i) {
        if (devices_[i] == device) return static_cast<ULONG>(i + 1);
    }
    return 0;
}

// The children always describe the current device; the serial number is the arrived device's.
NTSTATUS AudioEngine::EngineAddChildren(UsbAudioDeviceTarget* device) {
    ULONG serial = SerialOf(device);
    NTSTATUS status = WithCurrentDevice([&](UsbAudioDeviceTarget* current) {
        return children_->AdapterChild(rootDevice_, serial, current);
    });
    if (!NT_SUCCESS(status)) return status;
    return EngineCreateMidiChildren(device);
}

NTSTATUS AudioEngine::EngineCreateMidiChildren(UsbAudioDeviceTarget* device) {
    ULONG serial = SerialOf(device);
    return WithCurrentDevice([&](UsbAudioDeviceTarget* current) {
        if (current == nullptr) return STATUS_NO_SUCH_DEVICE;
        return children_->MidiChildren(rootDevice_, serial, current);
    });
}

ULONG AudioEngine::DeviceCount() {
    if (listSpinLock_ == nullptr) return 0;
    SpinLockScope spin(listSpinLock_);
    return static_cast<ULONG>(deviceCount_);
}

bool AudioEngine::IsListed(const void* device) {
    if (listSpinLock_ == nullptr || device == nullptr) return false;
    SpinLockScope spin(listSpinLock_);
    for (ULONG64 i = 0; i < deviceCount_; ++i) {
        if (devices_[i] == device) return true;
    }
    return false;
}

ULONG AudioEngine::DeviceIds(ULONG64 ids[kMaxAudioDevices], ULONG64* currentId) {
    WaitLockScope list(deviceListLock_);
    for (ULONG64 i = 0; i < deviceCount_; ++i) ids[i] = devices_[i]->PalId();
    if (currentId != nullptr) *currentId = currentDevice_ != nullptr ? currentDevice_->PalId() : 0;
    return static_cast<ULONG>(deviceCount_);
}
