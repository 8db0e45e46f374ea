// The table of the handles the outside drivers hold (see child_handles.h).
#define LOG_FILE_NUMBER 186

#include "children/child_handles.h"

#include "logger.h"

using namespace vexa::log;

namespace {

// A handle: the slot's generation in the high word, the kind above the slot number + 1 in the low one.
constexpr ULONG kKindShift = 24;
constexpr ULONG64 kSlotMask = 0xFFFF;
constexpr ULONG kGenerationShift = 32;
// A slot's state word: its generation in the high word, below it the pins (from bit 1) and the open bit.
constexpr LONG64 kOpen = 1;
constexpr LONG64 kPin = 2;
constexpr LONG64 kPinMask = 0xFFFFFFFE;

struct HandleSlot {
    volatile LONG64 state;
    PVOID object;          // written before the open bit; cleared when freed
    ChildHandleKind kind;  // the same
    bool taken;            // guarded by g_tableLock: open, or retired and not yet freed
    KEVENT drained;        // set by the last unpin of a retired handle
};
static_assert(kChildHandleSlots <= kSlotMask);

KSPIN_LOCK g_tableLock = 0;
HandleSlot g_slots[kChildHandleSlots];
ULONG g_nextSlot = 0;  // guarded by g_tableLock: slots are taken round the table, the longest-free first

ULONG Generation(LONG64 state) { return static_cast<ULONG>(static_cast<ULONG64>(state) >> kGenerationShift); }
LONG64 StateOf(ULONG generation, LONG64 low) {
    return static_cast<LONG64>(ULONG64{generation} << kGenerationShift) | low;
}

// The slot a handle names, or null for a value that names none.
HandleSlot* SlotOf(ULONG64 handle) {
    ULONG64 number = handle & kSlotMask;
    if (number == 0 || number > kChildHandleSlots) return nullptr;
    return &g_slots[number - 1];
}

ULONG HandleGeneration(ULONG64 handle) { return static_cast<ULONG>(handle >> kGenerationShift); }

// The slot's state word now (an interlocked read: it moves under other processors).
LONG64 ReadState(HandleSlot* slot) { return InterlockedCompareExchange64(&slot->state, 0, 0); }

}  // namespace

void ChildHandlesInit() {
    PAGED_CODE();
    KeInitializeSpinLock(&g_tableLock);
    for (HandleSlot& slot : g_slots) {
        // The image may have been loaded before: its generations go on.
        slot.state = StateOf(Generation(slot.state) + 1, 0);
        slot.object = nullptr;
        slot.taken = false;
        KeInitializeEvent(&slot.drained, NotificationEvent, FALSE);
    }
    g_nextSlot = 0;
}

ULONG64 OpenChildHandle(ChildHandleKind kind, PVOID object) {
    PAGED_CODE();
    KIRQL irql;
    KeAcquireSpinLock(&g_tableLock, &irql);
    for (ULONG tried = 0; tried < kChildHandleSlots; ++tried) {
        ULONG index = g_nextSlot;
        g_nextSlot = (g_nextSlot + 1) % kChildHandleSlots;
        HandleSlot& slot = g_slots[index];
        if (slot.taken) continue;
        slot.taken = true;
        slot.object = object;
        slot.kind = kind;
        ULONG generation = Generation(ReadState(&slot));
        // Publishes the object and kind with the open bit.
        (void)InterlockedCompareExchange64(&slot.state, StateOf(generation, kOpen), StateOf(generation, 0));
        KeReleaseSpinLock(&g_tableLock, irql);
        return ULONG64{generation} << kGenerationShift | ULONG64{static_cast<ULONG>(kind)} << kKindShift | (index + 1);
    }
    KeReleaseSpinLock(&g_tableLock, irql);
    TRACE(kLogError | kLogInterface, static_cast<ULONG>(kind), kChildHandleSlots);
    return 0;
}

PVOID PinChildHandle(ULONG64 handle, ChildHandleKind kind) {
    HandleSlot* slot = SlotOf(handle);
    if (slot == nullptr || (handle >> kKindShift & 0xFF) != static_cast<ULONG>(kind)) return nullptr;
    ULONG generation = HandleGeneration(handle);
    LONG64 state = StateOf(generation, kOpen);  // the likely state: open, no pin
    for (;;) {
        if ((state & kOpen) == 0 || Generation(state) != generation) return nullptr;
        LONG64 seen = InterlockedCompareExchange64(&slot->state, state + kPin, state);
        if (seen == state) break;
        state = seen;
    }
    // The generation names one opening of the slot, whose kind the handle carries; a made-up
    // value that matches a generation of another kind is no handle of this kind.
    if (slot->kind != kind) {
        UnpinChildHandle(handle);
        return nullptr;
    }
    return slot->object;
}

void UnpinChildHandle(ULONG64 handle) {
    HandleSlot* slot = SlotOf(handle);
    if (slot == nullptr) return;
    LONG64 state = StateOf(HandleGeneration(handle), kOpen) + kPin;  // the likely state: open, our one pin
    for (;;) {
        LONG64 seen = InterlockedCompareExchange64(&slot->state, state - kPin, state);
        if (seen == state) break;
        state = seen;
    }
    LONG64 now = state - kPin;
    // The last pin of a handle being retired: its retirement goes on.
    if ((now & kOpen) == 0 && (now & kPinMask) == 0) KeSetEvent(&slot->drained, 0, FALSE);
}

bool RetireChildHandle(ULONG64 handle) {
    PAGED_CODE();
    HandleSlot* slot = SlotOf(handle);
    if (slot == nullptr) return false;
    ULONG generation = HandleGeneration(handle);
    LONG64 state = StateOf(generation, kOpen);
    for (;;) {
        if ((state & kOpen) == 0 || Generation(state) != generation) return false;
        LONG64 seen = InterlockedCompareExchange64(&slot->state, state & ~kOpen, state);
        if (seen == state) break;
        state = seen;
    }
    // Only the one retirement that closed the bit gets here. The pins are
    // counted after the event is cleared, so the last unpin's set is not lost.
    (void)KeResetEvent(&slot->drained);
    while ((ReadState(slot) & kPinMask) != 0) {
        (void)KeWaitForSingleObject(&slot->drained, Executive, KernelMode, FALSE, nullptr);
    }
    return true;
}

void ReviveChildHandle(ULONG64 handle) {
    PAGED_CODE();
    HandleSlot* slot = SlotOf(handle);
    if (slot == nullptr) return;
    // Retired, so no pin moves the word meanwhile.
    (void)InterlockedCompareExchange64(&slot->state, StateOf(HandleGeneration(handle), kOpen),
                                       StateOf(HandleGeneration(handle), 0));
}

void FreeChildHandle(ULONG64 handle) {
    PAGED_CODE();
    HandleSlot* slot = SlotOf(handle);
    if (slot == nullptr) return;
    ULONG generation = HandleGeneration(handle);
    KIRQL irql;
    KeAcquireSpinLock(&g_tableLock, &irql);
    if (InterlockedCompareExchange64(&slot->state, StateOf(generation + 1, 0), StateOf(generation, 0)) ==
        StateOf(generation, 0)) {
        slot->object = nullptr;
        slot->taken = false;
    }
    KeReleaseSpinLock(&g_tableLock, irql);
}

bool CloseChildHandle(ULONG64 handle) {
    PAGED_CODE();
    if (!RetireChildHandle(handle)) return false;
    FreeChildHandle(handle);
    return true;
}
