// Handles the outside drivers keep after what they named is gone, against the
// root driver's test image on simulated Cantile-QEs with the real USB
// function driver: the test plays the WDM audio and MIDI child drivers. The
// pool hands a freed object's memory to the next object of its size at once,
// so a new object (another child's adapter, stream or MIDI object) always
// takes the address of the one the stale handle named.
#include <atomic>
#include <deque>
#include <mutex>
#include <set>

#include "platform/kernel/pool.h"
#include "tests/driver/usb/win/vexa_usb_swroot/wdm_child.h"

namespace {

using namespace vexa::test;
using platform::device::VexaModel;

constexpr ULONG kPoolTagObject = 0x774E434B;  // "wNCK": the drivers' objects
constexpr const char16_t* kAdapter = u"QUVVexaUSB\\Audio&Adapter";
constexpr const char16_t* kMidiIn = u"QUVVexaUSB\\MidiIn";
constexpr const char16_t* kMidiOut = u"QUVVexaUSB\\MidiOut";

// While it lives, a freed object's block goes to the next object of its size.
struct ReuseFreedObjects {
    ReuseFreedObjects() { platform::pool::keep_freed_blocks(kPoolTagObject, true); }
    ~ReuseFreedObjects() { platform::pool::keep_freed_blocks(kPoolTagObject, false); }
};

// A WDM stream whose child transfers exactly the bytes each period asks.
struct StreamPlayer {
    OpenedStream stream{};
    std::atomic<uint64_t> periods{0};
    std::vector<uint8_t> buffer = std::vector<uint8_t>(64 * 1024, 0x11);

    static void Period(void* context, uint32_t bytes) {
        auto* self = static_cast<StreamPlayer*>(context);
        ++self->periods;
        if (bytes <= self->buffer.size()) self->stream.transfer(self->stream.stream, self->buffer.data(), bytes);
    }
    // Opens a stereo 48 kHz render stream on `child`'s adapter.
    NTSTATUS open(WdmChild& child) {
        stream = child.open_stream(kWdmRender, 48000, 24, 2, &Period, this);
        return stream.status;
    }
    NTSTATUS run() { return stream.setState(stream.stream, kWdmStateRun); }
};

// A MIDI child driver on port 0 of its child: what reached it, what it has to send.
struct MidiPlayer {
    std::mutex lock;
    std::vector<uint8_t> received;
    std::deque<uint8_t> pending;
    MidiOpenPort reply{};  // the functions and the handle it was given

    static void Input(void* context, uint16_t byte, uint64_t) {
        auto* self = static_cast<MidiPlayer*>(context);
        std::lock_guard guard(self->lock);
        self->received.push_back(static_cast<uint8_t>(byte));
    }
    static uint32_t Pull(void* context, uint32_t* byte) {
        auto* self = static_cast<MidiPlayer*>(context);
        std::lock_guard guard(self->lock);
        if (self->pending.empty()) return 0;
        *byte = self->pending.front();
        self->pending.pop_front();
        return 1;
    }
    static void Close(void*) {}

    // Binds port 0 and enables it.
    NTSTATUS bind(platform::DevNode* node) {
        MidiOpenPort request{};
        request.pull = reinterpret_cast<uint64_t>(&Pull);
        request.input = reinterpret_cast<uint64_t>(&Input);
        request.close = reinterpret_cast<uint64_t>(&Close);
        request.context = reinterpret_cast<uint64_t>(this);
        NTSTATUS status = SendToChild(node, kIoctlMidiOpenPort, false, &request, sizeof(request));
        if (!NT_SUCCESS(status)) return status;
        reply = request;
        return enable(handle(), 1);
    }
    uint64_t handle() const { return reply.midiDevice; }
    NTSTATUS kick(uint64_t handle) {
        return reinterpret_cast<MidiKickFn>(reply.kick)(reinterpret_cast<void*>(handle), 0);
    }
    NTSTATUS enable(uint64_t handle, uint8_t on) {
        return reinterpret_cast<MidiEnableFn>(reply.enable)(nullptr, reinterpret_cast<void*>(handle), 0, on);
    }
    NTSTATUS close_port(uint64_t handle) {
        return reinterpret_cast<MidiClosePortFn>(reply.closePort)(reinterpret_cast<void*>(handle), 0);
    }
    void send(const std::vector<uint8_t>& bytes) {
        {
            std::lock_guard guard(lock);
            pending.insert(pending.end(), bytes.begin(), bytes.end());
        }
        EXPECT_EQ(kick(handle()), STATUS_SUCCESS);
    }
    std::vector<uint8_t> take_received() {
        std::lock_guard guard(lock);
        return std::exchange(received, {});
    }
};

// One machine: Cantile-QEs plugged as a case asks, the children the test plays, and those of
// them whose audio and MIDI must go on whatever a stale handle does.
class Scene {
public:
    Scene() : root_(VEXA_TEST_DRIVER_DIR, {}, VEXA_USB_DRIVER_DIR) {}

    const vexa::machine::SimulatedPorts::Port& plug() { return root_.ports().plug(VexaModel::CantileQe); }
    platform::DevNode* child(const char16_t* id, const char16_t* instance) {
        platform::DevNode* node = FindChild(root_.children(), id, instance);
        EXPECT_NE(node, nullptr);
        return node;
    }
    void* object(uint64_t handle, HandleKind kind) {
        return root_.hook<HandleObjectFn>("VexaTestHandleObject")(handle, kind);
    }
    KernelClientProbe probe(void* stream) { return ProbeStream(root_, stream); }
    uint32_t clients() { return ProbeArbiter(root_).clients; }
    void run_ms(uint64_t ms) { root_.machine().clock().run_for(platform::Milliseconds(ms)); }
    // Keeps the PnP manager from removing children reported missing until released.
    void hold_children() {
        WDF_CHILD_LIST_ITERATOR_INIT(&hold_, WdfRetrieveMissingChildren);
        WdfChildListBeginIteration(WdfFdoGetDefaultChildList(root_.fdo()), &hold_);
    }
    void release_children() {
        WdfChildListEndIteration(WdfFdoGetDefaultChildList(root_.fdo()), &hold_);
        platform::wait_for_pnp_idle();
    }
    RootMachine& root() { return root_; }

    // The child that plays on: first its adapter (opened on `adapter`), then a running render
    // stream on it and port 0 bound each way on its MIDI children of the current device, which
    // loops MIDI back.
    void open_player(platform::DevNode* adapter) {
        player_ = std::make_unique<WdmChild>(adapter);
        WdmOpen reply;
        ASSERT_EQ(player_->open(&reply, &log_), STATUS_SUCCESS);
    }
    void start_player(const char16_t* midiInstance) {
        ASSERT_EQ(playing_.open(*player_), STATUS_SUCCESS);
        ASSERT_EQ(playing_.run(), STATUS_SUCCESS);
        ASSERT_EQ(midiIn_.bind(child(kMidiIn, midiInstance)), STATUS_SUCCESS);
        ASSERT_EQ(midiOut_.bind(child(kMidiOut, midiInstance)), STATUS_SUCCESS);
        run_ms(20);  // the stream's first periods come a few frames after its start
        players_ = clients();
    }
    uint64_t player_adapter() const { return player_->adapter(); }
    void* player_stream() const { return playing_.stream.stream; }
    std::set<void*> player_midi_objects() {
        return {object(midiIn_.handle(), HandleKind::Midi), object(midiOut_.handle(), HandleKind::Midi)};
    }
    // The child that plays on still plays: its stream runs, both its rings' positions move and
    // its child transfers every period without running short; its MIDI goes out and comes back;
    // no client went.
    void expect_playing_on() {
        KernelClientProbe before = probe(player_stream());
        uint64_t periods = playing_.periods;
        midiOut_.send({0x90, 0x3C, 0x64, 0x80, 0x3C, 0x00});
        run_ms(20);
        KernelClientProbe after = probe(player_stream());
        EXPECT_TRUE(after.running);
        EXPECT_GT(playing_.periods.load(), periods);
        EXPECT_NE(after.readIndex, before.readIndex);
        EXPECT_NE(after.writeIndex, before.writeIndex);
        EXPECT_EQ(after.underruns, before.underruns);
        EXPECT_EQ(midiIn_.take_received(), (std::vector<uint8_t>{0x90, 0x3C, 0x64, 0x80, 0x3C, 0x00}));
        EXPECT_EQ(clients(), players_);
    }

    // What the child whose handle goes stale hands the root driver.
    ChildLog& stale_log() { return staleLog_; }
    StreamPlayer& stale_stream() { return staleStream_; }
    MidiPlayer& stale_midi_in() { return staleMidiIn_; }
    MidiPlayer& stale_midi_out() { return staleMidiOut_; }

private:
    ReuseFreedObjects reuse_;  // outlives the machine: its kept blocks go back after the machine's last free
    // What the drivers' functions are called with outlives the machine, which may call them until it goes.
    ChildLog log_;
    StreamPlayer playing_;
    MidiPlayer midiIn_;
    MidiPlayer midiOut_;
    ChildLog staleLog_;
    StreamPlayer staleStream_;
    MidiPlayer staleMidiIn_;
    MidiPlayer staleMidiOut_;
    RootMachine root_;
    WDF_CHILD_LIST_ITERATOR hold_{};
    std::unique_ptr<WdmChild> player_;
    uint32_t players_ = 0;
};

// The stale MIDI calls of a child whose MIDI object went (with its device): each is refused.
void ExpectMidiRefused(MidiPlayer& stale) {
    EXPECT_EQ(stale.kick(stale.handle()), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(stale.enable(stale.handle(), 0), STATUS_INVALID_PARAMETER);
    EXPECT_EQ(stale.close_port(stale.handle()), STATUS_INVALID_PARAMETER);
}

// A stale handle of one child (closed already, or of a device that went), sent after an object of
// another child took the address of what it named, reaches nothing: the adapter's second close and
// the requests naming it, the stream's close, state change and transfer, the MIDI object's kick,
// enable and close are refused with STATUS_INVALID_PARAMETER (or, for the transfer, move nothing),
// and the other child's audio and MIDI play on.
TEST(StaleHandleTest, AStaleHandleReachesNothingAndEveryoneElsePlaysOn) {
    const struct {
        const char* name;
        void (*run)(Scene& scene);
    } cases[] = {
        {"adapter",
         [](Scene& scene) {
             scene.plug();
             scene.plug();  // a second adapter child, serving the first device too
             WdmChild second(scene.child(kAdapter, u"2"));
             WdmOpen reply;
             ASSERT_EQ(second.open(&reply, &scene.stale_log()), STATUS_SUCCESS);
             uint64_t stale = second.adapter();
             void* where = scene.object(stale, HandleKind::Adapter);
             ASSERT_EQ(second.close_adapter(), STATUS_SUCCESS);
             scene.open_player(scene.child(kAdapter, u"1"));
             ASSERT_EQ(scene.object(scene.player_adapter(), HandleKind::Adapter), where) << "a new adapter there";
             scene.start_player(u"1");
             EXPECT_EQ(second.close_adapter(reinterpret_cast<void*>(stale)), STATUS_INVALID_PARAMETER);
             WdmChild first(scene.child(kAdapter, u"1"));  // the first child's driver, naming the stale adapter
             EXPECT_EQ(first.may_change(kWdmRender, nullptr, stale), -1);
             WdmSpeakerConfig speaker{stale, 7};
             EXPECT_EQ(first.send(kIoctlWdmSetSpeakerConfig, &speaker), STATUS_INVALID_PARAMETER);
             EXPECT_EQ(first.open_stream(kWdmRender, 48000, 24, 2, &scene.stale_log(), stale).status,
                       STATUS_INVALID_PARAMETER);
         }},
        {"stream",
         [](Scene& scene) {
             scene.plug();
             scene.plug();
             WdmChild first(scene.child(kAdapter, u"1"));
             WdmOpen reply;
             ASSERT_EQ(first.open(&reply, &scene.stale_log()), STATUS_SUCCESS);
             scene.open_player(scene.child(kAdapter, u"2"));
             StreamPlayer& closed = scene.stale_stream();
             ASSERT_EQ(closed.open(first), STATUS_SUCCESS);
             void* stale = closed.stream.stream;
             void* where = scene.object(reinterpret_cast<uint64_t>(stale), HandleKind::Stream);
             ASSERT_EQ(first.close_stream(stale), STATUS_SUCCESS);
             scene.start_player(u"1");
             ASSERT_EQ(scene.object(reinterpret_cast<uint64_t>(scene.player_stream()), HandleKind::Stream), where)
                 << "a new stream there";
             EXPECT_EQ(first.close_stream(stale), STATUS_INVALID_PARAMETER);
             EXPECT_EQ(closed.stream.setState(stale, kWdmStateStop), STATUS_INVALID_PARAMETER);
             KernelClientProbe before = scene.probe(scene.player_stream());
             closed.stream.transfer(stale, closed.buffer.data(), 48 * 2 * 3);
             EXPECT_EQ(scene.probe(scene.player_stream()).writeIndex, before.writeIndex) << "nothing written";
         }},
        {"MIDI",
         [](Scene& scene) {
             unsigned number = scene.plug().number;
             MidiPlayer& in = scene.stale_midi_in();
             MidiPlayer& out = scene.stale_midi_out();
             ASSERT_EQ(in.bind(scene.child(kMidiIn, u"1")), STATUS_SUCCESS);
             ASSERT_EQ(out.bind(scene.child(kMidiOut, u"1")), STATUS_SUCCESS);
             std::set<void*> where{scene.object(in.handle(), HandleKind::Midi),
                                   scene.object(out.handle(), HandleKind::Midi)};
             // The device goes while its children stay (their drivers still hold the handles), and
             // the next device's MIDI objects take the memory.
             scene.hold_children();
             EXPECT_TRUE(scene.root().ports().unplug(number));
             scene.plug();
             ExpectMidiRefused(in);
             ExpectMidiRefused(out);
             scene.release_children();
             scene.open_player(scene.child(kAdapter, u"1"));
             scene.start_player(u"1");
             ASSERT_EQ(scene.player_midi_objects(), where) << "the new MIDI objects there";
             ExpectMidiRefused(in);
             ExpectMidiRefused(out);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Scene scene;
        c.run(scene);
        if (::testing::Test::HasFatalFailure()) return;
        scene.expect_playing_on();
    }
}

}  // namespace
