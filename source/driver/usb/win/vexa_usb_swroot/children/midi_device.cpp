// MIDI devices of the child interface: port records with their names, the
// binding of a child's functions, the byte flow in both directions and the
// enables.
#define LOG_FILE_NUMBER 156

#include "children/midi_device.h"

#include "children/child_handles.h"
#include "device/lock_scope.h"
#include "device/usb_audio_device_target.h"
#include "logger.h"
#include "platform/kernel/strsafe.h"

using namespace vexa::log;
using namespace vexa::child;

namespace {

constexpr ULONG kNameScratchTag = 0x6B61726D;
constexpr ULONG kOneByte = 1;
const WCHAR kPlatformName[] = u"QUV VEXA USB Platform";

// Copies at most kMidiNameChars - 1 characters of `value`, always terminates the copy and points
// `text` at `buffer`; Length counts bytes without the terminator, MaximumLength the whole buffer.
void SetText(UNICODE_STRING* text, WCHAR* buffer, const WCHAR* value) {
    ULONG chars = 0;
    while (chars + 1 < kMidiNameChars && value[chars] != 0) {
        buffer[chars] = value[chars];
        ++chars;
    }
    buffer[chars] = 0;
    text->Buffer = buffer;
    // For "abc": chars = 3, so Length = 6 and MaximumLength = 520.
    text->Length = static_cast<USHORT>(chars * sizeof(WCHAR));
    text->MaximumLength = static_cast<USHORT>(kMidiNameChars * sizeof(WCHAR));
}

}  // namespace

// The endpoint carries `this` as its context, and its three functions cast it back to reach
// MidiDeliverInput, MidiPullOutput and Release. The endpoint's release therefore drops one
// reference, the one the object was built with (references_ starts at 1).
MidiDevice::MidiDevice(ULONG kind) noexcept
    : kind_(kind),
      endpoint_{this,
                [](PVOID midi, UCHAR cable, const ULONG* word, ULONG64 time) {
                    return static_cast<MidiDevice*>(midi)->MidiDeliverInput(cable, word, time);
                },
                [](PVOID midi, UCHAR cable, ULONG* word) { return static_cast<MidiDevice*>(midi)->MidiPullOutput(cable, word); },
                [](PVOID midi) { static_cast<MidiDevice*>(midi)->Release(); }, nullptr} {}

MidiDevice::~MidiDevice() {
    // The handle is closed first, so no child call can resolve it while the port records below are
    // freed.
    CloseHandle();
    for (MidiPortRecord*& record : ports_) {
        delete record;
        record = nullptr;
    }
    // callLock_ stays null when its creation failed, so only a lock that was created is deleted.
    if (callLock_ != nullptr) WdfObjectDelete(callLock_);
}

MidiInDevice::~MidiInDevice() { TRACE(kLogInfo | kLogMidi, kMidiKindIn); }
MidiOutDevice::~MidiOutDevice() { TRACE(kLogInfo | kLogMidi, kMidiKindOut); }

void MidiDevice::Reference() { InterlockedIncrement(&references_); }

void MidiDevice::Release() {
    if (InterlockedDecrement(&references_) == 0) delete this;
}

bool MidiDevice::BelongsTo(const UsbAudioDeviceTarget* device) {
    // A device whose initialisation never created the lock never had a device set either.
    if (callLock_ == nullptr) return false;
    WaitLockScope lock(callLock_);
    return device_ != nullptr && device_ == device;
}

// PASSIVE_LEVEL
NTSTATUS MidiDevice::MidiDeviceInit(ULONG portCount, UsbAudioDeviceTarget* device) {
    PAGED_CODE();
    if (device == nullptr) return STATUS_INVALID_PARAMETER;
    if (portCount > kMidiMaxPorts) {
        // The child's records hold sixteen ports; a device reporting more is held to them.
        TRACE(kLogWarning | kLogMidi, portCount);
        // Only the first kMidiMaxPorts ports get records, names and bindings.
        portCount = kMidiMaxPorts;
    }
    NTSTATUS status = WdfWaitLockCreate(WDF_NO_OBJECT_ATTRIBUTES, &callLock_);
    if (!NT_SUCCESS(status)) {
        callLock_ = nullptr;
        return status;
    }
    // A failure here returns with the lock already created; the destructor deletes it.
    handle_ = OpenChildHandle(ChildHandleKind::Midi, this);
    if (handle_ == 0) return STATUS_INSUFFICIENT_RESOURCES;
    WCHAR product[kMidiProductNameChars] = {};
    // A product string that is missing or empty is replaced by the platform name.
    if (!device->GetProductString(product, kMidiProductNameChars) || product[0] == 0) {
        (void)RtlStringCchPrintfW(product, kMidiProductNameChars, u"%s", kPlatformName);
    }
    // Terminates the product name even when the query filled the whole array.
    product[kMidiProductNameChars - 1] = 0;
    bool output = IsOutput();
    for (ULONG i = 0; i < portCount; ++i) {
        // One scratch buffer per port holds each formatted name before SetText copies it into the
        // record.
        PoolBuffer scratch(NonPagedPoolNx, kMidiNameChars * sizeof(WCHAR), kNameScratchTag);
        if (!scratch) return STATUS_INSUFFICIENT_RESOURCES;
        // A record that cannot be had fails the whole device: no port is left without one.
        auto* record = new MidiPortRecord();
        // Ports built before a failure stay counted in portCount_ and are freed by the destructor.
        if (record == nullptr) return STATUS_INSUFFICIENT_RESOURCES;
        RtlZeroMemory(record, sizeof(*record));
        record->owner = this;
        WCHAR* text = scratch.Get<WCHAR>();
        (void)RtlStringCchPrintfW(text, kMidiNameChars, u"D%04x%s%d_%s", device->GetProductId(),
                                  output ? u"MidiOut" : u"MidiIn", static_cast<int>(i + 1), u"QUV");
        // The instance id is "D", four hex digits of the product id, the direction, the 1-based
        // port number and a fixed suffix. For example, product id 0x1A2B, input, i = 0 gives
        // "D1a2bMidiIn1_" followed by the suffix.
        SetText(&record->instanceId, record->instanceIdBuffer, text);
        char portName[kNameBytes] = {};
        bool named = output ? device->GetMidiOutPortName(i, portName, sizeof(portName))
                            : device->GetMidiInPortName(i, portName, sizeof(portName));
        // The device's port name is narrow text; %S widens it after the product name.
        if (named && portName[0] != 0) {
            (void)RtlStringCchPrintfW(text, kMidiNameChars, u"%s %S", product, portName);
        } else {
            TRACE(kLogWarning | kLogMidi, i);
            (void)RtlStringCchPrintfW(text, kMidiNameChars, u"%s MIDI %s %d", product, output ? u"Out" : u"In",
                                      static_cast<int>(i + 1));
        }
        SetText(&record->friendlyName, record->friendlyNameBuffer, text);
        ports_[i] = record;
        // Counting one record at a time keeps portCount_ equal to the number of records built if a
        // later port fails.
        portCount_ = i + 1;
    }
    // device_ is set last, under the lock. Until then BelongsTo is false, MidiGetInfo answers
    // STATUS_NO_SUCH_DEVICE, and kicks and enables do nothing.
    WaitLockScope lock(callLock_);
    device_ = device;
    return STATUS_SUCCESS;
}

// PASSIVE_LEVEL
NTSTATUS MidiDevice::MidiGetInfo(MidiInfo* info) {
    ULONG64 deviceId;
    {
        WaitLockScope lock(callLock_);
        if (device_ == nullptr) return STATUS_NO_SUCH_DEVICE;
        deviceId = device_->GetDeviceId64();
    }
    // The names are handed over as addresses of the record buffers, so they stay valid only while
    // the port records live.
    for (ULONG i = 0; i < portCount_; ++i) {
        info->friendlyName[i] = reinterpret_cast<ULONG64>(ports_[i]->friendlyName.Buffer);
        info->instanceId[i] = reinterpret_cast<ULONG64>(ports_[i]->instanceId.Buffer);
        info->instanceIdBytes[i] = ports_[i]->instanceId.Length;
    }
    info->kind = kind_;
    info->deviceId = deviceId;
    info->portCount = portCount_;
    return STATUS_SUCCESS;
}

// PASSIVE_LEVEL
NTSTATUS MidiDevice::MidiBindPort(MidiOpenPort* record) {
    ULONG port = record->port;
    // The index comes from the child: one without a record touches nothing.
    if (port >= portCount_) {
        TRACE(kLogError | kLogMidi, port, portCount_);
        return STATUS_INVALID_PARAMETER;
    }
    // The reply overwrites the request with the three functions and the handle the child must pass
    // back to them.
    record->kick = reinterpret_cast<ULONG64>(&MidiDevice::MidiKick);
    record->enable = reinterpret_cast<ULONG64>(&MidiDevice::MidiEnable);
    record->closePort = reinterpret_cast<ULONG64>(&MidiDevice::MidiClosePort);
    record->midiDevice = handle_;
    KIRQL irql;
    KeAcquireSpinLock(&portLock_, &irql);
    // The whole request, including the child's input, pull, close and context fields, becomes the
    // port's binding in one copy under portLock_.
    ports_[port]->openRecord = *record;
    KeReleaseSpinLock(&portLock_, irql);
    return STATUS_SUCCESS;
}

// DISPATCH_LEVEL, from the USB function driver's MIDI reader.
NTSTATUS MidiDevice::MidiDeliverInput(UCHAR cable, const ULONG* word, ULONG64 time) {
    // The word carries its byte count; byte i sits in bits 8i to 8i + 7. For example, a count of 3
    // passes the three lowest bytes, lowest first.
    ULONG count = (*word >> kMidiWordCountShift) & kMidiWordCountMask;
    if (cable >= portCount_) {
        TRACE_RT(kLogDetail | kLogMidi, cable, *word);  // no port there: dropped
        return STATUS_SUCCESS;
    }
    KIRQL irql;
    KeAcquireSpinLock(&portLock_, &irql);
    const MidiOpenPort& binding = ports_[cable]->openRecord;
    auto input = reinterpret_cast<MidiInputFn>(binding.input);
    auto context = reinterpret_cast<void*>(binding.context);
    // An unbound port, or one cleared by TakeBinding, drops the message.
    if (input != nullptr) {
        for (ULONG i = 0; i < count; ++i) input(context, static_cast<USHORT>((*word >> (8 * i)) & 0xFF), time);
    }
    KeReleaseSpinLock(&portLock_, irql);
    return STATUS_SUCCESS;
}

// DISPATCH_LEVEL or PASSIVE_LEVEL, from the USB function driver's MIDI writer.
NTSTATUS MidiDevice::MidiPullOutput(UCHAR cable, ULONG* word) {
    ULONG byte = 0;
    bool delivered = false;
    // A cable with no port record leaves `delivered` false and is answered as having no data.
    if (cable < portCount_) {
        KIRQL irql;
        KeAcquireSpinLock(&portLock_, &irql);
        const MidiOpenPort& binding = ports_[cable]->openRecord;
        auto pull = reinterpret_cast<MidiPullFn>(binding.pull);
        if (pull != nullptr) delivered = pull(reinterpret_cast<void*>(binding.context), &byte) != 0;
        KeReleaseSpinLock(&portLock_, irql);
    }
    // An empty answer carries only the cable with a count of zero.
    const ULONG header = static_cast<ULONG>(cable) << kMidiWordCableShift;
    if (delivered) {
        *word = header | kOneByte << kMidiWordCountShift | (byte & 0xFF);
        return STATUS_SUCCESS;
    }
    *word = header;
    return kNoMidiData;
}

MidiOpenPort MidiDevice::TakeBinding(ULONG port) {
    KIRQL irql;
    KeAcquireSpinLock(&portLock_, &irql);
    MidiOpenPort binding = ports_[port]->openRecord;
    MidiOpenPort& record = ports_[port]->openRecord;
    // Only the child's fields are cleared; the reply fields stay. Because a delivery or pull holds
    // portLock_ while it calls the child, none is left running on this binding once this returns.
    record.pull = record.input = record.close = record.context = 0;
    KeReleaseSpinLock(&portLock_, irql);
    return binding;
}

// PASSIVE_LEVEL
void MidiDevice::MidiCloseAllPorts() {
    if (callLock_ == nullptr) return;
    MidiOpenPort taken[kMidiMaxPorts] = {};
    {
        WaitLockScope lock(callLock_);
        for (ULONG port = 0; port < portCount_; ++port) {
            // The bindings are taken and the enables dropped under callLock_, while the close
            // functions are saved for later.
            taken[port] = TakeBinding(port);
            if (ports_[port]->enabled && !NT_SUCCESS(SetEnabled(port, false))) TRACE(kLogWarning | kLogMidi, port);
        }
    }
    // Told outside the lock: a child may close its port from its close function.
    for (ULONG port = 0; port < portCount_; ++port) {
        auto close = reinterpret_cast<MidiCloseFn>(taken[port].close);
        // A binding without a context is dropped without a call to the child.
        if (close != nullptr && taken[port].context != 0) close(reinterpret_cast<void*>(taken[port].context));
    }
}

// PASSIVE_LEVEL
void MidiDevice::UnbindAll() {
    if (callLock_ == nullptr) return;
    WaitLockScope lock(callLock_);
    for (ULONG port = 0; port < portCount_; ++port) {
        (void)TakeBinding(port);
        // Same as MidiCloseAllPorts, except that no close function is called.
        if (ports_[port]->enabled && !NT_SUCCESS(SetEnabled(port, false))) TRACE(kLogWarning | kLogMidi, port);
    }
}

void MidiDevice::CloseHandle() {
    (void)CloseChildHandle(handle_);
    // Zero marks the handle closed, so a second call (as from the destructor) passes zero.
    handle_ = 0;
}

// PASSIVE_LEVEL
void MidiDevice::Detach() {
    if (callLock_ == nullptr) return;
    WaitLockScope lock(callLock_);
    device_ = nullptr;
}

NTSTATUS MidiDevice::SetEnabled(ULONG port, bool enable) {
    MidiPortRecord* record = ports_[port];
    // An unchanged state returns before the device is told, which keeps the device's count of
    // enabled ports balanced.
    if (record->enabled == enable) return STATUS_SUCCESS;
    // Other MIDI objects of the device (other children's) may hold ports of the direction enabled.
    if (device_ != nullptr) {
        if (NTSTATUS status = device_->CountMidiPort(IsOutput(), port, enable); !NT_SUCCESS(status)) return status;
    }
    // A detached device only records the new state.
    record->enabled = enable;
    return STATUS_SUCCESS;
}

// PASSIVE_LEVEL, called by the child with its handle; one that names no open
// MIDI object (closed, of a device that went, or none at all) is refused unread.
NTSTATUS MidiDevice::MidiKick(PVOID handle, ULONG port) {
    PAGED_CODE();
    // The pin keeps the object alive for this call, even if its last reference is released
    // meanwhile.
    PinnedHandle<MidiDevice> midi(HandleValue(handle), ChildHandleKind::Midi);
    if (!midi) return STATUS_INVALID_PARAMETER;
    if (midi->callLock_ == nullptr) return STATUS_SUCCESS;
    WaitLockScope lock(midi->callLock_);
    // A detached device accepts the kick without acting on it.
    if (midi->device_ == nullptr) return STATUS_SUCCESS;
    // The USB driver keeps the low four bits: a larger number would kick another port.
    if (port >= kMidiMaxPorts) return STATUS_INVALID_PARAMETER;
    // The device command reads the port number from this local copy.
    ULONG value = port;
    ULONG result = midi->device_->Command(kDcpCategoryUsbDevice, kUsbCmdMidiOutKick, &value, sizeof(value), nullptr,
                                          nullptr);
    if (result != kUsbResultOk) {
        TRACE(kLogError | kLogMidi, result, port);
        return STATUS_UNSUCCESSFUL;
    }
    return STATUS_SUCCESS;
}

// PASSIVE_LEVEL, called by the child with its handle (refused as for a kick).
NTSTATUS MidiDevice::MidiEnable(PVOID, PVOID handle, ULONG port, UCHAR enable) {
    PAGED_CODE();
    PinnedHandle<MidiDevice> midi(HandleValue(handle), ChildHandleKind::Midi);
    if (!midi) return STATUS_INVALID_PARAMETER;
    if (midi->callLock_ == nullptr) return STATUS_SUCCESS;
    WaitLockScope lock(midi->callLock_);
    if (midi->device_ == nullptr) return STATUS_SUCCESS;
    if (port >= kMidiMaxPorts) return STATUS_INVALID_PARAMETER;
    // A port within the sixteen but beyond this device's ports is accepted without acting on it.
    if (port >= midi->portCount_) return STATUS_SUCCESS;
    return midi->SetEnabled(port, enable != 0);
}

// PASSIVE_LEVEL, called by the child with its handle (refused as for a kick):
// nothing more is delivered to or pulled from it on this port.
NTSTATUS MidiDevice::MidiClosePort(PVOID handle, ULONG port) {
    PAGED_CODE();
    PinnedHandle<MidiDevice> midi(HandleValue(handle), ChildHandleKind::Midi);
    if (!midi) return STATUS_INVALID_PARAMETER;
    // A port without a record is accepted without acting on it.
    if (midi->callLock_ == nullptr || port >= midi->portCount_) return STATUS_SUCCESS;
    WaitLockScope lock(midi->callLock_);
    (void)midi->TakeBinding(port);
    // Taking the binding first means that, once enables are dropped, no delivery or pull reaches
    // the child on this port.
    if (midi->ports_[port]->enabled && !NT_SUCCESS(midi->SetEnabled(port, false))) TRACE(kLogWarning | kLogMidi, port);
    return STATUS_SUCCESS;
}
