// vexa-asio-host's host on the host's own thread: the driver created,
// inited and described, buffers created, starts and stops, the recovery
// from a reset, and the records the host keeps. What the driver's
// notification thread calls is in host_switch.cpp.
#include "asio_host.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <utility>

namespace vexa::asio_host {
namespace {

using Clock = std::chrono::steady_clock;

// The rates describe() asks the driver about with canSampleRate; each is stored beside the
// driver's answer.
constexpr uint32_t kUsualRates[] = {44100, 48000, 88200, 96000, 176400, 192000};
// Size of the array handed to getClockSources; describe() clamps the count the driver writes back
// to this range, so a count above it, or below zero, never reads past the array.
constexpr int32_t kMaxClockSources = 8;

// Joins a message and a code, e.g. Text("start failed", -5) gives "start failed (-5)".
std::string Text(const char* what, int32_t code) { return std::string(what) + " (" + std::to_string(code) + ")"; }

}  // namespace

// A stream with any missed or late half, or with no checked channel, never matches; otherwise
// every channel must match at the first channel's latency, so channels matching at 300 and 301
// give false.
bool Stream::matched() const {
    if (missed != 0 || late != 0 || channels.empty()) return false;
    for (const ChannelResult& channel : channels) {
        if (!channel.matched() || channel.latency != channels.front().latency) return false;
    }
    return true;
}

// The driver's callbacks reach this host through its slot; when none is free slot_ stays -1 and
// create_buffers refuses later.
AsioHost::AsioHost(HostOptions options) : options_(std::move(options)) { take_slot(); }

// The driver is stopped, disposed and released before the slot goes, so it never outlives the slot
// its callbacks use.
AsioHost::~AsioHost() {
    release();
    free_slot();
}

// Wakes every waiter; wait_for_attention returns once events_ is non-empty.
void AsioHost::note(std::string text) {
    std::lock_guard hold(lock_);
    events_.push_back(HostEvent{Clock::now(), std::move(text)});
    changed_.notify_all();
}

HRESULT AsioHost::load(const CLSID& clsid) {
    // Kept even when a driver is already loaded, so recover can create the same driver again after
    // release.
    clsid_ = clsid;
    if (driver_ != nullptr) return S_OK;
    // ASIO drivers answer their own class id as the interface id.
    return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, clsid, reinterpret_cast<LPVOID*>(&driver_));
}

bool AsioHost::init(std::string* error) {
    if (driver_ == nullptr) {
        if (error != nullptr) *error = "no driver is loaded";
        return false;
    }
    // On failure the driver's message is taken and its trailing newlines and spaces are trimmed
    // off.
    if (driver_->init(nullptr) != ASIOTrue) {
        char text[kAsioErrorMessageBytes] = {};
        driver_->getErrorMessage(text);
        std::string message = text;
        while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
        if (error != nullptr) *error = message;
        return false;
    }
    // start refuses until this is set; release clears it.
    initialised_ = true;
    return true;
}

DriverDescription AsioHost::describe_channels() {
    DriverDescription d;
    if (driver_ == nullptr) return d;
    driver_->getChannels(&d.inputs, &d.outputs);
    // input 0 walks the outputs, input 1 the inputs, into the matching names list.
    for (int32_t input = 0; input < 2; ++input) {
        int32_t count = input != 0 ? d.inputs : d.outputs;
        for (int32_t c = 0; c < count; ++c) {
            ASIOChannelInfo info{};
            info.channel = c;
            info.isInput = input;
            driver_->getChannelInfo(&info);
            // strnlen bounds the name to the array, so a name that fills it without a terminator
            // is still read in full and no further.
            std::string text(info.name, strnlen(info.name, sizeof(info.name)));
            (input != 0 ? d.inputNames : d.outputNames).push_back(text);
        }
    }
    return d;
}

// Only getBufferSize's and getClockSources' results are kept; other calls that fail leave their
// fields at the defaults.
DriverDescription AsioHost::describe() {
    DriverDescription d = describe_channels();
    if (driver_ == nullptr) return d;
    char name[kAsioDriverNameBytes] = {};
    driver_->getDriverName(name);
    d.name = name;
    d.version = driver_->getDriverVersion();
    d.sizeResult = driver_->getBufferSize(&d.minSize, &d.maxSize, &d.preferredSize, &d.granularity);
    driver_->getSampleRate(&d.rate);
    for (uint32_t rate : kUsualRates) d.rates.emplace_back(rate, driver_->canSampleRate(rate));
    ASIOClockSource clocks[kMaxClockSources] = {};
    int32_t count = kMaxClockSources;
    if (driver_->getClockSources(clocks, &count) == ASE_OK) {
        d.clocks.assign(clocks, clocks + std::clamp(count, 0, kMaxClockSources));
    }
    driver_->getLatencies(&d.inputLatency, &d.outputLatency);
    return d;
}

// Needs a loaded driver and a non-null `error` (start always passes one). infos_ holds the outputs
// first, then the inputs; the split below and start's channel lookup rely on that order.
ASIOError AsioHost::create_buffers(uint32_t frames, std::string* error) {
    int32_t inputs = 0;
    int32_t outputs = 0;
    if (ASIOError result = driver_->getChannels(&inputs, &outputs); result != ASE_OK) {
        *error = Text("the driver has no channels", result);
        return result;
    }
    // The channels asked for (every one by default) that the device has now:
    // its counts change with the rate's band.
    std::vector<uint32_t> outs;
    std::vector<uint32_t> ins;
    // Channels asked for beyond the device's current count are skipped; only when none is left is
    // it an error.
    auto wanted = [&](uint32_t c) {
        return options_.channels.empty() ||
               std::find(options_.channels.begin(), options_.channels.end(), c) != options_.channels.end();
    };
    for (uint32_t c = 0; c < static_cast<uint32_t>(outputs); ++c) {
        if (wanted(c)) outs.push_back(c);
    }
    for (uint32_t c = 0; c < static_cast<uint32_t>(inputs); ++c) {
        if (wanted(c)) ins.push_back(c);
    }
    if (outs.empty() && ins.empty()) {
        *error = "none of the channels asked for exists";
        return ASE_InvalidParameter;
    }
    infos_.clear();
    for (uint32_t c : outs) infos_.push_back(ASIOBufferInfo{ASIOFalse, static_cast<int32_t>(c), {nullptr, nullptr}});
    for (uint32_t c : ins) infos_.push_back(ASIOBufferInfo{ASIOTrue, static_cast<int32_t>(c), {nullptr, nullptr}});
    // Without a slot the driver's callbacks could not reach this host, so no buffers are created.
    if (slot_ < 0) {
        *error = "too many hosts in one program";
        return ASE_NoMemory;
    }
    ASIOError result =
        driver_->createBuffers(infos_.data(), static_cast<int32_t>(infos_.size()), static_cast<int32_t>(frames), &callbacks_);
    // On failure infos_ is emptied and buffersCreated_ stays false, so the next start tries again.
    if (result != ASE_OK) {
        *error = Text(("creating buffers of " + std::to_string(frames) + " frames failed").c_str(), result);
        infos_.clear();
        return result;
    }
    buffersCreated_ = true;
    frames_ = frames;
    outputChannels_ = outs;
    // Each half's pointers split by position: the first outs.size() entries of infos_ are outputs,
    // the rest inputs.
    for (int half = 0; half < 2; ++half) {
        outputs_[half].clear();
        inputs_[half].clear();
        for (size_t i = 0; i < infos_.size(); ++i) {
            auto* buffer = static_cast<int32_t*>(infos_[i].buffers[half]);
            (i < outs.size() ? outputs_[half] : inputs_[half]).push_back(buffer);
        }
    }
    // Checked: the channels the interface loops back, present both ways.
    checkedInputs_.clear();
    scratch_.clear();
    // An input is checked only when the same channel number is also played; e.g. outs {0,1,2} and
    // ins {0,1,3} give checkedInputs_ {0,1}, and input 3 goes unchecked.
    for (size_t i = 0; i < ins.size(); ++i) {
        if (std::find(outs.begin(), outs.end(), ins[i]) == outs.end()) continue;
        checkedInputs_.push_back(i);
        scratch_.emplace_back(frames, 0);
    }
    return ASE_OK;
}

// Caller: the host's thread, with no switch running (the driver not started).
void AsioHost::close_stream() {
    std::lock_guard hold(lock_);
    if (streams_.empty()) return;
    if (check_) streams_.back().channels = check_->results();
    time_stream(streams_.back(), Clock::now());
}

// Nothing when no stream started. Started at 0 s, last switch at 2 s, now 5 s: seconds 5,
// quietSeconds 3.
void AsioHost::time_stream(Stream& stream, Clock::time_point now) {
    if (streamStart_ == Clock::time_point{}) return;
    Clock::time_point last = lastSwitch_ != Clock::time_point{} ? lastSwitch_ : streamStart_;
    stream.seconds = std::chrono::duration<double>(now - streamStart_).count();
    stream.quietSeconds = std::chrono::duration<double>(now - last).count();
}

ASIOError AsioHost::start(std::string* error) {
    std::string ignored;
    if (error == nullptr) error = &ignored;
    if (driver_ == nullptr || !initialised_) {
        *error = "the driver is not initialised";
        return ASE_NotPresent;
    }
    // An already running host adds no stream record.
    if (started_) return ASE_OK;
    // stop does not dispose, so a restart reuses the existing buffers and frames_; the asked rate
    // and size apply only on the first start, and recover's later starts take the preferred size.
    if (!buffersCreated_) {
        ASIOSampleRate current = 0;
        driver_->getSampleRate(&current);
        if (firstStart_ && options_.rate != 0 && static_cast<uint32_t>(current) != options_.rate) {
            if (ASIOError result = driver_->setSampleRate(options_.rate); result != ASE_OK) {
                *error = Text(("the driver refused the rate " + std::to_string(options_.rate) + " Hz").c_str(), result);
                return result;
            }
        }
        int32_t minimum = 0, maximum = 0, preferred = 0, granularity = 0;
        if (ASIOError result = driver_->getBufferSize(&minimum, &maximum, &preferred, &granularity); result != ASE_OK) {
            *error = Text("the driver reports no buffer size", result);
            return result;
        }
        uint32_t frames = firstStart_ && options_.bufferSize != 0 ? options_.bufferSize : static_cast<uint32_t>(preferred);
        if (ASIOError result = create_buffers(frames, error); result != ASE_OK) return result;
    }
    // Read after any setSampleRate, so the record holds the rate that is actually running.
    ASIOSampleRate rate = 0;
    driver_->getSampleRate(&rate);
    DriverDescription now = describe_channels();
    int32_t inputLatency = 0;
    int32_t outputLatency = 0;
    driver_->getLatencies(&inputLatency, &outputLatency);
    {
        // A fresh record and check, with the switch's counters zeroed, all under lock_ before the
        // driver starts switching.
        std::lock_guard hold(lock_);
        Stream stream;
        stream.number = static_cast<uint32_t>(streams_.size() + 1);
        stream.rate = static_cast<uint32_t>(rate);
        stream.bufferSize = frames_;
        stream.inputLatency = inputLatency;
        stream.outputLatency = outputLatency;
        stream.outputNames = std::move(now.outputNames);
        stream.inputNames = std::move(now.inputNames);
        streams_.push_back(stream);
        std::vector<uint32_t> checked;
        // Input entries follow the outputs in infos_, hence the offset outputChannels_.size() + i.
        for (size_t i : checkedInputs_) checked.push_back(static_cast<uint32_t>(infos_[outputChannels_.size() + i].channelNum));
        signal_ = std::make_unique<SignalSource>(options_.signal, stream.rate, stream.number);
        // The driver's round trip, e.g. 150 + 150 = 300 frames, is what the check takes as the one
        // right latency.
        check_ = std::make_unique<LoopbackCheck>(*signal_, frames_, checked, int64_t{inputLatency} + outputLatency);
        expected_ = 0;
        slip_ = 0;
        lateReads_ = 0;
        lastSwitch_ = Clock::time_point{};
        streamStart_ = Clock::now();
        // Cleared so catch_up waits for this stream's first switch rather than an old position.
        lastSeen_.reset();
    }
    if (ASIOError result = driver_->start(); result != ASE_OK) {
        *error = Text(result == ASE_NoClock ? "start failed: the interface has no clock" : "start failed", result);
        // Nothing streamed: the record made ready for it goes again.
        std::lock_guard hold(lock_);
        // Nothing streamed, so the record and check made for it are dropped and the stream counts
        // as never started.
        streams_.pop_back();
        check_.reset();
        streamStart_ = Clock::time_point{};
        return result;
    }
    started_ = true;
    firstStart_ = false;
    // Read outside lock_; used only if no switch has already stored a position, so catch_up has
    // one to compare against.
    auto baseline = sample_position();
    std::lock_guard hold(lock_);
    if (!lastSeen_) lastSeen_ = baseline;
    return ASE_OK;
}

ASIOError AsioHost::stop() {
    if (driver_ == nullptr || !started_) return ASE_OK;
    ASIOError result = driver_->stop();
    // Cleared even when the driver's stop fails; close_stream comes after, when no switch runs.
    started_ = false;
    close_stream();
    return result;
}

ASIOError AsioHost::dispose() {
    if (driver_ == nullptr || !buffersCreated_) return ASE_OK;
    ASIOError result = driver_->disposeBuffers();
    buffersCreated_ = false;
    return result;
}

// stop's and dispose's errors are ignored; afterwards driver_ is null and init must run again
// before start.
void AsioHost::release() {
    if (driver_ == nullptr) return;
    (void)stop();
    (void)dispose();
    driver_->Release();
    driver_ = nullptr;
    initialised_ = false;
}

// The buffers are kept, so a restart reuses the old buffer size; a host that was stopped only gets
// the new rate.
ASIOError AsioHost::change_rate(uint32_t rate) {
    if (driver_ == nullptr) return ASE_NotPresent;
    bool wasRunning = started_;
    (void)stop();
    ASIOError result = driver_->setSampleRate(rate);
    if (result != ASE_OK || !wasRunning) return result;
    return start(nullptr);
}

bool AsioHost::reset_pending() {
    std::lock_guard hold(lock_);
    return resetPending_;
}

AsioHost::Recovery AsioHost::recover(std::string* error) {
    std::string ignored;
    if (error == nullptr) error = &ignored;
    {
        std::lock_guard hold(lock_);
        // Only a pending reset is counted; starting over after a failed recovery adds none.
        if (resetPending_) ++resets_;
        resetPending_ = false;
    }
    release();
    // release nulled driver_, so load creates a new instance from the stored class id; a failure
    // is shown as the HRESULT in hex.
    if (HRESULT created = load(clsid_); FAILED(created)) {
        char text[32];
        std::snprintf(text, sizeof(text), "0x%08X", static_cast<unsigned>(created));
        *error = std::string("creating the driver failed (") + text + ")";
        return Recovery::Failed;
    }
    // A driver that will not init is taken as no device present; it is released so the next
    // recover starts from nothing.
    if (!init(error)) {
        release();
        return Recovery::NoDevice;
    }
    if (ASIOError result = start(error); result != ASE_OK) {
        release();
        // ASE_NotPresent means no device; any other start error is a failure.
        return result == ASE_NotPresent ? Recovery::NoDevice : Recovery::Failed;
    }
    return Recovery::Streaming;
}

// True at once when nothing streams; otherwise waits until the switch has stored exactly the
// position and time read here.
bool AsioHost::catch_up(uint32_t timeoutMs) {
    if (driver_ == nullptr || !started_) return true;
    auto now = sample_position();
    std::unique_lock hold(lock_);
    return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs),
                             [&] { return lastSeen_ && *lastSeen_ == now; });
}

bool AsioHost::wait_for_message(int32_t selector, uint32_t timeoutMs) {
    std::unique_lock hold(lock_);
    return changed_.wait_for(hold, std::chrono::milliseconds(timeoutMs), [&] {
        return std::find(messages_.begin(), messages_.end(), selector) != messages_.end();
    });
}

void AsioHost::wait_for_attention(uint32_t ms) {
    std::unique_lock hold(lock_);
    changed_.wait_for(hold, std::chrono::milliseconds(ms), [&] { return resetPending_ || !events_.empty(); });
}

// Hands over every event so far and leaves the list empty.
std::vector<HostEvent> AsioHost::take_events() {
    std::lock_guard hold(lock_);
    return std::exchange(events_, {});
}

// A copy; while running, the last record gets the check's current results and times up to now.
std::vector<Stream> AsioHost::streams() {
    std::lock_guard hold(lock_);
    std::vector<Stream> all = streams_;
    if (started_ && !all.empty() && check_) {
        all.back().channels = check_->results();
        time_stream(all.back(), Clock::now());
    }
    return all;
}

std::vector<SwitchSeen> AsioHost::switches_seen() {
    std::lock_guard hold(lock_);
    return seen_;
}

std::vector<double> AsioHost::rate_changes() {
    std::lock_guard hold(lock_);
    return rateChanges_;
}

std::vector<int32_t> AsioHost::messages() {
    std::lock_guard hold(lock_);
    return messages_;
}

}  // namespace vexa::asio_host
