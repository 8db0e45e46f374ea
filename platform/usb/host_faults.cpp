// The host controller's fault knobs, the wire's faults as a flaky cable has
// them and a transfer failed or held on request: set from a test's thread,
// applied as the frames run (see host_controller.h for what each does).
#include "host_controller.h"
#include "platform/machine/machine.h"
#include "usb_urb.h"

namespace platform::usb {

namespace {
// What the wire leaves of a packet's bytes it garbled: every bit of it flipped in a pattern.
constexpr uint8_t kGarble = 0xA5;

void Garble(uint8_t* data, ULONG bytes) {
    for (ULONG i = 0; i < bytes; ++i) data[i] ^= kGarble;
}
}  // namespace

void HostController::fail_next_transfer(UCHAR endpoint, LONG usbdStatus) {
    std::lock_guard lock(lock_);
    failNext_[endpoint] = usbdStatus;
}

void HostController::delay_next_transfer(UCHAR endpoint) {
    std::lock_guard lock(lock_);
    delayNext_[endpoint] = true;
}

void HostController::lose_frames(unsigned frames) {
    std::lock_guard lock(lock_);
    lostFrom_ = machine_.clock().frame();
    lostUntil_ = lostFrom_ + frames;
}

void HostController::damage_packets(UCHAR endpoint, unsigned skip, unsigned count, LONG usbdStatus) {
    std::lock_guard completion(completionLock_);
    if (count == 0) {
        damage_.erase(endpoint);
    } else {
        damage_[endpoint] = Damage{skip, count, usbdStatus};
    }
}

void HostController::hold_completions(unsigned ms, unsigned everyMs) {
    std::lock_guard lock(lock_);
    holdFrom_ = machine_.clock().frame();
    holdMs_ = ms;
    // A hold that came again before it ended would never end.
    holdEvery_ = everyMs > ms ? everyMs : 0;
}

void HostController::arm_locked(Transfer& t, UCHAR endpoint) {
    if (auto it = failNext_.find(endpoint); it != failNext_.end()) {
        t.failWith = it->second;
        failNext_.erase(it);
    }
    if (auto it = delayNext_.find(endpoint); it != delayNext_.end()) {
        t.late = true;
        delayNext_.erase(it);
    }
}

void HostController::lose_locked(std::vector<Transfer>& due) {
    for (Transfer& t : due) {
        if (!t.isochronous || t.badStartFrame || t.frame < lostFrom_ || t.frame >= lostUntil_) continue;
        t.lost = true;
        t.failWith = USBD_STATUS_ISOCH_REQUEST_FAILED;
    }
}

void HostController::lose_in(const Source& source, const UsbDeviceModel::IsoPacket* batch) {
    for (unsigned microframe = 0; microframe < source.count; ++microframe) {
        const UsbDeviceModel::IsoPacket& packet = batch[source.place_of(microframe)];
        Garble(packet.data, packet.bytes);
        source.packets[microframe].Length = 0;
    }
}

void HostController::damage_locked(const Source& source) {
    auto it = damage_.find(source.endpoint);
    if (it == damage_.end()) return;
    Damage& damage = it->second;
    for (unsigned microframe = 0; microframe < source.count && damage.count != 0; ++microframe) {
        if (damage.skip != 0) {
            --damage.skip;
            continue;
        }
        --damage.count;
        USBD_ISO_PACKET_DESCRIPTOR& packet = source.packets[microframe];
        packet.Status = damage.status;
        Garble(source.buffer + packet.Offset, packet.Length);
    }
    if (damage.count == 0) damage_.erase(it);
}

bool HostController::holding_locked(uint64_t frame) const {
    if (holdMs_ == 0 || frame < holdFrom_) return false;
    uint64_t into = frame - holdFrom_;
    return holdEvery_ == 0 ? into < holdMs_ : into % holdEvery_ < holdMs_;
}

}  // namespace platform::usb
