// The test image's view of the WDM adapter and its kernel clients, reached
// through the handles the child holds, as the driver reaches them.
#include "wdm_hooks.h"

#include "children/child_handles.h"
#include "children/wdm_adapter.h"
#include "control/root.h"

// Exports hooks that let the test reach the WDM adapter, its kernel audio clients and the client
// manager through the handle values the child was given. Each stream or adapter hook pins its
// handle in a PinnedHandle for the length of the call, works through the pinned object, and the
// pin ends when that object is destroyed. The probe hooks copy state into structs the test owns;
// the ring hooks read or write one sample with no fence.
#define TEST_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using Stream = PinnedHandle<KernelAudioClient>;

// Turns the opaque stream pointer into a handle value and pins it as a Stream handle; the pin
// lasts as long as the returned object.
Stream PinStream(void* stream) { return Stream(HandleValue(stream), ChildHandleKind::Stream); }

}  // namespace

TEST_EXPORT void* VexaTestHandleObject(uint64_t handle, uint32_t kind) {
    // Pins only to learn the object and unpins at once, so the returned pointer is held by no pin;
    // a handle naming nothing gives null and needs no unpin.
    PVOID object = PinChildHandle(handle, static_cast<ChildHandleKind>(kind));
    if (object != nullptr) UnpinChildHandle(handle);
    return object;
}

TEST_EXPORT void VexaTestKernelClient(void* stream, KernelClientProbe* probe) {
    // One pin covers every read below, so all fields come from the same client.
    Stream client = PinStream(stream);
    probe->type = client->Type();
    probe->channels = client->ChannelCount();
    probe->ringLength = client->RingLength();
    probe->readIndex = client->ReadIndex();
    probe->writeIndex = client->WriteIndex();
    probe->overruns = client->Overruns();
    probe->underruns = client->Underruns();
    probe->running = client->IsRunning();
}

TEST_EXPORT int32_t VexaTestRingSample(void* stream, uint32_t channel, uint32_t index) {
    // The temporary pin lives to the end of the full expression, which covers the read.
    return ReadNoFence(&PinStream(stream)->Channel(channel).samples[index]);
}

TEST_EXPORT void VexaTestPokeRing(void* stream, uint32_t channel, uint32_t index, int32_t value) {
    WriteNoFence(&PinStream(stream)->Channel(channel).samples[index], value);
}

TEST_EXPORT void VexaTestAdapterMaps(void* adapter, uint32_t* output, uint32_t* input) {
    PinnedHandle<WdmAdapter> a(HandleValue(adapter), ChildHandleKind::Adapter);
    for (ULONG i = 0; i < vexa::child::kWdmMaxChannels; ++i) {
        output[i] = a->OutputChannelMap()[i];
        input[i] = a->InputChannelMap()[i];
    }
}

TEST_EXPORT void VexaTestArbiter(WDFDEVICE fdo, ArbiterProbe* probe) {
    AudioClientManager* manager = GetDeviceExtension(fdo)->clientManager;
    probe->asio = manager->AsioClientCount();
    probe->render = manager->RenderClientCount();
    probe->capture = manager->CaptureClientCount();
    probe->clients = manager->ClientCount();
}

// The benchmark's way to keep a ring from filling: back to half full of silence.
TEST_EXPORT void VexaTestRewindStream(void* stream) { PinStream(stream)->Rewind(); }
