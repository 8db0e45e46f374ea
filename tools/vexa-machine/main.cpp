// vexa-machine: boots the simulated machine in real time with the system's
// drivers and the simulated interfaces named by --device plugged in (one
// Cantile-QE without the flag), and serves other programs over a Unix socket
// until SIGINT or SIGTERM, when it shuts down and saves the registry. On its
// standard input it takes "plug MODEL", "unplug N" (N the port number it
// printed when plugging), "midi PORT BYTE..." (sends the hex bytes out of
// MIDI port PORT of the current interface through the MIDI output child's
// driver, lets the interface loop them back, and prints what the MIDI input
// child's driver received), "tone [RATE [BITS [MS]]]" (the WDM audio
// driver's stand-in plays a 997 Hz tone into its render stream for MS
// milliseconds, 1000 by default, at RATE Hz, 48000 by default, with 16 or 24
// BITS, 24 by default; the interface loops it back, and the machine prints
// the level and latency of what the capture stream received and whether it
// is bit-exact; other commands run while it plays), "sleep [d1|d2|d3|hibernate]"
// and "wake" (the machine sleeps, its interfaces leaving D0 for that state,
// d3 by default, and wakes, bringing them back), "root remove" / "root add"
// (the root device goes, with its interfaces, and comes back at the same
// instance id) and "clock lose [PORT]" / "clock back [PORT]" (the interface
// in PORT, the first one plugged by default, loses the external clock its
// converters run on, or gets it back).
//
// The simulated hardware keeps wall-clock time, so when the system lets it
// (root, or the real-time privilege) the machine runs in real-time
// scheduling, above the audio threads of the programs it serves;
// --no-real-time keeps it at normal scheduling.
//
//   vexa-machine [--state DIR] [--socket PATH] [--device cantile-qe|cantile-qk|none]... [--no-real-time]
#include <sched.h>
#include <signal.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/machine/machine.h"
#include "platform/machine/pnp_children.h"
#include "platform/machine/pnp_manager.h"
#include "platform/machine/socket_server.h"
#include "platform/machine/work_queue.h"
#include "platform/win32/user_process.h"
#include "midi_check.h"
#include "standard_machine.h"
#include "tone_check.h"

namespace {

constexpr int kUsageError = 2;
// Above an ASIO host's "Pro Audio" thread (a few steps over the lowest real-time priority).
constexpr int kRealTimePriority = 10;

int Usage() {
    std::fprintf(stderr,
                 "usage: vexa-machine [--state DIR] [--socket PATH] [--device cantile-qe|cantile-qk|none]... "
                 "[--no-real-time]\n"
                 "  standard input: plug cantile-qe|cantile-qk, unplug PORT, midi PORT BYTE..., tone [RATE [BITS [MS]]],\n"
                 "  sleep [d1|d2|d3|hibernate], wake, root remove|add, clock lose|back [PORT]\n");
    return kUsageError;
}

// A port number typed on standard input; 0, which no port has, when it is none.
unsigned PortNumber(const std::string& text) {
    try {
        return static_cast<unsigned>(std::stoul(text));
    } catch (const std::exception&) {
        return 0;
    }
}

void Say(const std::string& line) {
    std::printf("vexa-machine: %s\n", line.c_str());
    std::fflush(stdout);
}

// The USB ports, changed by the boot and by commands on standard input.
struct Ports {
    std::mutex lock;
    bool stopping = false;  // guarded by lock
    vexa::machine::SimulatedPorts ports;
    std::unique_ptr<vexa::machine::MidiCheck> midi;  // set before standard input is read
    std::unique_ptr<vexa::machine::ToneCheck> tone;  // set before standard input is read
    platform::Machine* machine = nullptr;            // set before standard input is read
    platform::DevNode* root = nullptr;               // guarded by lock; null while the root device is removed
    std::string sleeping;                            // guarded by lock: the state the machine sleeps in; empty awake
    // The tone that plays while other commands run; guarded by lock, joined
    // before the next one starts and at shut-down.
    std::thread toneThread;
    bool tonePlaying = false;  // guarded by lock

    void plug(const std::string& name) {
        auto model = vexa::machine::model_by_name(name);
        if (!model) {
            Say("unknown model '" + name + "' (cantile-qe or cantile-qk)");
            return;
        }
        std::lock_guard hold(lock);
        if (stopping) return;
        if (!sleeping.empty()) {
            Say("the machine sleeps: wake it before plugging an interface in");
            return;
        }
        const auto& port = ports.plug(*model);
        bool started = port.node->state == platform::NodeState::Started;
        Say("plugged " + name + " into port " + std::to_string(port.number) +
            (started ? "" : " (its driver did not start)"));
    }

    void unplug(const std::string& number) {
        unsigned port = 0;
        try {
            port = static_cast<unsigned>(std::stoul(number));
        } catch (const std::exception&) {
            Say("unplug needs a port number, not '" + number + "'");
            return;
        }
        std::lock_guard hold(lock);
        if (stopping) return;
        Say(ports.unplug(port) ? "unplugged port " + number : "nothing is plugged into port " + number);
    }

    void send_midi(const std::string& port, const std::vector<std::string>& words) {
        std::vector<uint8_t> bytes;
        const unsigned number = PortNumber(port);
        if (number == 0 || !vexa::machine::ParseMidiBytes(words, &bytes)) {
            Say("midi needs a port number from 1 and hex bytes, as in 'midi 1 90 3c 64'");
            return;
        }
        std::lock_guard hold(lock);
        if (stopping) return;
        Say(midi->run(number, bytes));
    }

    void play_tone(const std::vector<std::string>& words) {
        unsigned long values[3] = {48000, 24, 1000};
        try {
            for (size_t i = 1; i < words.size() && i <= 3; ++i) values[i - 1] = std::stoul(words[i]);
        } catch (const std::exception&) {
            values[0] = 0;
        }
        constexpr unsigned long kMaxMs = 60000;
        if (words.size() > 4 || values[0] == 0 || (values[1] != 16 && values[1] != 24) || values[2] == 0 ||
            values[2] > kMaxMs) {
            Say("tone takes a rate, 16 or 24 bits and up to 60000 ms, as in 'tone 48000 24 1000'");
            return;
        }
        std::lock_guard hold(lock);
        if (stopping) return;
        if (tonePlaying) {
            Say("a tone plays already: wait for its line");
            return;
        }
        if (toneThread.joinable()) toneThread.join();
        tonePlaying = true;
        auto rate = static_cast<uint32_t>(values[0]);
        auto bits = static_cast<uint32_t>(values[1]);
        auto ms = static_cast<unsigned>(values[2]);
        // It plays on a thread of its own, so that the machine can sleep, wake
        // or lose the interface while it plays.
        toneThread = std::thread([this, rate, bits, ms] {
            std::string line = tone->run(rate, bits, ms, [&] {
                Say("tone at " + std::to_string(rate) + " Hz, " + std::to_string(bits) + " bits: playing for " +
                    std::to_string(ms) + " ms");
            });
            std::lock_guard done(lock);
            Say(line);
            tonePlaying = false;
        });
    }

    // Cuts a tone that still plays and waits for it. Called once `stopping` is set.
    void finish_tone() {
        if (tone) tone->cancel();
        if (toneThread.joinable()) toneThread.join();
    }

    // Runs `step` on each interface in `state`; says which failed (`failure`) and counts the others. Caller holds lock.
    template <typename Fn>
    unsigned each_port(platform::NodeState state, const char* failure, Fn step) {
        unsigned count = 0;
        for (const auto& port : ports.ports()) {
            if (port.node->state != state) continue;
            NTSTATUS status = step(*port.node);
            if (NT_SUCCESS(status)) {
                ++count;
                continue;
            }
            char text[96];
            std::snprintf(text, sizeof(text), "port %u %s (status 0x%08X)", port.number, failure,
                          static_cast<unsigned>(status));
            Say(text);
        }
        return count;
    }

    // The machine sleeps (its interfaces leave D0 for `target`) or wakes (they come back).
    void sleep(const std::string& target) {
        struct Target {
            const char* name;
            DEVICE_POWER_STATE state;
            POWER_ACTION action;
        };
        static const Target kTargets[] = {{"d1", PowerDeviceD1, PowerActionSleep},
                                          {"d2", PowerDeviceD2, PowerActionSleep},
                                          {"d3", PowerDeviceD3, PowerActionSleep},
                                          {"hibernate", PowerDeviceD3, PowerActionHibernate}};
        const Target* chosen = nullptr;
        for (const Target& t : kTargets) {
            if (target == t.name) chosen = &t;
        }
        if (chosen == nullptr) {
            Say("sleep takes d1, d2, d3 or hibernate, not '" + target + "'");
            return;
        }
        std::lock_guard hold(lock);
        if (stopping) return;
        if (!sleeping.empty()) {
            Say("the machine sleeps already (" + sleeping + ")");
            return;
        }
        unsigned count = each_port(platform::NodeState::Started, "did not leave D0", [&](platform::DevNode& node) {
            return machine->pnp().suspend(node, chosen->state, chosen->action);
        });
        sleeping = chosen->name;
        Say("asleep (" + sleeping + "): " + std::to_string(count) + (count == 1 ? " interface" : " interfaces") +
            " left D0");
    }

    void wake() {
        std::lock_guard hold(lock);
        if (stopping) return;
        if (sleeping.empty()) {
            Say("the machine is awake");
            return;
        }
        unsigned count = each_port(platform::NodeState::Suspended, "did not come back to D0",
                                   [&](platform::DevNode& node) { return machine->pnp().resume(node); });
        // The root driver binds what slept through its arrival on a work item, and its children follow.
        machine->workers().drain();
        platform::wait_for_pnp_idle();
        sleeping.clear();
        Say("awake: " + std::to_string(count) + (count == 1 ? " interface" : " interfaces") + " back in D0");
    }

    // Removes the root device or adds it again; its driver sees its interfaces go and come.
    void change_root(const std::string& what) {
        std::lock_guard hold(lock);
        if (stopping) return;
        if (what == "remove" && root != nullptr) {
            machine->pnp().remove(*root);
            platform::wait_for_pnp_idle();
            root = nullptr;
            Say("removed the root device");
        } else if (what == "add" && root == nullptr) {
            root = machine->pnp().add_node(vexa::machine::kRootInstanceId, {vexa::machine::kRootHardwareId},
                                           vexa::machine::kRootService);
            platform::wait_for_pnp_idle();
            bool started = root->state == platform::NodeState::Started;
            Say(std::string("added the root device") + (started ? "" : " (its driver did not start)"));
        } else {
            Say(root != nullptr ? "the root device is there" : "the root device is removed");
        }
    }

    // The interface in port `number` (the first one plugged when empty) loses
    // its external clock or gets it back; its firmware announces the change.
    void change_clock(const std::string& what, const std::string& number) {
        const unsigned port = PortNumber(number);  // 0 when empty: the first one plugged
        if ((what != "lose" && what != "back") || (!number.empty() && port == 0)) {
            Say("clock takes lose or back and a port number, as in 'clock lose 1'");
            return;
        }
        std::lock_guard hold(lock);
        if (stopping) return;
        for (const auto& plugged : ports.ports()) {
            if (port != 0 && plugged.number != port) continue;
            plugged.device->set_external_clock(what == "back");
            Say("port " + std::to_string(plugged.number) +
                (what == "back" ? " has its external clock back" : " lost its external clock"));
            return;
        }
        Say(port != 0 ? "nothing is plugged into port " + number : "nothing is plugged in");
    }

    void run_command(const std::string& line) {
        std::istringstream stream(line);
        std::vector<std::string> words;
        for (std::string word; stream >> word;) words.push_back(word);
        if (words.empty()) return;
        const std::string& command = words[0];
        if (command == "plug" && words.size() == 2) {
            plug(words[1]);
        } else if (command == "unplug" && words.size() == 2) {
            unplug(words[1]);
        } else if (command == "midi" && words.size() >= 3) {
            send_midi(words[1], std::vector<std::string>(words.begin() + 2, words.end()));
        } else if (command == "tone") {
            play_tone(words);
        } else if (command == "root" && words.size() == 2) {
            change_root(words[1]);
        } else if (command == "sleep" && words.size() <= 2) {
            sleep(words.size() == 2 ? words[1] : "d3");
        } else if (command == "wake" && words.size() == 1) {
            wake();
        } else if (command == "clock" && (words.size() == 2 || words.size() == 3)) {
            change_clock(words[1], words.size() == 3 ? words[2] : std::string());
        } else {
            Say("unknown command '" + line +
                "' (plug MODEL, unplug PORT, midi PORT BYTE..., tone [RATE [BITS [MS]]], sleep [d1|d2|d3|hibernate], "
                "wake, root remove|add, clock lose|back [PORT])");
        }
    }
};

}  // namespace

int main(int argc, char** argv) {
    std::filesystem::path stateDir = vexa::machine::default_state_dir();
    std::string socketPath = platform::win32::default_socket_path();
    std::vector<std::string> devices;
    bool deviceGiven = false;
    bool realTime = true;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            Usage();
            return 0;
        }
        if (arg == "--no-real-time") {
            realTime = false;
            continue;
        }
        if (i + 1 >= argc) return Usage();
        if (arg == "--state") {
            stateDir = argv[++i];
        } else if (arg == "--socket") {
            socketPath = argv[++i];
        } else if (arg == "--device") {
            deviceGiven = true;
            std::string model = argv[++i];
            if (model != "none" && !vexa::machine::model_by_name(model)) {
                std::fprintf(stderr, "vexa-machine: unknown model '%s' (cantile-qe, cantile-qk or none)\n",
                             model.c_str());
                return kUsageError;
            }
            if (model != "none") devices.push_back(model);
        } else {
            return Usage();
        }
    }

    // Every thread the machine starts inherits the scheduling and the blocked signals.
    bool inRealTime = false;
    if (realTime) {
        sched_param priority{};
        priority.sched_priority = kRealTimePriority;
        inRealTime = sched_setscheduler(0, SCHED_FIFO, &priority) == 0;
    }
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    std::error_code ignored;
    std::filesystem::create_directories(std::filesystem::path(socketPath).parent_path(), ignored);

    platform::MachineOptions options;
    options.clockMode = platform::Clock::Mode::RealTime;
    options.stateDir = stateDir;
    static Ports ports;  // outlives the detached reader of standard input
    ports.midi = std::make_unique<vexa::machine::MidiCheck>(vexa::machine::default_driver_dir());
    ports.tone = std::make_unique<vexa::machine::ToneCheck>(vexa::machine::default_driver_dir());
    platform::Machine machine(options);
    vexa::machine::AsioRegistration asio = vexa::machine::AsioRegistration::NotBuilt;
    platform::DevNode* root = vexa::machine::boot_standard_machine(machine, vexa::machine::default_driver_dir(), {},
                                                                   vexa::machine::default_driver_dir(), &asio);
    if (root->state != platform::NodeState::Started) {
        std::fprintf(stderr, "vexa-machine: the root driver did not start (status 0x%08X)\n",
                     static_cast<unsigned>(root->lastStatus));
        return 1;
    }
    ports.machine = &machine;
    ports.root = root;
    Say(inRealTime ? "running in real-time scheduling"
                   : realTime ? "running at normal scheduling (real time is not permitted here)"
                              : "running at normal scheduling");
    if (asio == vexa::machine::AsioRegistration::Registered) {
        Say("registered the ASIO driver \"ASIO QUV VEXA USB Platform\"");
    } else {
        Say(asio == vexa::machine::AsioRegistration::NotBuilt ? "the ASIO driver is not built: ASIO hosts find none"
                                                             : "registering the ASIO driver failed");
    }
    if (!deviceGiven) devices.push_back("cantile-qe");
    for (const std::string& model : devices) ports.plug(model);

    platform::SocketServer server(socketPath, [](ULONG id, const std::string& name, bool running) {
        std::printf("vexa-machine: process %u (%s) %s\n", id, name.c_str(), running ? "connected" : "ended");
        std::fflush(stdout);
    });
    std::string error;
    if (!server.start(&error)) {
        std::fprintf(stderr, "vexa-machine: cannot serve: %s\n", error.c_str());
        return 1;
    }
    std::printf("vexa-machine: ready on %s (state in %s)\n", socketPath.c_str(), stateDir.c_str());
    std::fflush(stdout);

    std::thread([] {
        std::string line;
        while (std::getline(std::cin, line)) ports.run_command(line);
    }).detach();

    int received = 0;
    sigwait(&stopSignals, &received);
    {
        std::lock_guard hold(ports.lock);
        ports.stopping = true;
    }
    ports.finish_tone();
    std::printf("vexa-machine: %s, shutting down\n", received == SIGINT ? "interrupted" : "terminated");
    std::fflush(stdout);
    server.stop();
    machine.shutdown();
    return 0;
}
