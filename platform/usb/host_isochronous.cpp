// The host controller's isochronous frame: the packets of the transfers due
// in a frame, put in bus order (microframe by microframe, OUT before IN, in
// the order they were sent) and handed to their devices, one call per device,
// then the IN packets' lengths read back into their URBs.
#include <algorithm>

#include "fx_usb.h"
#include "host_controller.h"
#include "usb_urb.h"

namespace platform::usb {

namespace {

// A URB packet as the bus carries it (its status set now: nobody looks at a
// URB before it completes). An IN packet has the room the buffer leaves, an
// OUT packet what was sent of it.
inline UsbDeviceModel::IsoPacket BusPacket(USBD_ISO_PACKET_DESCRIPTOR* packet, unsigned microframe, UCHAR endpoint,
                                           uint8_t* buffer, ULONG length, ULONG maxPacket, bool in, bool lost) {
    ULONG offset = packet->Offset;
    ULONG room = std::min(maxPacket, length > offset ? length - offset : 0);
    packet->Status = USBD_STATUS_SUCCESS;
    return UsbDeviceModel::IsoPacket{endpoint, microframe, buffer + offset, in ? room : std::min(packet->Length, room),
                                     lost};
}

}  // namespace

void HostController::run_isochronous(std::vector<Transfer>& due, uint64_t frame) {
    // Transfer by transfer (what a pipe and its URB say holds for all their
    // packets), then straight into bus order: microframe by microframe, OUT
    // packets before IN packets, in the order they were sent within each.
    std::vector<Source> sources;
    sources.swap(frameSources_);
    sources.clear();
    bool oneDevice = true;
    UsbDeviceModel* firstModel = nullptr;
    unsigned longest = 0;  // the most packets a transfer has this frame
    for (Transfer& t : due) {
        // A transfer failed outright never reaches the wire; one lost on it did.
        if (!t.isochronous || t.badStartFrame || (t.failWith != 0 && !t.lost)) continue;
        FxUsbPipe* pipe = t.pipe;
        UsbPort& port = pipe->port();
        if (!port.connected()) continue;
        UsbDeviceModel* model = &port.model();
        if (firstModel == nullptr) firstModel = model;
        oneDevice = oneDevice && model == firstModel;
        bool in = pipe->is_in();
        URB_ISOCH_TRANSFER& urb = *t.urb;
        unsigned count = std::min<ULONG>(urb.NumberOfPackets, kMicroframes);
        Source& source = sources.emplace_back();
        source.model = model;
        source.packets = urb.IsoPacket;
        source.buffer = static_cast<uint8_t*>(urb.TransferBuffer);
        source.length = urb.TransferBufferLength;
        source.maxPacket = pipe->information().MaximumPacketSize;
        source.count = count;
        source.endpoint = pipe->endpoint().bEndpointAddress;
        source.in = in;
        source.lost = t.lost;
        longest = std::max(longest, count);
    }
    if (sources.empty()) {
        frameSources_.swap(sources);
        return;
    }
    std::vector<UsbDeviceModel::IsoPacket> batch;
    batch.swap(frameBatch_);
    // Kept at its largest: no clearing per frame.
    size_t most = size_t{longest} * sources.size();
    if (batch.size() < most) batch.resize(most);
    // Bus order: microframe by microframe, the OUT transfers' packets in send order, then the IN transfers'.
    // Each packet's status is set now: nobody looks at a URB before it completes.
    size_t total = 0;
    bool uniform = std::all_of(sources.begin(), sources.end(), [longest](const Source& s) { return s.count == longest; });
    if (uniform) {
        // Every transfer has a packet in every microframe: each one's packets
        // are a column of the bus order, written transfer by transfer.
        auto stride = static_cast<uint16_t>(sources.size());
        uint16_t column = 0;
        auto fill = [&](Source& source, bool in) {
            source.first = column++;
            source.stride = stride;
            UsbDeviceModel::IsoPacket* out = batch.data() + source.first;
            USBD_ISO_PACKET_DESCRIPTOR* packet = source.packets;
            // Copied out: the stores below could otherwise alias them, and each packet would reload them.
            const ULONG maxPacket = source.maxPacket;
            const ULONG length = source.length;
            const UCHAR endpoint = source.endpoint;
            uint8_t* const buffer = source.buffer;
            const bool lost = source.lost;
            for (unsigned microframe = 0; microframe < longest; ++microframe, out += stride, ++packet) {
                *out = BusPacket(packet, microframe, endpoint, buffer, length, maxPacket, in, lost);
            }
        };
        for (Source& source : sources) {
            if (!source.in) fill(source, false);
        }
        for (Source& source : sources) {
            if (source.in) fill(source, true);
        }
        total = most;
    } else {
        for (unsigned microframe = 0; microframe < longest; ++microframe) {
            for (int in = 0; in < 2; ++in) {
                for (Source& source : sources) {
                    if (source.in != (in != 0) || microframe >= source.count) continue;
                    source.at[microframe] = static_cast<uint16_t>(total);
                    batch[total++] = BusPacket(&source.packets[microframe], microframe, source.endpoint,
                                               source.buffer, source.length, source.maxPacket, source.in,
                                               source.lost);
                }
            }
        }
    }

    if (oneDevice) {
        // The usual bus: one device takes the frame's packets in one call.
        firstModel->iso_frame(frame, batch.data(), total);
    } else {
        // Each device takes its packets of the frame in one call, in their bus order.
        std::vector<UsbDeviceModel*> owners;
        std::vector<UsbDeviceModel::IsoPacket> one;
        owners.swap(frameOwners_);
        one.swap(frameOneDevice_);
        if (owners.size() < total) owners.resize(total);
        for (const Source& source : sources) {
            for (unsigned microframe = 0; microframe < source.count; ++microframe) owners[source.place_of(microframe)] = source.model;
        }
        for (size_t first = 0; first < total; ++first) {
            UsbDeviceModel* model = owners[first];
            if (model == nullptr) continue;  // taken with an earlier device's
            one.clear();
            for (size_t i = first; i < total; ++i) {
                if (owners[i] == model) one.push_back(batch[i]);
            }
            model->iso_frame(frame, one.data(), one.size());
            size_t next = 0;
            for (size_t i = first; i < total; ++i) {
                if (owners[i] != model) continue;
                batch[i] = one[next++];
                owners[i] = nullptr;
            }
        }
        frameOwners_.swap(owners);
        frameOneDevice_.swap(one);
    }
    // An IN packet's length is what the device put there; an OUT packet's stays what was sent.
    // What was lost on the wire never arrived: nothing, and garbage where it would have gone.
    for (const Source& source : sources) {
        if (!source.in) continue;
        if (source.lost) {
            lose_in(source, batch.data());
            continue;
        }
        for (unsigned microframe = 0; microframe < source.count; ++microframe) {
            source.packets[microframe].Length = batch[source.place_of(microframe)].bytes;
        }
        if (!damage_.empty()) damage_locked(source);
    }
    frameSources_.swap(sources);
    frameBatch_.swap(batch);
}

}  // namespace platform::usb
