/*
 * Turns driver error-log packets into entries: write copies the packet's fields under lock_,
 * renders the text through a per-image cache of message tables, appends the formatted line to the
 * file when one is set, and keeps the entry in memory. entries returns a copy, so readers never
 * hold the lock.
 */
#include "event_log.h"

#include <algorithm>
#include <cstdio>
#include <fstream>

#include "message_table.h"

namespace platform {

EventLog::EventLog(std::filesystem::path folder) {
    // An empty folder leaves file_ empty, which makes write skip the file.
    if (!folder.empty()) file_ = folder / "eventlog.txt";
}

std::string EventLog::render(const std::filesystem::path& image, uint32_t id) {
    auto table = tables_.find(image);
    // Each image's table is read once and cached; only write calls render, so lock_ guards the
    // cache.
    if (table == tables_.end()) table = tables_.emplace(image, read_message_table(image)).first;
    auto text = table->second.find(id);
    if (text == table->second.end()) {
        char fallback[64];
        // An id with no text still gives a line, e.g. "(no message text for 0x0000002A)" for 42.
        std::snprintf(fallback, sizeof(fallback), "(no message text for 0x%08X)", id);
        return fallback;
    }
    std::string message = text->second;
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) message.pop_back();
    return message;
}

void EventLog::write(const std::string& source, const std::filesystem::path& image,
                     const IO_ERROR_LOG_PACKET& packet, uint64_t time) {
    std::lock_guard lock(lock_);
    EventLogEntry entry;
    entry.time = time;
    entry.source = source;
    entry.majorFunction = packet.MajorFunctionCode;
    entry.errorCode = static_cast<uint32_t>(packet.ErrorCode);
    entry.finalStatus = packet.FinalStatus;
    entry.numberOfStrings = packet.NumberOfStrings;
    entry.dumpDataSize = packet.DumpDataSize;
    constexpr size_t kDumpWords = sizeof(packet.DumpData) / sizeof(packet.DumpData[0]);
    // Capped by both DumpDataSize and the array: a DumpDataSize of 10 gives 10 / 4 = 2 words.
    for (size_t i = 0; i < std::min<size_t>(packet.DumpDataSize / sizeof(ULONG), kDumpWords); ++i) {
        entry.dumpData.push_back(packet.DumpData[i]);
    }
    entry.message = render(image, entry.errorCode);
    if (!file_.empty()) {
        // Opened per write in append mode; the lock keeps lines from interleaving.
        std::ofstream out(file_, std::ios::app);
        out << format(entry) << '\n';
    }
    entries_.push_back(std::move(entry));
}

std::vector<EventLogEntry> EventLog::entries() const {
    std::lock_guard lock(lock_);
    return entries_;
}

size_t EventLog::size() const {
    std::lock_guard lock(lock_);
    return entries_.size();
}

void EventLog::clear() {
    std::lock_guard lock(lock_);
    entries_.clear();
}

std::string EventLog::format(const EventLogEntry& entry) {
    char head[160];
    // Time is in 100 ns units, so 25000 prints as 2.500 ms.
    std::snprintf(head, sizeof(head), "%10.3f ms  %-18s major 0x%02X  event 0x%08X  status 0x%08X  ",
                  static_cast<double>(entry.time) / 10000.0, entry.source.c_str(), entry.majorFunction,
                  entry.errorCode, static_cast<uint32_t>(entry.finalStatus));
    std::string line = head + entry.message;
    for (uint32_t word : entry.dumpData) {
        char data[24];
        std::snprintf(data, sizeof(data), "  data %u", word);
        line += data;
    }
    return line;
}

}  // namespace platform
