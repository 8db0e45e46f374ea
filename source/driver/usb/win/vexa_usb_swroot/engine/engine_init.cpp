// The audio engine's making and its end: the tables of what the client
// manager and the device proxies may ask of it (functions with the engine as
// their context), its init (the settings read, the locks made, the PnP watch
// begun: interfaces already present arrive before it returns) and its
// teardown, which lets every device go first.
#define LOG_FILE_NUMBER 192

#include "engine/audio_client_manager.h"
#include "engine/audio_engine.h"
#include "engine/root_engines.h"
#include "event_log.h"
#include "logger.h"
#include "messages.h"
#include "platform/kernel/pnp_notify.h"

using namespace vexa::log;

namespace {

constexpr ACCESS_MASK kStandardRightsAll = 0x1F0000;

}  // namespace

AudioEngine::AudioEngine(WDFDEVICE rootDevice)
    : streamingControl_{
          this,
          [](PVOID engine) { return static_cast<AudioEngine*>(engine)->Streaming(); },
          [](PVOID engine) { return static_cast<AudioEngine*>(engine)->DeviceCount(); },
          [](PVOID engine) { return static_cast<AudioEngine*>(engine)->EngineStartStreaming(); },
          [](PVOID engine) { return static_cast<AudioEngine*>(engine)->EngineStopStreaming(); },
          [](PVOID engine, ULONG frames) { static_cast<AudioEngine*>(engine)->SetPeriodFrames(frames); },
          [](PVOID engine, DeviceLatencies* latencies) {
              return static_cast<AudioEngine*>(engine)->EngineGetLatencies(latencies);
          },
          [](PVOID engine, ULONG channel, StreamState** ring, ULONG* index) {
              return static_cast<AudioEngine*>(engine)->EngineGetChannelRing(channel, ring, index);
          },
          [](PVOID engine, ULONG channel, ULONG64* deviceId, WCHAR* label) {
              return static_cast<AudioEngine*>(engine)->EngineGetChannelInfo(channel, deviceId, label);
          },
          [](PVOID engine) { return static_cast<AudioEngine*>(engine)->palNotifier_; }},
      rootDevice_(rootDevice) {}

AudioEngine::~AudioEngine() {
    // No handle is looked for here any more (a visit under way ends first).
    UnlistRootEngine(this);
    if (bindingLock_ != nullptr) EngineRemoveAllDevices();
    EngineStopWatching();
    if (parametersKey_ != nullptr) WdfRegistryClose(parametersKey_);
    for (WDFWAITLOCK lock : {settingsLock_, deviceListLock_, bindingLock_, streamingLock_}) {
        if (lock != nullptr) WdfObjectDelete(lock);
    }
    if (listSpinLock_ != nullptr) WdfObjectDelete(listSpinLock_);
}

// PASSIVE_LEVEL
NTSTATUS AudioEngine::EngineInit(const EngineInitRecord& record, WDFDRIVER driver) {
    NTSTATUS status = CatchStatus([&] {
        clientManager_ = record.clientManager;
        children_ = record.children;
        deviceOwner_ = {
            this,
            driver,
            [](PVOID engine) { return static_cast<AudioEngine*>(engine)->Streaming(); },
            [](PVOID engine) { return static_cast<AudioEngine*>(engine)->DeviceCount(); },
            [](PVOID engine, const void* device) { return static_cast<AudioEngine*>(engine)->IsListed(device); },
            [](PVOID engine, const void* device) { return static_cast<AudioEngine*>(engine)->IsAwaited(device); },
            [](PVOID engine, UsbAudioDeviceTarget* device) {
                return static_cast<AudioEngine*>(engine)->EngineDeviceLost(device);
            },
            [](PVOID engine, UsbAudioDeviceTarget* device) {
                return static_cast<AudioEngine*>(engine)->EngineDeviceBack(device);
            },
            [](PVOID engine, ULONG64 palId) { static_cast<AudioEngine*>(engine)->EngineDeviceEvent(palId); },
            [](PVOID engine, ULONG64 waitId) { static_cast<AudioEngine*>(engine)->EngineRebind(waitId); },
            [](PVOID engine, AUDIODEVICEIOTARGET* target) { static_cast<AudioEngine*>(engine)->EngineTargetGone(target); },
        };
        ownerLink_ = {&deviceOwner_, record.ownerOf, AudioClientManager::OnRealtimePeriod, clientManager_};
        palNotifier_ = record.palNotifier;
        interfaceClass_ = record.interfaceClass;
        driver_ = driver;
        NTSTATUS opened =
            WdfDriverOpenParametersRegistryKey(driver, kStandardRightsAll, WDF_NO_OBJECT_ATTRIBUTES, &parametersKey_);
        if (!NT_SUCCESS(opened)) {
            parametersKey_ = nullptr;
            LogEvent(WdfDriverWdmGetDriverObject(driver), kMajorPnp, MSG_REGISTRY_OPEN_FAILED, opened);
            RaiseStatus(opened);
        }
        // The locks belong to the driver and go with the engine: the root
        // device's clean-up drops devices after the device's own children have gone.
        RaiseIfFailed(WdfWaitLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &settingsLock_));
        LoadSettings();
        RaiseIfFailed(WdfWaitLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &deviceListLock_));
        RaiseIfFailed(WdfWaitLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &bindingLock_));
        RaiseIfFailed(WdfWaitLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &streamingLock_));
        RaiseIfFailed(WdfSpinLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &listSpinLock_));
        RaiseIfFailed(children_->Prepare());
        // Before the first arrival: its children's drivers may hand handles back at once.
        ListRootEngine(this);
        NTSTATUS registered = IoRegisterPlugPlayNotification(EventCategoryDeviceInterfaceChange,
                                                             PNPNOTIFY_DEVICE_INTERFACE_INCLUDE_EXISTING_INTERFACES,
                                                             &interfaceClass_, WdfDriverWdmGetDriverObject(driver),
                                                             OnAudioDeviceInterfaceChange, this, &notificationEntry_);
        if (!NT_SUCCESS(registered)) {
            notificationEntry_ = nullptr;
            LogEvent(WdfDriverWdmGetDriverObject(driver), kMajorPnp, MSG_INTERFACE_CHANGE_NOTIFY_FAILED, registered);
            RaiseStatus(registered);
        }
    });
    if (!NT_SUCCESS(status)) TRACE(kLogError | kLogInterface, status);
    return status;
}
