// Runs a read that may never end (a FIFO waited on, a parser going round)
// on a thread of its own, so a test that finds the fault fails instead of
// hanging with it.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

namespace cpl::test {

// Far more than reading any file here takes, sanitizers included.
inline constexpr auto kReadDeadline = std::chrono::seconds(20);

// What `read` answered; nothing when its thread has not ended by the deadline
// (it is then left to itself, waiting or spinning).
template <typename Read>
std::optional<int> answeredWithin(Read read) {
    struct Outcome {
        std::mutex mutex;
        std::condition_variable ended;
        std::optional<int> answer;  // guarded by mutex
    };
    auto outcome = std::make_shared<Outcome>();
    std::thread reader([outcome, read] {
        const int answer = read();
        const std::lock_guard<std::mutex> lock(outcome->mutex);
        outcome->answer = answer;
        outcome->ended.notify_all();
    });
    std::unique_lock<std::mutex> lock(outcome->mutex);
    if (!outcome->ended.wait_for(lock, kReadDeadline, [&] { return outcome->answer.has_value(); })) {
        reader.detach();
        return std::nullopt;
    }
    const int answer = *outcome->answer;
    lock.unlock();
    reader.join();
    return answer;
}

}  // namespace cpl::test
