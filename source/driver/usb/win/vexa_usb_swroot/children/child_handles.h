// The handles the root driver gives the outside drivers on its children (an
// open adapter, a stream, a MIDI object): opaque values, never addresses.
// Memory a closed object leaves is soon another object's (another child's
// stream, say), so a handle that was an address would reach that object when
// a driver used it after the close. A handle instead names one slot of a
// driver-wide table and the generation the slot had when it was handed out;
// freeing the slot gives it the next generation, so a handle once closed
// names nothing ever after, whatever later takes the slot or the memory.
//
// A function the child calls with a handle pins it and gets the object (at
// up to DISPATCH_LEVEL, without a lock: the transfer runs on the period
// path); the object cannot go while pinned. Retiring a handle refuses new
// pins and waits for those under way; a retired handle is then either freed
// (the object may go) or revived as it was (its close failed).
//
// Locks: g_tableLock (spin lock) guards which slots are taken; each slot's
// state word (generation, pins, open bit) moves only by interlocked
// operations; the object and kind of a slot are written before its open bit
// and stay as they are until the slot is freed.
#pragma once

#include "platform/kmdf/wdf.h"

enum class ChildHandleKind : ULONG { Adapter = 1, Stream = 2, Midi = 3 };

// Every open adapter and stream of all root devices (each holds one of a
// root device's five client slots) and every MIDI object a child holds.
inline constexpr ULONG kChildHandleSlots = 256;

// Driver entry: every slot free, each at a generation no handle of an
// earlier load of the driver names. PASSIVE_LEVEL.
void ChildHandlesInit();

// A handle of `kind` for `object`; 0 when every slot is taken. PASSIVE_LEVEL.
[[nodiscard]] ULONG64 OpenChildHandle(ChildHandleKind kind, PVOID object);
// No pin from now on; returns after the pins under way are gone. False when
// the handle was not open (closed, retired by another, or none at all). PASSIVE_LEVEL.
[[nodiscard]] bool RetireChildHandle(ULONG64 handle);
// A retired handle open again, as it was. PASSIVE_LEVEL.
void ReviveChildHandle(ULONG64 handle);
// A retired handle's slot free again, at its next generation. PASSIVE_LEVEL.
void FreeChildHandle(ULONG64 handle);
// Retire and free; false, doing nothing, when it was not open (0 included). PASSIVE_LEVEL.
bool CloseChildHandle(ULONG64 handle);

// The object of an open handle of `kind`, pinned; null for a handle that is
// not open or of another kind (nothing is pinned then). Up to DISPATCH_LEVEL.
PVOID PinChildHandle(ULONG64 handle, ChildHandleKind kind);
void UnpinChildHandle(ULONG64 handle);

// A pin for a scope: the object, or null.
template <typename T>
class PinnedHandle {
public:
    PinnedHandle(ULONG64 handle, ChildHandleKind kind)
        : handle_(handle), object_(static_cast<T*>(PinChildHandle(handle, kind))) {}
    ~PinnedHandle() {
        if (object_ != nullptr) UnpinChildHandle(handle_);
    }
    PinnedHandle(const PinnedHandle&) = delete;
    PinnedHandle& operator=(const PinnedHandle&) = delete;

    T* Get() const { return object_; }
    T* operator->() const { return object_; }
    explicit operator bool() const { return object_ != nullptr; }

private:
    ULONG64 handle_;
    T* object_;
};

// A handle as the child holds it (a pointer-sized value in its records and arguments).
inline ULONG64 HandleValue(const void* argument) { return reinterpret_cast<ULONG64>(argument); }
