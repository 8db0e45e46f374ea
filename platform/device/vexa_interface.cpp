// The simulated VEXA interface's device side: its descriptors and the
// selections of its settings, the vendor channel with the firmware's command
// table behind it, the interrupt words that announce replies and device
// events (a change of the external clock among them), and MIDI. Its audio
// streams are in vexa_stream_frame.cpp (a bus frame's packets) and
// vexa_stream_clock.cpp (the interface's own time).
#include "vexa_interface.h"

#include <algorithm>
#include <cstring>

#include "descriptor_builder.h"
#include "platform/machine/machine.h"

namespace platform::device {

namespace {

// Vendor request codes carried in bRequest: capabilities, resync, sending a command, and reading a
// reply.
constexpr uint8_t kRequestCapabilities = 0;
constexpr uint8_t kRequestResync = 1;
constexpr uint8_t kRequestCommand = 2;
constexpr uint8_t kRequestReply = 3;
constexpr size_t kHeaderBytes = 16;
constexpr uint32_t kReplyReadyBit = 0x1;
// Bits an event may never set, kReplyReadyBit among them, so that an event cannot pass for a
// reply.
constexpr uint32_t kReservedNotifyBits = 0x3;
constexpr size_t kInterruptBytes = 8;
constexpr size_t kMidiEventBytes = 4;

// The 16-byte header that starts every command and every reply on the vendor channel; it is copied
// as raw bytes in host layout.
struct Header {
    uint32_t commandWord;
    uint16_t length;
    uint16_t sequence;
    uint32_t status;
    uint32_t reserved;
};
static_assert(sizeof(Header) == kHeaderBytes);

// The command word holds the category in bits 12 to 23 and the command in bits 0 to 11: 0x006004
// gives category 6, command 4.
uint16_t CategoryOf(uint32_t word) { return static_cast<uint16_t>((word >> 12) & 0xFFF); }
uint16_t CommandOf(uint32_t word) { return static_cast<uint16_t>(word & 0xFFF); }

// Bytes past the word's four stay zero; a count below four keeps only the first bytes of the word
// as it lies in memory.
std::vector<uint8_t> Word(uint32_t word, size_t bytes) {
    std::vector<uint8_t> transfer(bytes, 0);
    // A zero-byte transfer has no buffer to copy into.
    if (bytes != 0) std::memcpy(transfer.data(), &word, std::min(bytes, sizeof(word)));
    return transfer;
}

}  // namespace

VexaInterface::VexaInterface(VexaModel model, VexaVariant variant, uint32_t serial)
    : SimulatedUsbDevice(make_device_descriptor(kVexaVendorId, data_sheet(model).productId, 0x0100, kManufacturerString,
                                                kProductString, kSerialString),
                         build_configuration(variant_data_sheet(model, variant), variant),
                         build_strings(data_sheet(model), serial)),
      sheet_(variant_data_sheet(model, variant)),
      firmware_(sheet_, serial),
      clock_(sheet_.rates, variant.clockSelector),
      playbackChannels_(std::max({sheet_.bands[0].outputChannels, sheet_.bands[1].outputChannels,
                                  sheet_.bands[2].outputChannels})),
      captureChannels_(std::max({sheet_.bands[0].inputChannels, sheet_.bands[1].inputChannels,
                                 sheet_.bands[2].inputChannels})),
      firstOutCables_(variant.twoMidiOutPorts ? 2 : variant.midiOutCables) {
    restart_loop_locked();
}

NTSTATUS VexaInterface::set_interface(UCHAR interfaceNumber, UCHAR alternateSetting) {
    NTSTATUS status = SimulatedUsbDevice::set_interface(interfaceNumber, alternateSetting);
    // The loop is restarted only when the base class accepted a new setting on one of the two
    // audio interfaces.
    if (NT_SUCCESS(status) && (interfaceNumber == kPlaybackInterface || interfaceNumber == kCaptureInterface)) {
        std::lock_guard lock(lock_);
        restart_loop_locked();
    }
    return status;
}

void VexaInterface::set_capabilities(const VendorCapabilities& capabilities) {
    std::lock_guard lock(lock_);
    capabilities_ = capabilities;
}

void VexaInterface::set_faults(const VendorFaults& faults) {
    std::lock_guard lock(lock_);
    faults_ = faults;
}

std::vector<ReceivedCommand> VexaInterface::received() const {
    std::lock_guard lock(lock_);
    return received_;
}

void VexaInterface::raise_event(uint32_t bits, bool withNextReply) {
    std::lock_guard lock(lock_);
    // Bits sent with the next reply are ORed into its reply-ready word; the reserved bits are
    // masked out, so bits 0x9 arrive as 0x8.
    if (withNextReply) {
        pendingEventBits_ |= bits & ~kReservedNotifyBits;
    } else {
        queue_event_locked(bits);
    }
}

// The word is queued as given, at any length, with no masking of its bits.
void VexaInterface::send_odd_interrupt(uint32_t word, size_t bytes) {
    std::lock_guard lock(lock_);
    queue_interrupt_locked(word, bytes);
}

void VexaInterface::set_external_clock(bool present) {
    // The status first: the host reads it again when it hears of the change.
    firmware_.set_clock_status(present ? kClockStatusLocked : 0);
    std::lock_guard lock(lock_);
    // A call that does not change the clock's presence returns here, so a repeated call queues no
    // second event.
    if (clockLost_ != present) return;
    clockLost_ = !present;
    if (present) restart_loop_locked();
    queue_event_locked(kNotifyClockStatus);
}

bool VexaInterface::external_clock_present() const {
    std::lock_guard lock(lock_);
    return !clockLost_;
}

usb::ControlResult VexaInterface::control(const WDF_USB_CONTROL_SETUP_PACKET& setup, uint8_t* data) {
    // Type bits 5 to 6 equal to 01 select a class request, recipient bits 0 to 4 equal to 1 select
    // an interface, and the low byte of wIndex names that interface.
    bool classToInterface = (setup.bmRequestType & 0x60) == 0x20 && (setup.bmRequestType & 0x1F) == 1;
    if (classToInterface && (setup.wIndex & 0xFF) == kVendorInterface) return vendor_request(setup, data);
    if (classToInterface && (setup.wIndex & 0xFF) == kAudioControlInterface) return clock_.request(setup, data);
    return SimulatedUsbDevice::control(setup, data);
}

usb::ControlResult VexaInterface::vendor_request(const WDF_USB_CONTROL_SETUP_PACKET& setup, uint8_t* data) {
    bool in = (setup.bmRequestType & 0x80) != 0;
    // A unique_lock, because the resync and command cases release it before queue_reply, which
    // takes lock_ again.
    std::unique_lock lock(lock_);
    switch (setup.bRequest) {
        case kRequestCapabilities: {
            if (!in || faults_.stallCapabilities) return {usb::kStall, 0};
            ULONG bytes = std::min<ULONG>(setup.wLength, sizeof(capabilities_));
            std::memcpy(data, &capabilities_, bytes);
            return {STATUS_SUCCESS, bytes};
        }
        case kRequestResync: {
            if (in) return {usb::kStall, 0};
            // A resync drops what the host never collected and restarts the exchange.
            outbox_.clear();
            // Announcements still scheduled are cancelled so that they cannot announce replies the
            // resync has just dropped.
            for (uint64_t timer : announcements_) Machine::current().clock().cancel(timer);
            announcements_.clear();
            // A resync is recorded among the received commands, marked by its final flag.
            received_.push_back({0, 0, 0, {}, true});
            lock.unlock();
            // The host learns that the resync is complete from an empty reply with command word 0
            // and sequence 0.
            queue_reply(0, 0, FirmwareReply{});
            return {STATUS_SUCCESS, 0};
        }
        case kRequestCommand: {
            // A hang is checked before anything else: even a malformed or IN command gets no
            // answer.
            if (faults_.hangCommands) return {usb::kNoAnswer, 0};
            if (in || faults_.stallCommands || setup.wLength < kHeaderBytes) return {usb::kStall, 0};
            Header header;
            std::memcpy(&header, data, kHeaderBytes);
            std::vector<uint8_t> payload(data + kHeaderBytes, data + setup.wLength);
            // The header's length must equal the bytes that follow it, and the payload must not
            // exceed the advertised maxPayload.
            if (header.length != payload.size() || payload.size() > capabilities_.maxPayload) return {usb::kStall, 0};
            uint16_t category = CategoryOf(header.commandWord);
            uint16_t command = CommandOf(header.commandWord);
            received_.push_back({category, command, header.sequence, payload, false});
            uint32_t replyWord = faults_.wrongCommand ? header.commandWord + 1 : header.commandWord;
            auto replySequence = static_cast<uint16_t>(faults_.wrongSequence ? header.sequence + 1 : header.sequence);
            lock.unlock();
            // The firmware runs without lock_, and the whole transfer is acknowledged whatever
            // status the firmware returns.
            queue_reply(replyWord, replySequence, firmware_.execute(category, command, payload));
            return {STATUS_SUCCESS, setup.wLength};
        }
        case kRequestReply: {
            // Replies are read oldest first; reading with nothing queued stalls. A wLength shorter
            // than the reply loses the rest of it.
            if (!in || outbox_.empty()) return {usb::kStall, 0};
            std::vector<uint8_t> reply = std::move(outbox_.front());
            outbox_.pop_front();
            ULONG bytes = std::min<ULONG>(setup.wLength, static_cast<ULONG>(reply.size()));
            std::memcpy(data, reply.data(), bytes);
            return {STATUS_SUCCESS, bytes};
        }
        default:
            return {usb::kStall, 0};
    }
}

void VexaInterface::queue_reply(uint32_t commandWord, uint16_t sequence, const FirmwareReply& reply) {
    std::lock_guard lock(lock_);
    Header header{};
    header.commandWord = commandWord;
    header.sequence = sequence;
    header.status = reply.status;
    // extraLength makes the header claim more payload bytes than are actually sent.
    header.length = static_cast<uint16_t>(reply.payload.size() + faults_.extraLength);
    std::vector<uint8_t> bytes(kHeaderBytes + reply.payload.size());
    std::memcpy(bytes.data(), &header, kHeaderBytes);
    if (!reply.payload.empty()) std::memcpy(bytes.data() + kHeaderBytes, reply.payload.data(), reply.payload.size());
    outbox_.push_back(std::move(bytes));
    // With noReply the reply can still be read from the outbox, but no interrupt ever announces
    // it.
    if (faults_.noReply) return;
    if (faults_.replyDelayMs == 0) {
        announce_reply();
        return;
    }
    Clock& clock = Machine::current().clock();
    // The timer's id is kept so that a resync can cancel it; the callback takes lock_ because
    // announce_reply needs the caller to hold it.
    announcements_.push_back(clock.schedule_at(clock.now() + Milliseconds(faults_.replyDelayMs), [this] {
        std::lock_guard late(lock_);
        announce_reply();
    }));
}

// Caller holds lock_.
void VexaInterface::announce_reply() {
    queue_interrupt_locked(kReplyReadyBit | pendingEventBits_, kInterruptBytes);
    // Pending event bits go out with one reply only and are cleared afterwards.
    pendingEventBits_ = 0;
}

void VexaInterface::queue_event_locked(uint32_t bits) {
    queue_interrupt_locked(bits & ~kReservedNotifyBits, kInterruptBytes);
}

void VexaInterface::queue_interrupt_locked(uint32_t word, size_t bytes) {
    vendorInterrupts_.push_back(Word(word, bytes));
    // The flag is set only after the word is in the queue, so a read_in that sees it finds the
    // word under the lock.
    inQueued_.store(true);
    announce_in();
}

std::optional<std::vector<uint8_t>> VexaInterface::read_in(UCHAR endpointAddress, ULONG maxBytes) {
    // The host asks every frame on each reading pipe; while nothing is queued it needs no lock.
    if (!inQueued_.load()) return std::nullopt;
    std::lock_guard lock(lock_);
    // Cleared only here, under the lock every queueing holds: a word queued meanwhile sets it again.
    if (midiIn_.empty() && vendorInterrupts_.empty()) inQueued_.store(false);
    if (endpointAddress == kMidiInEndpoint) {
        if (midiIn_.empty()) return std::nullopt;
        // Only whole 4-byte events are sent: a maxBytes of 10 takes 8 bytes, and a maxBytes below
        // 4 gives an empty transfer.
        size_t bytes = std::min<size_t>(midiIn_.size(), maxBytes / kMidiEventBytes * kMidiEventBytes);
        std::vector<uint8_t> transfer(midiIn_.begin(), midiIn_.begin() + static_cast<std::ptrdiff_t>(bytes));
        midiIn_.erase(midiIn_.begin(), midiIn_.begin() + static_cast<std::ptrdiff_t>(bytes));
        return transfer;
    }
    if (endpointAddress != kVendorInterruptEndpoint || vendorInterrupts_.empty()) return std::nullopt;
    std::vector<uint8_t> transfer = std::move(vendorInterrupts_.front());
    vendorInterrupts_.pop_front();
    // An interrupt word longer than maxBytes loses its tail.
    if (transfer.size() > maxBytes) transfer.resize(maxBytes);
    return transfer;
}

NTSTATUS VexaInterface::write_out(UCHAR endpointAddress, const uint8_t* data, ULONG bytes) {
    if (endpointAddress != kMidiOutEndpoint && endpointAddress != kSecondMidiOutEndpoint) return usb::kStall;
    std::lock_guard lock(lock_);
    uint8_t firstCable = endpointAddress == kSecondMidiOutEndpoint ? firstOutCables_ : 0;
    bool looped = false;
    // Trailing bytes that do not fill a 4-byte event are ignored.
    for (ULONG offset = 0; offset + kMidiEventBytes <= bytes; offset += kMidiEventBytes) {
        std::array<uint8_t, 4> packet;
        std::memcpy(packet.data(), data + offset, kMidiEventBytes);
        midiOut_.emplace_back(endpointAddress, packet);
        // The high nibble of the first byte is the event's cable; with firstOutCables_ of 2, cable
        // 1 on the second endpoint is port 3 and loops back as a first byte of 0x3n.
        unsigned port = firstCable + (packet[0] >> 4);
        // Ports from 16 up are not looped, because the high nibble can carry only 0 to 15.
        if (midiLoopback_ && port < 16) {
            midiIn_.push_back(static_cast<uint8_t>(port << 4 | (packet[0] & 0xF)));
            midiIn_.insert(midiIn_.end(), packet.begin() + 1, packet.end());
            looped = true;
        }
    }
    if (looped) {
        inQueued_.store(true);
        announce_in();
    }
    return STATUS_SUCCESS;
}

void VexaInterface::set_midi_loopback(bool on) {
    std::lock_guard lock(lock_);
    midiLoopback_ = on;
}

void VexaInterface::queue_midi_in(const std::vector<uint8_t>& packets) {
    std::lock_guard lock(lock_);
    midiIn_.insert(midiIn_.end(), packets.begin(), packets.end());
    inQueued_.store(true);
    announce_in();
}

// Packets are returned in the order they were written, for the given endpoint only.
std::vector<std::array<uint8_t, 4>> VexaInterface::midi_out(UCHAR endpointAddress) const {
    std::lock_guard lock(lock_);
    std::vector<std::array<uint8_t, 4>> packets;
    for (auto& [endpoint, packet] : midiOut_) {
        if (endpoint == endpointAddress) packets.push_back(packet);
    }
    return packets;
}

std::shared_ptr<VexaInterface> make_vexa_interface(VexaModel model, VexaVariant variant, uint32_t serial) {
    return std::make_shared<VexaInterface>(model, variant, serial);
}

}  // namespace platform::device
