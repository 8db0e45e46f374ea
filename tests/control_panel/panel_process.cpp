/*
 * Runs the control panel program as a child process with posix_spawn, passing a rewritten
 * environment and appending its standard output and error to one file. The child is reaped lazily
 * with a non-blocking waitpid, its status is cached, and a child still running at destruction is
 * killed and waited for. UsersPanelLock either takes JUCE's single-instance file lock or records
 * that another process already holds it.
 */
#include "panel_process.h"

#include <csignal>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace cpl::test {

PanelProcess::PanelProcess(const std::string& program, const std::string& display, const std::string& home,
                           const std::string& machineSocket, const std::string& instance, const std::string& outputFile)
    : outputFile_(outputFile) {
    // The test's own environment (sanitizer options included) with the home,
    // display, machine and instance replaced.
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
        // Inherited copies of the four variables are dropped, so each appears once, with this
        // case's value.
        if (std::strncmp(*e, "HOME=", 5) == 0 || std::strncmp(*e, "DISPLAY=", 8) == 0 ||
            std::strncmp(*e, "VEXA_MACHINE_SOCKET=", 20) == 0 || std::strncmp(*e, "VEXA_PANEL_INSTANCE=", 20) == 0)
            continue;
        env.emplace_back(*e);
    }
    env.push_back("HOME=" + home);
    env.push_back("DISPLAY=" + display);
    env.push_back("VEXA_MACHINE_SOCKET=" + machineSocket);
    if (!instance.empty()) env.push_back("VEXA_PANEL_INSTANCE=" + instance);
    std::vector<char*> envp;
    // The envp pointers point into the strings in env, which stay alive until posix_spawn has
    // returned.
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);

    std::string path = program;
    char* argv[] = {path.data(), nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output is opened first and then duplicated onto descriptor 2, so both streams
    // append to the same file.
    posix_spawn_file_actions_addopen(&actions, 1, outputFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    // If the spawn fails, pid_ stays -1, so started() is false and exitStatus() returns nothing.
    if (posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data()) == 0) pid_ = pid;
    posix_spawn_file_actions_destroy(&actions);
}

PanelProcess::~PanelProcess() {
    if (pid_ > 0 && !exitStatus()) {
        ::kill(pid_, SIGKILL);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

std::optional<int> PanelProcess::exitStatus() {
    // Once a status is cached, waitpid is not called again on the reaped pid.
    if (status_ || pid_ <= 0) return status_;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) != pid_) return std::nullopt;
    // A child killed by SIGKILL (9) reports 137.
    status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return status_;
}

void PanelProcess::signal(int number) {
    if (pid_ > 0 && !exitStatus()) ::kill(pid_, number);
}

std::string PanelProcess::output() const {
    std::ifstream in(outputFile_);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// JUCE's own lock: a whole-file write lock (fcntl) on a file in /var/tmp, else /tmp.
UsersPanelLock::UsersPanelLock() {
    const char* folder = ::access("/var/tmp", F_OK) == 0 ? "/var/tmp" : "/tmp";
    const std::string path = std::string(folder) + "/juceAppLock_QUVVexaUSB Control Panel";
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ < 0) return;
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    // F_SETLK does not block, and a zeroed l_len covers the whole file; if it is refused, F_GETLK
    // reports whether another process holds the lock.
    if (::fcntl(fd_, F_SETLK, &lock) == 0) {
        held_ = true;
        return;
    }
    struct flock query {};
    query.l_type = F_WRLCK;
    query.l_whence = SEEK_SET;
    held_ = ::fcntl(fd_, F_GETLK, &query) == 0 && query.l_type != F_UNLCK;
}

UsersPanelLock::~UsersPanelLock() {
    if (fd_ >= 0) ::close(fd_);  // closing lets go of the lock
}

}  // namespace cpl::test
