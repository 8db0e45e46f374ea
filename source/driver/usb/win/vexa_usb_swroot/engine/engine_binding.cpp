// The engine's side of a device's binding, its power and its events: the PnP
// watch and the arrival's binding, a device that slept through it waiting for
// its return to D0, the D0 exits and returns of the listed devices, the
// notification bits a device raises, and the removal of its target (or of
// every device, as the root device goes).
#define LOG_FILE_NUMBER 190

#include "engine/audio_client_manager.h"
#include "engine/audio_engine.h"
#include "engine/pal_notifier.h"
#include "logger.h"
#include "platform/kernel/pnp_notify.h"

using namespace vexa::log;

// PASSIVE_LEVEL, on the PnP notification worker.
NTSTATUS AudioEngine::OnAudioDeviceInterfaceChange(PVOID notificationStructure, PVOID context) {
    PAGED_CODE();
    auto* engine = static_cast<AudioEngine*>(context);
    auto* notification = static_cast<DEVICE_INTERFACE_CHANGE_NOTIFICATION*>(notificationStructure);
    if (engine == nullptr || notification == nullptr) return STATUS_INTERNAL_ERROR;
    if (!(notification->InterfaceClassGuid == engine->interfaceClass_)) return STATUS_INVALID_PARAMETER;
    if (!(notification->Event == GUID_DEVICE_INTERFACE_ARRIVAL)) {
        // Removal comes through the proxy's target.
        TRACE(kLogInfo | kLogInterface);
        return STATUS_SUCCESS;
    }
    return engine->WithBindingLock([&] {
        auto* proxy = new UsbAudioDeviceTarget();
        if (proxy == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        engine->SetBinding(proxy);
        LONG returns = proxy->TimesBackInD0();
        NTSTATUS configured =
            proxy->OpenTarget(engine->rootDevice_, notification->SymbolicLinkName, engine->ownerLink_);
        return engine->EngineBind(proxy, configured, returns);
    });
}

void AudioEngine::EngineStopWatching() {
    PVOID entry = InterlockedExchangePointer(&notificationEntry_, nullptr);
    if (entry != nullptr) (void)IoUnregisterPlugPlayNotificationEx(entry);
}

// Caller holds the binding lock; `proxy` is the one being bound.
void AudioEngine::SetBinding(UsbAudioDeviceTarget* proxy) {
    SpinLockScope spin(listSpinLock_);
    binding_ = proxy;
}

// Caller holds the binding lock. A device that answered not ready slept
// through its binding (the system went to sleep as it arrived): it is not
// failed but bound again once it is back in D0 (`returns`: its returns
// counted when this binding began). Any other failure unbinds and deletes the
// proxy; one that was listed is unlisted first.
NTSTATUS AudioEngine::EngineBind(UsbAudioDeviceTarget* proxy, NTSTATUS configured, LONG returns) {
    NTSTATUS status = configured;
    if (NT_SUCCESS(status)) status = EngineAttachDevice(proxy);
    if (NT_SUCCESS(status)) {
        SetBinding(nullptr);
        return status;
    }
    bool asleep = proxy->AnsweredNotReady();
    TRACE(kLogError | kLogInterface, status, asleep);
    if (asleep) {
        if (IsListed(proxy)) EngineDropDevice(proxy, true);
        EngineWait(proxy, returns);
        return STATUS_SUCCESS;
    }
    // No PAL notification for a failed arrival. Unbound, the proxy hears nothing more.
    proxy->Unbind();
    SetBinding(nullptr);
    if (IsListed(proxy)) {
        (void)EngineRemoveDevice(proxy);
    } else {
        delete proxy;
    }
    return status;
}

// Caller holds the binding lock. The proxy stays bound and waits, unlisted,
// under an identity of its own; its return to D0 queues its binding, at once
// when it came back while the binding ran.
void AudioEngine::EngineWait(UsbAudioDeviceTarget* proxy, LONG returns) {
    proxy->ClearCurrent();
    proxy->SetPalId(nextPalId_++);
    bool back;
    {
        SpinLockScope spin(listSpinLock_);
        proxy->nextWaiting = waiting_;
        waiting_ = proxy;
        binding_ = nullptr;
        back = proxy->TimesBackInD0() != returns;
    }
    TRACE(kLogWarning | kLogInterface, proxy->PalId(), back);
    if (back) proxy->QueueRebind();
}

// Caller holds the binding lock. The waiting proxy named (by identity, or
// by address when `proxy` is set), taken off the list; null when none is.
UsbAudioDeviceTarget* AudioEngine::TakeWaiting(ULONG64 waitId, const UsbAudioDeviceTarget* proxy) {
    SpinLockScope spin(listSpinLock_);
    for (UsbAudioDeviceTarget** link = &waiting_; *link != nullptr; link = &(*link)->nextWaiting) {
        UsbAudioDeviceTarget* found = *link;
        if (proxy != nullptr ? found != proxy : found->PalId() != waitId) continue;
        *link = found->nextWaiting;
        found->nextWaiting = nullptr;
        // Still one of the engine's without a gap: the binding that follows has it.
        if (proxy == nullptr) binding_ = found;
        return found;
    }
    return nullptr;
}

// PASSIVE_LEVEL, a rebinding work item: the waiting device is back in D0.
void AudioEngine::EngineRebind(ULONG64 waitId) {
    WithBindingLock([&] {
        UsbAudioDeviceTarget* proxy = TakeWaiting(waitId, nullptr);
        if (proxy == nullptr) return;  // it went, or another work item bound it
        LONG returns = proxy->TimesBackInD0();
        NTSTATUS configured = proxy->Configure();
        (void)EngineBind(proxy, configured, returns);
    });
}

bool AudioEngine::IsAwaited(const void* device) {
    if (listSpinLock_ == nullptr || device == nullptr) return false;
    SpinLockScope spin(listSpinLock_);
    return binding_ == device || WaitsLocked(device);
}

// Caller holds listSpinLock_.
bool AudioEngine::WaitsLocked(const void* device) const {
    for (UsbAudioDeviceTarget* waiting = waiting_; waiting != nullptr; waiting = waiting->nextWaiting) {
        if (waiting == device) return true;
    }
    return false;
}

// PASSIVE_LEVEL, the device's D0 exit. Only the current device streams and is
// described to the clients: another leaving D0 leaves them alone.
NTSTATUS AudioEngine::EngineDeviceLost(UsbAudioDeviceTarget* device) {
    bool current;
    {
        SpinLockScope spin(listSpinLock_);
        current = currentDevice_ == device;
    }
    if (!current) {
        TRACE(kLogInfo | kLogInterface, device->PalId());
        return STATUS_SUCCESS;
    }
    return EngineNotifyClients(kClientEventDeviceLost);
}

// PASSIVE_LEVEL, the device's D0 entry (inside it: the device takes commands
// already). The return is counted for a binding under way; a waiting device
// is bound on a work item. The current device streams again for the clients
// that still run (its D0 exit stopped it, and no client start is coming),
// then they hear that the device changed.
NTSTATUS AudioEngine::EngineDeviceBack(UsbAudioDeviceTarget* device) {
    bool waiting;
    bool current;
    {
        SpinLockScope spin(listSpinLock_);
        device->NoteBackInD0();
        waiting = WaitsLocked(device);
        current = currentDevice_ == device;
    }
    if (waiting) {
        device->QueueRebind();
        return STATUS_SUCCESS;
    }
    if (!current) {
        TRACE(kLogInfo | kLogInterface, device->PalId());
        return STATUS_SUCCESS;
    }
    clientManager_->ResumeStreaming();
    return EngineNotifyClients(kClientEventDeviceChanged);
}

// PASSIVE_LEVEL, the proxy's notification work item.
void AudioEngine::EngineDeviceEvent(ULONG64 palId) {
    // A device that went in the meantime is not found and not touched. The
    // bits are taken before the re-read: one arriving during it queues another run.
    bool lockedBefore = true;
    bool lockedAfter = true;
    ULONG bits = WithListedDevice(palId, [&](UsbAudioDeviceTarget* device) {
        if (device == nullptr) return ULONG{0};
        bool current = device == currentDevice_;
        if (current) lockedBefore = device->ClockLocked();
        ULONG taken = device->TakeNotificationBits();
        if (taken & kNotificationRefreshBits) device->AudioDevice::Refresh(taken);
        if (current) lockedAfter = device->ClockLocked();
        return taken;
    });
    // The current device's clock went or came back. Without it no period
    // comes: its clients hear that the device is lost (streaming stops, ASIO
    // hosts are asked to reset and are refused a start while it is gone), and
    // that it changed when it is back, so that they start again.
    if (lockedBefore && !lockedAfter) {
        TRACE(kLogWarning | kLogInterface, palId, bits);
        (void)EngineNotifyClients(kClientEventDeviceLost);
    } else if (!lockedBefore && lockedAfter) {
        TRACE(kLogInfo | kLogInterface, palId, bits);
        (void)EngineNotifyClients(kClientEventDeviceChanged);
        clientManager_->ResumeStreaming();
    }
    if (bits != 0) (void)palNotifier_->Notify(vexa::pal::kPalNotifyDeviceEvent, palId, bits);
}

// PASSIVE_LEVEL, on the PnP thread, before the USB driver hears of the removal.
void AudioEngine::EngineTargetGone(AUDIODEVICEIOTARGET* context) {
    WithBindingLock([&] {
        // Read only now: an arrival that failed meanwhile deleted its proxy and cleared this.
        UsbAudioDeviceTarget* proxy = context->proxy;
        if (proxy != nullptr) EngineLetGo(proxy);
    });
}

void AudioEngine::EngineRemoveAllDevices() {
    // No arrival comes in while the devices go.
    EngineStopWatching();
    WithBindingLock([this] {
        // The waiting devices first, then the listed ones.
        for (;;) {
            UsbAudioDeviceTarget* next;
            {
                SpinLockScope spin(listSpinLock_);
                next = waiting_;
            }
            if (next == nullptr) {
                WaitLockScope list(deviceListLock_);
                if (deviceCount_ == 0) return;
                next = devices_[0];
            }
            EngineLetGo(next);
        }
    });
}

// Caller holds the binding lock. The USB driver still holds the device: it
// forgets the callbacks first.
void AudioEngine::EngineLetGo(UsbAudioDeviceTarget* proxy) {
    if (TakeWaiting(0, proxy) != nullptr) {
        // Never announced: nothing to tell anyone.
        proxy->Unbind();
        delete proxy;
        return;
    }
    proxy->Unbind();
    (void)EngineRemoveDevice(proxy);
    if (palNotifier_ != nullptr) (void)palNotifier_->Notify(vexa::pal::kPalNotifyDeviceRemoval, 0, 0);
}
