// The host controller: its device objects, the continuous readers, and the
// schedule: transfers sent for a frame run in it (host_isochronous.cpp
// carries their packets) and complete after it at DISPATCH_LEVEL, in the
// order they were sent, unless cancelled first. The wire's fault knobs are in
// host_faults.cpp.
#include "host_controller.h"

#include <algorithm>
#include <array>

#include "fx_usb.h"
#include "platform/kmdf/fx_target_request.h"
#include "usb_urb.h"
#include "platform/kernel/fault.h"
#include "platform/kernel/ntddk.h"
#include "platform/machine/machine.h"
#include "platform/kernel/object_namespace.h"

namespace platform::usb {
namespace {
// Transfers passed over at the list's front before it is compacted.
constexpr size_t kCompactAfter = 64;
constexpr size_t kCacheLine = 64;
constexpr ULONG kRootHubTag = 0x62755248;  // "HRub"
const char16_t kRootHubIds[] = u"USB\\ROOT_HUB20&VID8086&PID8C31&REV0005\0USB\\ROOT_HUB20\0";
}  // namespace

HostController::HostController(Machine& machine) : machine_(machine) {
    for (DEVICE_OBJECT* d : {&controller_, &rootHub_}) {
        d->Type = IO_TYPE_DEVICE;
        d->Size = sizeof(DEVICE_OBJECT);
        d->DeviceType = FILE_DEVICE_BUS_EXTENDER;
        d->Handler = this;
    }
    machine_.names().add_device(kControllerDeviceName, &controller_);
    // A real-time clock may run the first frame before this returns: the frame reads listener_ under lock_.
    std::lock_guard lock(lock_);
    listener_ = machine_.clock().add_frame_listener([this](uint64_t frame) { on_frame(frame); });
}

HostController::~HostController() {
    machine_.clock().remove_frame_listener(listener_);
    machine_.names().remove_device(kControllerDeviceName);
}

HostController& HostController::get() { return Machine::current().attachment<HostController>(); }

void HostController::add_reader(FxUsbPipe* pipe) {
    std::lock_guard lock(lock_);
    readers_.push_back(pipe);
    ++readersVersion_;
    if (!pipe->port().model().announces_in()) polledReaders_.push_back(pipe);
    wake_locked();
}

void HostController::announce() {
    std::lock_guard lock(lock_);
    // Before the wake: the frame the wake lets run sees it.
    announced_.store(true, std::memory_order_release);
    wake_locked();
}

void HostController::wake_locked() {
    // Under lock_, which orders these for the frame's check under it; a plain store, not an exchange.
    woken_.store(true, std::memory_order_release);
    if (idle_.load(std::memory_order_relaxed)) {
        idle_.store(false, std::memory_order_relaxed);
        machine_.clock().set_listener_idle(listener_, false);
    }
}

void HostController::compact_locked() {
    transfers_.erase(transfers_.begin(), transfers_.begin() + static_cast<std::ptrdiff_t>(transfersHead_));
    transfersHead_ = 0;
    if (transfers_.empty()) transfersInFrameOrder_ = true;
}

void HostController::remove_reader(FxUsbPipe* pipe) {
    std::lock_guard lock(lock_);
    std::erase(readers_, pipe);
    ++readersVersion_;
    std::erase(polledReaders_, pipe);
}

void HostController::on_frame(uint64_t frameBegins) {
    std::lock_guard completion(completionLock_);
    // The frame's lists reuse the storage of the last frame's (taken, not
    // shared, so a frame that ran inside another would only allocate anew).
    std::vector<FxUsbPipe*> readers;
    std::vector<Transfer> due;
    std::vector<Transfer> late;
    std::vector<Transfer> released;  // held completions whose hold ends now
    // The readers' copy is kept while they stay as they were: a frame copies them only after a change.
    uint64_t readersVersion = frameReadersVersion_;
    frameReadersVersion_ = UINT64_MAX;
    readers.swap(frameReaders_);
    due.swap(frameDue_);
    late.swap(frameLate_);
    released.swap(frameReleased_);
    // Taken before the readers ask: an announcement from now on is heard at the next frame.
    bool announced = announced_.exchange(false, std::memory_order_acq_rel);
    bool ask = false;
    bool hold = false;
    {
        std::lock_guard lock(lock_);
        if (readersVersion != readersVersion_) {
            readers.assign(readers_.begin(), readers_.end());
            readersVersion = readersVersion_;
            readersSettled_ = false;
        }
        // Readers that found nothing, of devices that announce their data, wait
        // for an announcement; an armed fault or an observer sees every ask.
        ask = !readers.empty() && (announced || !readersSettled_ || !polledReaders_.empty() || !fault::quiet());
        if (ask) {
            for (FxUsbPipe* pipe : readers) pipe->add_reference();
        }
        late.swap(late_);
        // Everything scheduled for the frame that just ended runs now; the rest keeps its order.
        // Sent in frame order (the usual), those due are a run from the first: the
        // run is passed over, not moved out, and the list compacted now and then.
        auto isDue = [frameBegins](const Transfer& t) { return t.frame < frameBegins; };
        auto it = transfers_.begin() + static_cast<std::ptrdiff_t>(transfersHead_);
        for (; it != transfers_.end() && isDue(*it); ++it) due.push_back(*it);
        transfersHead_ = static_cast<size_t>(it - transfers_.begin());
        if (!transfersInFrameOrder_) {
            it = std::find_if(it, transfers_.end(), isDue);
            auto kept = it;
            for (; it != transfers_.end(); ++it) {
                if (isDue(*it)) {
                    due.push_back(*it);
                } else {
                    *kept++ = *it;
                }
            }
            transfers_.erase(kept, transfers_.end());
            transfersInFrameOrder_ = std::is_sorted(transfers_.begin() + static_cast<std::ptrdiff_t>(transfersHead_),
                                                    transfers_.end(),
                                                    [](const Transfer& a, const Transfer& b) { return a.frame < b.frame; });
        }
        if (transfersHead_ == transfers_.size() || transfersHead_ >= kCompactAfter) compact_locked();
        if (lostUntil_ > lostFrom_) {
            lose_locked(due);
            // The lost frames' transfers have all been due by now: the window closes.
            if (lostUntil_ <= frameBegins) lostFrom_ = lostUntil_ = 0;
        }
        hold = holding_locked(frameBegins - 1);
        if (!hold) released.swap(held_);
    }
    // The URBs were formatted frames ago: their packet descriptors come in while the readers run.
    constexpr size_t kFrameUrbBytes = GET_ISO_URB_SIZE(kMicroframes);  // a URB up to a frame's packets
    for (const Transfer& transfer : due) {
        if (transfer.urb == nullptr) continue;
        const auto* bytes = reinterpret_cast<const char*>(transfer.urb);
        for (size_t line = 0; line < kFrameUrbBytes; line += kCacheLine) __builtin_prefetch(bytes + line);
    }
    bool read = false;
    if (ask) {
        bool settled = true;
        for (FxUsbPipe* pipe : readers) {
            FxUsbPipe::ReaderFrame result = pipe->run_reader();
            read = read || result == FxUsbPipe::ReaderFrame::Read;
            settled = settled && result == FxUsbPipe::ReaderFrame::Empty;
            pipe->release();
        }
        readersSettled_ = settled;
    }
    run_isochronous(due, frameBegins - 1);
    if (hold) {
        // Their data went in their frames; their completions wait for the hold's end.
        std::lock_guard lock(lock_);
        for (auto* list : {&late, &due}) {
            for (Transfer& transfer : *list) {
                transfer.late = false;
                held_.push_back(transfer);
            }
        }
    } else {
        for (Transfer& transfer : released) complete(transfer);
        for (Transfer& transfer : due) {
            if (transfer.late) {
                // Its data went in its frame; its completion comes after the next frame's.
                transfer.late = false;
                std::lock_guard lock(lock_);
                late_.push_back(transfer);
            } else {
                complete(transfer);
            }
        }
        for (Transfer& transfer : late) complete(transfer);
    }
    due.clear();
    late.clear();
    released.clear();
    frameReaders_.swap(readers);
    frameReadersVersion_ = readersVersion;
    frameDue_.swap(due);
    frameLate_.swap(late);
    frameReleased_.swap(released);

    // A streaming frame sends (a wake): a bus that was not idle then stays so, with no lock taken.
    bool busy = read || woken_.exchange(false, std::memory_order_acq_rel);
    if (busy && !idle_.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(lock_);
    bool idle = !busy && !woken_.exchange(false, std::memory_order_acq_rel) && polledReaders_.empty() &&
                transfers_.empty() && late_.empty() && held_.empty();
    if (idle != idle_.load(std::memory_order_relaxed)) {
        idle_.store(idle, std::memory_order_relaxed);
        machine_.clock().set_listener_idle(listener_, idle);
    }
}

void HostController::complete(Transfer& t) {
    NTSTATUS status = STATUS_SUCCESS;
    LONG usbd = USBD_STATUS_SUCCESS;
    ULONG_PTR information = 0;
    if (!t.pipe->port().connected()) {
        status = STATUS_NO_SUCH_DEVICE;
        usbd = USBD_STATUS_DEVICE_GONE;
    } else if (t.badStartFrame) {
        status = STATUS_UNSUCCESSFUL;
        usbd = USBD_STATUS_BAD_START_FRAME;
    } else if (t.failWith != 0) {
        status = STATUS_UNSUCCESSFUL;
        usbd = t.failWith;
    }
    const kmdf::RequestFormat& format = t.request->format();
    if (t.isochronous) {
        URB_ISOCH_TRANSFER& urb = *t.urb;
        urb.Hdr.Status = usbd;
        if (usbd != USBD_STATUS_SUCCESS) {
            // A frame lost on the wire: each packet went out and was not received.
            LONG packetStatus = t.lost && usbd == t.failWith ? USBD_STATUS_XACT_ERROR : usbd;
            for (ULONG k = 0; k < urb.NumberOfPackets; ++k) urb.IsoPacket[k].Status = packetStatus;
            urb.ErrorCount = urb.NumberOfPackets;
        } else {
            // Packets the wire damaged count as errors of a transfer that succeeded.
            ULONG errors = 0;
            for (ULONG k = 0; k < std::min<ULONG>(urb.NumberOfPackets, kMicroframes); ++k) {
                errors += urb.IsoPacket[k].Status < 0 ? 1 : 0;
            }
            urb.ErrorCount = errors;
        }
        information = NT_SUCCESS(status) ? urb.TransferBufferLength : 0;
    } else if (NT_SUCCESS(status)) {
        size_t bytes = 0;
        auto* base = static_cast<uint8_t*>(WdfMemoryGetBuffer(format.memory, &bytes));
        status = t.pipe->port().model().write_out(t.pipe->endpoint().bEndpointAddress, base + format.offset,
                                                  static_cast<ULONG>(format.length));
        if (!NT_SUCCESS(status)) usbd = USBD_STATUS_STALL_PID;
        information = NT_SUCCESS(status) ? format.length : 0;
    }
    t.pipe->finish(t.request, status, information, usbd);
    t.pipe->release();
}

NTSTATUS HostController::submit(FxUsbPipe* pipe, kmdf::FxTargetRequest* request) {
    const kmdf::RequestFormat& format = request->format();
    // The frame read under lock_, as the frames take their due transfers
    // under it: a transfer sent after a frame has run is never for a frame
    // before it (so a lost-frame window that frame closed stays closed).
    std::lock_guard lock(lock_);
    uint64_t current = machine_.clock().frame();
    UCHAR endpoint = pipe->endpoint().bEndpointAddress;
    Transfer t{pipe, request, nullptr, current, 0, false, false, false, false};
    if (format.kind == kmdf::RequestFormat::Kind::Urb) {
        auto* urb = static_cast<URB*>(format.urb);
        auto& iso = urb->UrbIsochronousTransfer;
        if (urb == nullptr || urb->UrbHeader.Function != URB_FUNCTION_ISOCH_TRANSFER || iso.PipeHandle != pipe ||
            iso.NumberOfPackets == 0 || iso.NumberOfPackets > USBD_ISO_PACKETS_MAX ||
            pipe->information().PipeType != WdfUsbPipeTypeIsochronous) {
            return STATUS_INVALID_PARAMETER;
        }
        t.isochronous = true;
        t.urb = &iso;
        if (iso.TransferFlags & USBD_START_ISO_TRANSFER_ASAP) {
            t.frame = current + 1;
        } else {
            // The 32-bit start frame names the bus frame with those low bits
            // nearest the counter, across its wrap. A frame that has already
            // passed cannot carry it: it fails after the current frame.
            uint64_t bus = current + frameOffset_.load(std::memory_order_relaxed);
            auto ahead = static_cast<int32_t>(iso.StartFrame - static_cast<ULONG>(bus));
            if (ahead < 0) {
                t.badStartFrame = true;
                t.frame = current;
            } else {
                t.frame = current + static_cast<uint64_t>(ahead);
            }
        }
    } else if (format.kind == kmdf::RequestFormat::Kind::Write) {
        if (pipe->is_in() || pipe->information().PipeType == WdfUsbPipeTypeIsochronous) return STATUS_INVALID_PARAMETER;
    } else {
        return STATUS_INVALID_DEVICE_REQUEST;
    }
    // The fault knobs are nearly always unarmed: an empty map is not searched.
    if (!failNext_.empty() || !delayNext_.empty()) arm_locked(t, endpoint);
    pipe->add_reference();
    if (transfers_.size() > transfersHead_ && t.frame < transfers_.back().frame) transfersInFrameOrder_ = false;
    transfers_.push_back(t);
    wake_locked();
    return STATUS_SUCCESS;
}

void HostController::cancel_pipe(FxUsbPipe* pipe) {
    std::lock_guard completion(completionLock_);
    std::vector<Transfer> cancelled;
    {
        std::lock_guard lock(lock_);
        compact_locked();
        for (auto* list : {&transfers_, &late_, &held_}) {
            for (auto it = list->begin(); it != list->end();) {
                if (it->pipe == pipe) {
                    cancelled.push_back(*it);
                    it = list->erase(it);
                } else {
                    ++it;
                }
            }
        }
    }
    DispatchLevelScope dispatch;
    for (Transfer& t : cancelled) {
        if (t.isochronous) static_cast<URB*>(t.request->format().urb)->UrbHeader.Status = USBD_STATUS_CANCELED;
        t.pipe->finish(t.request, STATUS_CANCELLED, 0, USBD_STATUS_CANCELED);
        t.pipe->release();
    }
}

bool HostController::cancel_request(kmdf::FxTargetRequest* request) {
    std::lock_guard completion(completionLock_);
    Transfer found{};
    bool have = false;
    {
        std::lock_guard lock(lock_);
        compact_locked();
        for (auto* list : {&transfers_, &late_, &held_}) {
            for (auto it = list->begin(); it != list->end() && !have; ++it) {
                if (it->request == request) {
                    found = *it;
                    list->erase(it);
                    have = true;
                    break;
                }
            }
        }
    }
    if (!have) return false;
    DispatchLevelScope dispatch;
    found.pipe->finish(found.request, STATUS_CANCELLED, 0, USBD_STATUS_CANCELED);
    found.pipe->release();
    return true;
}

size_t HostController::scheduled(FxUsbPipe* pipe) {
    std::lock_guard lock(lock_);
    compact_locked();
    size_t count = 0;
    for (auto* list : {&transfers_, &late_, &held_}) {
        for (auto& t : *list) count += t.pipe == pipe ? 1 : 0;
    }
    return count;
}

uint64_t HostController::bus_frame() const {
    return machine_.clock().frame() + frameOffset_.load(std::memory_order_relaxed);
}

void HostController::set_frame_number(uint64_t frame) {
    frameOffset_.store(frame - machine_.clock().frame(), std::memory_order_relaxed);
}

NTSTATUS HostController::dispatch_irp(DEVICE_OBJECT* device, IRP* irp) {
    NTSTATUS status = STATUS_SUCCESS;
    switch (irp->Stack.MajorFunction) {
        case IRP_MJ_CREATE:
        case IRP_MJ_CLEANUP:
        case IRP_MJ_CLOSE:
            break;
        case IRP_MJ_PNP:
            if (device == &controller_ && irp->Stack.MinorFunction == IRP_MN_QUERY_DEVICE_RELATIONS &&
                irp->Stack.Parameters.QueryDeviceRelations.Type == BusRelations) {
                // The caller owns the list (ExFreePool) and the reference on each object in it.
                auto* relations = static_cast<DEVICE_RELATIONS*>(
                    ExAllocatePoolWithTag(PagedPool, sizeof(DEVICE_RELATIONS), kRootHubTag));
                if (relations == nullptr) {
                    status = STATUS_INSUFFICIENT_RESOURCES;
                    break;
                }
                relations->Count = 1;
                relations->Objects[0] = &rootHub_;
                ObReferenceObject(&rootHub_);
                irp->IoStatus.Information = reinterpret_cast<ULONG_PTR>(relations);
            } else {
                status = irp->IoStatus.Status;
            }
            break;
        default:
            status = STATUS_INVALID_DEVICE_REQUEST;
            break;
    }
    irp->IoStatus.Status = status;
    IoCompleteRequest(irp, IO_NO_INCREMENT);
    return status;
}

std::u16string HostController::device_property(DEVICE_OBJECT* device, DEVICE_REGISTRY_PROPERTY property) {
    if (device != &rootHub_ || property != DevicePropertyHardwareID) return {};
    return std::u16string(kRootHubIds, std::size(kRootHubIds));
}

}  // namespace platform::usb
