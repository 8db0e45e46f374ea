// The control panel program run as its own process, with its own home folder,
// display and machine socket, its output kept in a file.
#pragma once

#include <optional>
#include <string>

#include <sys/types.h>

namespace cpl::test {

class PanelProcess {
public:
    // `machineSocket` is where the program finds vexa-machine (VEXA_MACHINE_SOCKET);
    // `instance` names the panel's instance (VEXA_PANEL_INSTANCE; none when empty).
    PanelProcess(const std::string& program, const std::string& display, const std::string& home,
                 const std::string& machineSocket, const std::string& instance, const std::string& outputFile);
    ~PanelProcess();  // ends the program if it still runs
    PanelProcess(const PanelProcess&) = delete;
    PanelProcess& operator=(const PanelProcess&) = delete;

    bool started() const { return pid_ > 0; }

    // The exit status once the program has ended (a signal counts as 128 + its number).
    std::optional<int> exitStatus();

    void signal(int number);

    // What the program wrote to its standard output and error.
    std::string output() const;

private:
    pid_t pid_ = -1;
    std::optional<int> status_;
    std::string outputFile_;
};

// The machine-wide lock by which JUCE keeps a second panel out (a file under
// /var/tmp named after the application), held as a user's open panel holds
// it, for the object's life; when another process holds it already (a user's
// panel does), that is left as it is.
class UsersPanelLock {
public:
    UsersPanelLock();
    ~UsersPanelLock();
    UsersPanelLock(const UsersPanelLock&) = delete;
    UsersPanelLock& operator=(const UsersPanelLock&) = delete;

    // Whether some process holds the lock now (this one included).
    bool held() const { return held_; }

private:
    int fd_ = -1;
    bool held_ = false;
};

}  // namespace cpl::test
