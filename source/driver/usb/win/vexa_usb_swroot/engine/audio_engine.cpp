// The audio engine's settings and its device streaming: the settings kept in
// the driver's Parameters key, the rate, clock and operation mode the current
// device is set to, streaming started and stopped, and what the clients ask
// of the current device. The engine's device list is in engine_devices.cpp,
// a device's binding, power and events in engine_binding.cpp, and the
// engine's making and end in engine_init.cpp.
//
// Locks, always taken in this order: bindingLock_ (one arrival or removal at
// a time), streamingLock_ (one streaming start or stop), deviceListLock_ (the
// list and the current device stay as they are while held; every visit of a
// device holds it), settingsLock_, then a device's own command lock. The
// WDM adapter child's requests run under bindingLock_ too.
// listSpinLock_ guards the list too, for membership checks at DISPATCH_LEVEL.
#define LOG_FILE_NUMBER 115

#include "engine/audio_engine.h"

#include "engine/audio_client_manager.h"
#include "engine/pal_notifier.h"
#include "event_log.h"
#include "logger.h"
#include "messages.h"

using namespace vexa::log;

namespace {

constexpr ULONG kKeepClock = 0xFFFFFFFF;
constexpr ULONG kInputChannel = 0x80000000;  // a channel number's input bit
constexpr ULONG kBusyPolls = 10;
constexpr ULONG kBusyPollMs = 20;

const char16_t kSamplingRateValue[] = u"Sampling Rate";
const char16_t kClockSourceValue[] = u"Clock Source Index";
const char16_t kOperationModeValue[] = u"Operation Mode";

}  // namespace

// A missing or unreadable value (or an operation mode out of range) is
// replaced by its default, which is written back.
NTSTATUS AudioEngine::ReadSetting(const char16_t* name, ULONG fallback, ULONG* value) {
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    NTSTATUS status = WdfRegistryQueryULong(parametersKey_, &valueName, value);
    if (NT_SUCCESS(status) && !(name == kOperationModeValue && *value > kMaxOperationMode)) return STATUS_SUCCESS;
    TRACE((status == STATUS_OBJECT_NAME_NOT_FOUND ? kLogWarning : kLogError) | kLogInterface, status, fallback);
    *value = fallback;
    WriteSetting(name, fallback, kMajorPnp);
    return STATUS_SUCCESS;
}

void AudioEngine::WriteSetting(const char16_t* name, ULONG value, UCHAR majorFunction) {
    UNICODE_STRING valueName;
    RtlInitUnicodeString(&valueName, name);
    NTSTATUS status = WdfRegistryAssignULong(parametersKey_, &valueName, value);
    if (NT_SUCCESS(status)) return;
    TRACE(kLogError | kLogInterface, status, value);
    LogEvent(WdfDriverWdmGetDriverObject(driver_), majorFunction, MSG_REGISTRY_WRITE_FAILED, status);
    RaiseStatus(status);
}

// PASSIVE_LEVEL, from init.
void AudioEngine::LoadSettings() {
    ULONG rate, clock, mode;
    RaiseIfFailed(ReadSetting(kSamplingRateValue, kDefaultSampleRate, &rate));
    RaiseIfFailed(ReadSetting(kClockSourceValue, kDefaultClockSource, &clock));
    RaiseIfFailed(ReadSetting(kOperationModeValue, kDefaultOperationMode, &mode));
    RaiseIfFailed(clientManager_->LoadBaseBufferSize(&settings_.periodFrames));
    settings_.clockSource = ClockId(clock);
    settings_.sampleRate = rate;
    settings_.operationMode = mode;
}

NTSTATUS AudioEngine::EngineRecompute(ULONG rate) {
    WaitLockScope list(deviceListLock_);
    return RecomputeLocked(rate);
}

// Caller holds deviceListLock_.
NTSTATUS AudioEngine::RecomputeLocked(ULONG rate) {
    if (currentDevice_ == nullptr) return STATUS_NO_SUCH_DEVICE;
    // The clients' period follows the rate the current device runs at.
    clientManager_->FollowRate(currentDevice_->GetSampleRate());
    ULONG period = clientManager_->BufferSizeForRate(currentDevice_->GetSampleRate());
    ULONG outputs = currentDevice_->GetOutputChannelCount(rate);
    ULONG inputs = currentDevice_->GetInputChannelCount(rate);
    WaitLockScope settings(settingsLock_);
    settings_.periodFrames = period;
    settings_.outputChannelCount = outputs;
    settings_.inputChannelCount = inputs;
    return outputs == 0 && inputs == 0 ? STATUS_DEVICE_DOES_NOT_EXIST : STATUS_SUCCESS;
}

NTSTATUS AudioEngine::EngineStartStreaming() {
    WaitLockScope streaming(streamingLock_);
    return WithCurrentDevice([this](UsbAudioDeviceTarget* device) {
        if (device == nullptr || Streaming()) return STATUS_SUCCESS;
        NTSTATUS status = CatchStatus([&] {
            ULONG rate = device->GetSampleRate();
            ULONG period = clientManager_->BufferSizeForRate(rate);
            if (!NT_SUCCESS(device->SetStreamFormat(rate, period, OperationMode()))) RaiseStatus(STATUS_INTERNAL_ERROR);
            RaiseIfFailed(device->MapStreamState());
            RaiseIfFailed(device->ResetStreamState());
            // The first period may come before the start returns.
            clientManager_->StreamingChanged(device->MappedStreamState());
            if (!device->StartDeviceStreaming()) RaiseStatus(STATUS_NO_SUCH_DEVICE);
            WriteRelease(&streaming_, 1);
        });
        if (!NT_SUCCESS(status)) {
            clientManager_->StreamingChanged(nullptr);
            TRACE(kLogError | kLogInterface, status);
        }
        return status;
    });
}

// Waits up to ten polls of 20 ms for the device to become idle, and goes on regardless.
NTSTATUS AudioEngine::EngineStopStreaming() {
    if (streamingLock_ == nullptr) return STATUS_SUCCESS;
    WaitLockScope streaming(streamingLock_);
    WithCurrentDevice([this](UsbAudioDeviceTarget* device) {
        if (device == nullptr || !Streaming() || !device->StopDeviceStreaming()) return;
        ULONG busy = 1;
        for (ULONG poll = 0; poll < kBusyPolls && busy != 0; ++poll) {
            SleepMs(kBusyPollMs);
            (void)device->QueryBusy(&busy);
        }
    });
    WriteRelease(&streaming_, 0);
    if (clientManager_ != nullptr) clientManager_->StreamingChanged(nullptr);
    return STATUS_SUCCESS;
}

// Caller holds deviceListLock_. The clock is committed only once the device
// accepted it. `notify` (may be null) says whether the clients must hear of it.
NTSTATUS AudioEngine::SetRateLocked(ULONG rate, ULONG clock, bool* notify) {
    if (currentDevice_ == nullptr) return STATUS_NO_SUCH_DEVICE;
    EngineSettings before = EngineGetSettings();
    NTSTATUS status = CatchStatus([&] {
        if (clock == kKeepClock) clock = before.clockSource;
        // The one cut on the way to the device: every rate change comes through here.
        clock = ClockId(clock);
        if (!currentDevice_->SetClock(rate, clock)) RaiseStatus(STATUS_INTERNAL_ERROR);
        {
            WaitLockScope settings(settingsLock_);
            settings_.clockSource = clock;
            settings_.sampleRate = rate;
        }
        WriteSetting(kClockSourceValue, clock, kMajorDeviceControl);
        WriteSetting(kSamplingRateValue, rate, kMajorDeviceControl);
        RaiseIfFailed(RecomputeLocked(rate));
    });
    if (!NT_SUCCESS(status)) TRACE(kLogError | kLogInterface, status, rate, clock);
    EngineSettings after = EngineGetSettings();
    if (notify != nullptr) {
        *notify = after.sampleRate != before.sampleRate || after.outputChannelCount != before.outputChannelCount ||
                  after.inputChannelCount != before.inputChannelCount;
    }
    return status;
}

NTSTATUS AudioEngine::EngineSetRate(ULONG rate, ULONG clock, bool stopStreaming) {
    if (stopStreaming) (void)EngineStopStreaming();
    bool notify = false;
    NTSTATUS status;
    {
        WaitLockScope list(deviceListLock_);
        status = SetRateLocked(rate, clock, &notify);
    }
    if (status == STATUS_INTERNAL_ERROR) return status;  // the device refused: nothing changed
    if (notify) {
        if (NTSTATUS notified = palNotifier_->Notify(vexa::pal::kPalNotifyBusChanged, 0, 0); !NT_SUCCESS(notified)) {
            TRACE(kLogWarning | kLogInterface, notified);
        }
        (void)EngineNotifyClients(kClientEventRateChanged);
    }
    return status;
}

NTSTATUS AudioEngine::EngineSetOperationMode(ULONG mode) {
    if (mode > kMaxOperationMode) return STATUS_INVALID_PARAMETER;
    if (NTSTATUS status = CatchStatus([&] { WriteSetting(kOperationModeValue, mode, kMajorPnp); });
        !NT_SUCCESS(status)) {
        return status;
    }
    {
        WaitLockScope settings(settingsLock_);
        settings_.operationMode = mode;
    }
    WithCurrentDevice([mode](UsbAudioDeviceTarget* device) {
        if (device != nullptr) (void)device->SetOperationMode(mode);
    });
    return EngineNotifyClients(kClientEventModeChanged);
}

NTSTATUS AudioEngine::EngineNotifyClients(ULONG clientEvent) {
    return clientManager_ != nullptr ? clientManager_->NotifyAudioClients(clientEvent) : STATUS_SUCCESS;
}

bool AudioEngine::EngineClockLocked() {
    return WithCurrentDevice([](UsbAudioDeviceTarget* device) { return device == nullptr || device->ClockLocked(); });
}

ULONG AudioEngine::EngineGetCurrentRate() {
    return WithCurrentDevice([](AudioDevice* device) { return device != nullptr ? device->GetSampleRate() : 0; });
}

EngineSettings AudioEngine::EngineGetSettings() {
    WaitLockScope settings(settingsLock_);
    return settings_;
}

ULONG AudioEngine::OperationMode() { return EngineGetSettings().operationMode; }

void AudioEngine::SetPeriodFrames(ULONG frames) {
    WaitLockScope settings(settingsLock_);
    settings_.periodFrames = frames;
}

bool AudioEngine::EngineHasSampleRate(ULONG rate) {
    return WithCurrentDevice([rate](AudioDevice* device) { return device != nullptr && device->ListsRate(rate); });
}

bool AudioEngine::EngineHasClockSource(ULONG id) {
    return WithCurrentDevice([id](AudioDevice* device) { return device != nullptr && device->ListsClock(id); });
}

bool AudioEngine::EngineGetRateRange(ULONG* lowest, ULONG* highest) {
    bool found = WithCurrentDevice([&](AudioDevice* device) {
        if (device == nullptr) {
            TRACE(kLogError | kLogInterface);
            return false;
        }
        ULONG count = device->GetSampleRateCount();
        if (count == 0) {
            LogEvent(WdfDriverWdmGetDriverObject(driver_), kMajorPnp, MSG_NO_SAMPLE_RATE_SUPPORTED,
                     STATUS_DEVICE_FEATURE_NOT_SUPPORTED);
            return false;
        }
        ULONG rate = 0;
        (void)device->GetSampleRateAt(0, &rate);
        *lowest = *highest = rate;
        for (ULONG i = 1; i < count; ++i) {
            if (!device->GetSampleRateAt(i, &rate)) continue;
            if (rate < *lowest) *lowest = rate;
            if (rate > *highest) *highest = rate;
        }
        return true;
    });
    return found;
}

// PASSIVE_LEVEL
NTSTATUS AudioEngine::EngineGetLatencies(DeviceLatencies* latencies) {
    return WithCurrentDevice([&](UsbAudioDeviceTarget* device) {
        if (device == nullptr) return STATUS_NO_SUCH_DEVICE;
        return LatenciesOf(device, latencies);
    });
}

// PASSIVE_LEVEL, under deviceListLock_.
NTSTATUS AudioEngine::LatenciesOf(UsbAudioDeviceTarget* device, DeviceLatencies* latencies) {
    latencies->rate = device->GetSampleRate();
    latencies->input = device->GetDeviceInputLatency(latencies->rate);
    latencies->output = device->GetDeviceOutputLatency(latencies->rate);
    NTSTATUS status = device->GetLatency(&latencies->framesPerMs, &latencies->safetyFrames);
    if (!NT_SUCCESS(status)) TRACE(kLogError | kLogAsio, status);
    return status;
}

bool AudioEngine::EngineGetChannelRing(ULONG channel, StreamState** ring, ULONG* index) {
    return WithCurrentDevice([&](UsbAudioDeviceTarget* device) {
        if (device == nullptr) return false;
        *ring = device->MappedStreamState();
        *index = channel & 0x7FFFFFFF;
        return true;
    });
}

bool AudioEngine::EngineGetChannelInfo(ULONG channel, ULONG64* deviceId, WCHAR* label) {
    return WithCurrentDevice([&](UsbAudioDeviceTarget* device) {
        if (device == nullptr) return false;
        *deviceId = device->GetDeviceId64();
        if ((channel & kInputChannel) != 0) {
            device->GetInputChannelLabel(channel & ~kInputChannel, label);
        } else {
            device->GetOutputChannelLabel(channel, label);
        }
        return true;
    });
}
