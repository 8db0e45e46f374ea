#include "event_log.h"

#include "logger.h"

#define LOG_FILE_NUMBER 466

namespace {

IO_ERROR_LOG_PACKET* NewEntry(PVOID ioObject, UCHAR majorFunction, ULONG messageId, NTSTATUS finalStatus) {
    auto* entry = static_cast<IO_ERROR_LOG_PACKET*>(
        IoAllocateErrorLogEntry(ioObject, static_cast<UCHAR>(sizeof(IO_ERROR_LOG_PACKET))));
    if (entry == nullptr) {
        // No entry to be had: the caller's own result stands; only the trace keeps the failure.
        TRACE(vexa::log::kLogWarning, messageId, finalStatus);
        return nullptr;
    }
    RtlZeroMemory(entry, sizeof(IO_ERROR_LOG_PACKET));
    entry->MajorFunctionCode = majorFunction;
    entry->ErrorCode = static_cast<NTSTATUS>(messageId);
    entry->FinalStatus = finalStatus;
    return entry;
}

}  // namespace

void LogEvent(PVOID ioObject, UCHAR majorFunction, ULONG messageId, NTSTATUS finalStatus) {
    if (IO_ERROR_LOG_PACKET* entry = NewEntry(ioObject, majorFunction, messageId, finalStatus)) {
        IoWriteErrorLogEntry(entry);
    }
}

void LogEvent(PVOID ioObject, UCHAR majorFunction, ULONG messageId, NTSTATUS finalStatus, ULONG data) {
    if (IO_ERROR_LOG_PACKET* entry = NewEntry(ioObject, majorFunction, messageId, finalStatus)) {
        // The packet's one dump word lies within its 48 bytes.
        entry->DumpDataSize = sizeof(ULONG);
        entry->DumpData[0] = data;
        IoWriteErrorLogEntry(entry);
    }
}
