/*
 * Runs the service program as a child process under a root folder of its own and follows it from
 * start to exit. Launch builds the environment, redirects the output and spawns the child; Start
 * then tries to connect until the service accepts. The process id and its pidfd are the shared
 * state: Launch sets them and Reap, on which both waiting loops rest, clears them once the child
 * has been collected. Stop asks the child to end, kills it if it does not, and is also called by
 * the destructor before a temporary root is deleted.
 */
#include "src/service/testing/ServiceProcess.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>

#include "platform/folders.h"
#include "src/service/pipe/PipeName.h"

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace tandemix::testing {

namespace {

// The length of one waiting step. Deadlines are checked between steps, so a wait can run over by
// about this much.
constexpr int kPollMs = 20;
constexpr char kRootVariable[] = "TANDEMIX_ROOT";

// Follows the shell's convention for a death by signal: SIGKILL, number 9, gives 137. A status
// that is neither an exit nor a signal gives -1.
int ExitCodeOf(int status) {
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return -1;
}

bool StartsWith(const std::string& text, const char* prefix) {
    return text.compare(0, std::strlen(prefix), prefix) == 0;
}

}  // namespace

// Without a root a temporary one is made and owned. If that fails, root_ stays empty and Launch
// refuses to start anything.
ServiceProcess::ServiceProcess(std::string root, std::string program)
    : root_(std::move(root)), program_(program.empty() ? DefaultProgram() : std::move(program)) {
    if (root_.empty()) {
        char folder[] = "/tmp/tandemix-service-XXXXXX";
        // mkdtemp writes the final name into the array, which is why it is not a constant string.
        // It creates the folder for its owner alone; the chmod lets other users enter it.
        if (mkdtemp(folder) != nullptr) {
            chmod(folder, 0755);
            root_ = folder;
            ownRoot_ = true;
        }
    }
    // Copied into a string before setenv below replaces the value. The destructor puts it back, so
    // objects whose lives overlap must be destroyed in reverse order.
    if (const char* previous = getenv(kRootVariable)) {
        previousRoot_ = previous;
    }
    setenv(kRootVariable, root_.c_str(), 1);
}

ServiceProcess::~ServiceProcess() {
    // The child has to end before its folders are unmounted and deleted.
    if (Running()) {
        Stop();
    }
    if (previousRoot_) {
        setenv(kRootVariable, previousRoot_->c_str(), 1);
    } else {
        unsetenv(kRootVariable);
    }
    // A root given by the caller is kept with its contents. In an owned one the unmount must come
    // first, because a mount point cannot be removed.
    if (ownRoot_) {
        // A service that was killed leaves its devpts instance mounted for the next start.
        umount2((root_ + "/run/tandemix/pts").c_str(), MNT_DETACH);
        // With an error code remove_all reports a failure without throwing, which a destructor
        // must not do.
        std::error_code ignored;
        std::filesystem::remove_all(root_, ignored);
    }
}

std::string ServiceProcess::DefaultProgram() {
    return TANDEMIX_QMZELKSRV;
}

std::string ServiceProcess::SocketPath() const {
    return platform::FolderPath(platform::Folder::Runtime) + "/" + okvlib::kServiceSocketName;
}

std::string ServiceProcess::PortLinksFolder() const {
    return platform::FolderPath(platform::Folder::PortLinks);
}

std::string ServiceProcess::PortLink(std::uint32_t number) const {
    return PortLinksFolder() + "/COM" + std::to_string(number);
}

std::string ServiceProcess::LogFolder() const {
    return platform::FolderPath(platform::Folder::ServiceLogs);
}

std::string ServiceProcess::OutputPath() const {
    return root_ + "/qmzelksrv.out";
}

// Returns the whole output when either marker occurs in it, otherwise an empty string, also when
// there is no file. Launch appends to this file, so a report from an earlier run under the same
// root is still found.
std::string ServiceProcess::SanitizerReport() const {
    std::ifstream file(OutputPath());
    const std::string output((std::istreambuf_iterator<char>(file)),
                             std::istreambuf_iterator<char>());
    for (const char* report : {"Sanitizer", "runtime error"}) {
        if (output.find(report) != std::string::npos) {
            return output;
        }
    }
    return {};
}

std::string ServiceProcess::LogText() const {
    std::string text;
    std::error_code error;
    // With the error code, a missing folder gives no entries and so an empty text. The order of
    // the files is not specified.
    for (const auto& entry : std::filesystem::directory_iterator(LogFolder(), error)) {
        std::ifstream file(entry.path());
        text.append(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    }
    return text;
}

// Returns once the child is spawned, without waiting until it is ready. It refuses when one is
// already running or there is no root.
bool ServiceProcess::Launch(const std::vector<std::string>& environment) {
    if (Running() || root_.empty()) {
        return false;
    }
    // This process's environment, less what the service is given here: its root, the extra
    // entries (each in place of an inherited one of its name) and no notification socket.
    std::vector<std::string> replaced = {"TANDEMIX_ROOT=", "NOTIFY_SOCKET="};
    for (const std::string& entry : environment) {
        // Keeps the '=' in the prefix: "A=1" gives "A=", which replaces an inherited "A=2" but
        // leaves "AB=3" alone.
        replaced.push_back(entry.substr(0, entry.find('=') + 1));
    }
    std::vector<std::string> variables;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string variable = *entry;
        if (std::none_of(replaced.begin(), replaced.end(), [&variable](const std::string& name) {
                return StartsWith(variable, name.c_str());
            })) {
            variables.push_back(variable);
        }
    }
    variables.push_back(std::string(kRootVariable) + "=" + root_);
    variables.insert(variables.end(), environment.begin(), environment.end());
    // These pointers lead into the strings above, so `variables` must not change from here until
    // the spawn. The same holds for `words` and argv.
    std::vector<char*> envp;
    for (auto& variable : variables) {
        envp.push_back(variable.data());
    }
    envp.push_back(nullptr);
    // With a launcher set, its first word is the program that gets spawned, and the service's path
    // becomes its last argument. posix_spawn does not search PATH.
    std::vector<std::string> words = launcher_;
    words.push_back(program_);
    std::vector<char*> argv;
    for (auto& word : words) {
        argv.push_back(word.data());
    }
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const std::string output = OutputPath();
    // Not close-on-exec: the program must find its standard output open, or the first file it
    // opens (its instance lock) would take descriptor 1.
    posix_spawn_file_actions_addopen(&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_APPEND,
                                     0644);
    // The actions run in the order they were added, so descriptor 1 is already the output file
    // when it is copied to 2.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // The service blocks its signals itself; it must not inherit a mask or ignored signals.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none;
    sigemptyset(&none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    // Without these flags the mask and the default signals set above would be ignored.
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int error = posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), envp.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (error != 0) {
        return false;
    }
    pid_ = pid;
    // A pidfd becomes readable when the process ends, so Reap can wait for that with a time limit.
    // If the call fails the value is -1 and Reap asks waitpid at intervals.
    pidfd_ = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    return true;
}

// Ready means that a connection is accepted; each try is closed at once. On a timeout the child is
// left running for Stop or the destructor to end.
bool ServiceProcess::Start(std::chrono::milliseconds timeout,
                           const std::vector<std::string>& environment) {
    if (!Launch(environment)) {
        return false;
    }
    return WaitUntil(
        [this] {
            const int fd = Connect();
            if (fd < 0) {
                return false;
            }
            close(fd);
            return true;
        },
        timeout);
}

// The caller owns the descriptor returned and must close it; -1 stands for any failure.
int ServiceProcess::Connect() const {
    const std::string path = SocketPath();
    sockaddr_un address{};
    // The terminator needs a place too: with Linux's 108-byte field, a path of 107 characters is
    // the longest that fits.
    if (path.size() >= sizeof address.sun_path) {
        return -1;
    }
    address.sun_family = AF_UNIX;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        return -1;
    }
    if (connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Tests the condition before the deadline, so even a timeout of zero tests it once.
bool ServiceProcess::WaitUntil(const std::function<bool()>& condition,
                               std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        if (condition()) {
            return true;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return false;
        }
        // Once the child has ended, further waiting is pointless, so the condition gets one last
        // test. Its exit code is dropped here, and a later WaitExit returns nothing.
        if (Running() && Reap(kPollMs)) {
            return condition();
        }
        if (!Running()) {
            // Nothing to wait on: a short pause on an empty poll.
            poll(nullptr, 0, kPollMs);
        }
    }
}

// Waits up to `ms` for the child to end and collects it. An empty result means not ended or not
// running; an exit code of 0 is still a result.
std::optional<int> ServiceProcess::Reap(int ms) {
    if (!Running()) {
        return std::nullopt;
    }
    if (pidfd_ >= 0) {
        pollfd waiting{pidfd_, POLLIN, 0};
        if (poll(&waiting, 1, ms) <= 0) {
            return std::nullopt;
        }
    }
    int status = 0;
    // A readable pidfd means that the child has ended, so the blocking call returns at once.
    // Without a pidfd WNOHANG keeps it from blocking, and the pause follows below.
    const pid_t ended = waitpid(pid_, &status, pidfd_ >= 0 ? 0 : WNOHANG);
    if (ended != pid_) {
        if (pidfd_ < 0) {
            poll(nullptr, 0, ms);
        }
        return std::nullopt;
    }
    // Once collected, the number can be given to another process, so it must be forgotten before
    // anything sends it a signal.
    pid_ = -1;
    if (pidfd_ >= 0) {
        close(pidfd_);
        pidfd_ = -1;
    }
    return ExitCodeOf(status);
}

// An empty result covers both a timeout and a child that was not running.
std::optional<int> ServiceProcess::WaitExit(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (Running()) {
        if (auto code = Reap(kPollMs)) {
            return code;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// A flock belongs to the open file, so a process that inherited the descriptor can hold it after
// the service has ended. Returns without a word when the deadline passes.
void ServiceProcess::WaitForInstanceLock(std::chrono::steady_clock::time_point deadline) const {
    const std::string path = platform::FolderPath(platform::Folder::Runtime) + "/qmzelksrv.lock";
    const int fd = open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) {
        return;  // no service made one
    }
    while (flock(fd, LOCK_EX | LOCK_NB) != 0 && std::chrono::steady_clock::now() < deadline) {
        poll(nullptr, 0, kPollMs);
    }
    close(fd);  // lets go of the lock if it was taken
}

// One deadline covers both waits: if the child takes 3 of 5 seconds to exit, 2 are left for the
// lock. A child that had to be killed gives -1, not 137.
int ServiceProcess::Stop(std::chrono::milliseconds timeout) {
    if (!Running()) {
        return -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    kill(pid_, SIGTERM);
    if (auto code = WaitExit(timeout)) {
        WaitForInstanceLock(deadline);
        return *code;
    }
    kill(pid_, SIGKILL);
    // SIGKILL cannot be caught, but the child must still be collected or it would remain as a
    // zombie.
    WaitExit(std::chrono::seconds(10));
    return -1;
}

}  // namespace tandemix::testing
