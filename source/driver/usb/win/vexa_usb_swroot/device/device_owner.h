// What a device proxy reports to the engine that owns it, and what it asks of
// it: the owner fills a DeviceOwner record (its functions and itself as their
// context) and hands it down with the period callback when it binds a proxy,
// so that the device wing includes nothing above it.
#pragma once

#include "platform/kmdf/wdf.h"
#include "source/driver/usb/win/vexa_usb_device/public/audio_device_interface.h"

struct AUDIODEVICEIOTARGET;
class UsbAudioDeviceTarget;

struct DeviceOwner {
    PVOID context;
    WDFDRIVER driver;  // for the event log
    // Any IRQL.
    bool (*streaming)(PVOID context);
    ULONG (*listedDevices)(PVOID context);
    bool (*lists)(PVOID context, const void* device);
    // Bound but not listed: being bound, or waiting for its return to D0 to be bound.
    bool (*awaits)(PVOID context, const void* device);
    // The device left D0 (PASSIVE_LEVEL): when it is the current one, its
    // clients hear that it is lost.
    NTSTATUS (*lost)(PVOID context, UsbAudioDeviceTarget* device);
    // The device is back in D0 (PASSIVE_LEVEL): one waiting for it is bound;
    // the current one streams again for the clients still running, and they
    // hear that it changed.
    NTSTATUS (*back)(PVOID context, UsbAudioDeviceTarget* device);
    // A notification's work item (PASSIVE_LEVEL): the listed device with this
    // PAL identity takes the bits waiting on it, re-reads what they name and
    // the PAL clients are told; a device that went in the meantime is not touched.
    void (*notified)(PVOID context, ULONG64 palId);
    // A rebinding work item (PASSIVE_LEVEL): the device with this identity
    // that waited for its return to D0 is bound; one that went is not touched.
    void (*rebind)(PVOID context, ULONG64 waitId);
    // The proxy's target was removed (PASSIVE_LEVEL, PnP thread): the proxy
    // named by the target's context, read under the binding lock, is unbound and dropped.
    void (*removed)(PVOID context, AUDIODEVICEIOTARGET* target);

    WDFDRIVER OwnerDriver() const { return driver; }
    bool OwnerStreaming() const { return streaming(context); }
    ULONG ListedDeviceCount() const { return listedDevices(context); }
    bool ListsDevice(const void* device) const { return lists(context, device); }
    bool AwaitsDevice(const void* device) const { return awaits(context, device); }
    [[nodiscard]] NTSTATUS DeviceLost(UsbAudioDeviceTarget* device) const { return lost(context, device); }
    [[nodiscard]] NTSTATUS DeviceBack(UsbAudioDeviceTarget* device) const { return back(context, device); }
    void DeviceNotified(ULONG64 palId) const { notified(context, palId); }
    void DeviceRebound(ULONG64 waitId) const { rebind(context, waitId); }
    void TargetRemoved(AUDIODEVICEIOTARGET* target) const { removed(context, target); }
};

// What binds a proxy to its owner. The period callback goes straight to the
// USB function driver, one indirect call per period as the owner chose it.
struct DeviceOwnerLink {
    const DeviceOwner* owner;
    // The owner of a root device as it is now, null once its objects went: a
    // notification's work item may run after that.
    const DeviceOwner* (*ownerOf)(WDFDEVICE rootDevice);
    PFN_AUDIODEVICE_REALTIME realtimeCallback;
    PVOID realtimeContext;
};
