// unit_sandbox: runs a program inside the sandbox that the [Service] section of a systemd unit file
// asks for, set up as systemd sets it up, for the tests that start the service as its unit does
// (no systemd runs where the tests run).
//
//   unit_sandbox [--without CAP_NAME] UNIT-FILE PROGRAM [ARGUMENT...]
//
// The namespaces (PrivateNetwork=, ProtectHostname=) and the system call filter (the seccomp part
// of RestrictAddressFamilies=, LockPersonality=, MemoryDenyWriteExecute=, RestrictNamespaces=,
// RestrictSUIDSGID=, SystemCallArchitectures=, SystemCallFilter= and ProtectHostname=) are set up
// here; NoNewPrivileges= and CapabilityBoundingSet= are left to util-linux setpriv, which then
// executes the program, so the program keeps this process's id. --without takes one capability
// out of the unit's set. A setting this program cannot reproduce ends it with 125 before anything
// runs, so that no setting of the unit goes untried; so does one that gives the service a mount
// namespace of its own, in which its devpts instance would be hidden from every client.
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/personality.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr int kCannotTry = 125;

using Program = std::vector<sock_filter>;
using Settings = std::map<std::string, std::vector<std::string>>;

// Settings that systemd acts on without restricting the process.
const std::set<std::string> kNoSandbox = {"Type",         "NotifyAccess", "ExecStart",
                                          "ExecStopPost", "Restart",      "RestartSec"};
// Settings that give the unit a mount namespace of its own.
const std::set<std::string> kMountNamespace = {
    "ProtectSystem",         "ProtectHome",          "PrivateTmp",          "PrivateDevices",
    "ProtectKernelTunables", "ProtectKernelModules", "ProtectKernelLogs",   "ProtectControlGroups",
    "ProtectProc",           "ProcSubset",           "PrivateIPC",          "ReadOnlyPaths",
    "ReadWritePaths",        "InaccessiblePaths",    "TemporaryFileSystem", "BindPaths",
    "BindReadOnlyPaths",     "RootDirectory",        "RootImage",           "MountFlags"};

#if defined(__x86_64__)
constexpr std::uint32_t kNativeArchitecture = AUDIT_ARCH_X86_64;
// The system call groups of SystemCallFilter= that the service may go without, as systemd 252
// lists them (systemd-analyze syscall-filter), the calls that exist on x86-64.
const std::map<std::string, std::vector<int>> kGroups = {
    {"@clock", {SYS_adjtimex, SYS_clock_adjtime, SYS_clock_settime, SYS_settimeofday}},
    {"@cpu-emulation", {SYS_modify_ldt}},
    {"@debug", {SYS_lookup_dcookie, SYS_perf_event_open, SYS_pidfd_getfd, SYS_ptrace}},
    {"@module", {SYS_delete_module, SYS_finit_module, SYS_init_module}},
    {"@obsolete",
     {SYS__sysctl, SYS_afs_syscall, SYS_create_module, SYS_get_kernel_syms, SYS_getpmsg,
      SYS_putpmsg, SYS_query_module, SYS_security, SYS_sysfs, SYS_tuxcall, SYS_uselib, SYS_ustat,
      SYS_vserver}},
    {"@raw-io", {SYS_ioperm, SYS_iopl}},
    {"@reboot", {SYS_kexec_file_load, SYS_kexec_load, SYS_reboot}},
    {"@swap", {SYS_swapoff, SYS_swapon}},
};
#else
constexpr std::uint32_t kNativeArchitecture = 0;  // the filter is written for x86-64 only
const std::map<std::string, std::vector<int>> kGroups;
#endif
// The namespace flags RestrictNamespaces=yes refuses.
constexpr std::uint32_t kNewNamespaces = CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS |
                                         CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET;
constexpr std::uint32_t kSetIds = S_ISUID | S_ISGID;

[[noreturn]] void Refuse(const std::string& why) {
    std::fprintf(stderr, "unit_sandbox: %s\n", why.c_str());
    std::exit(kCannotTry);
}

std::string Trimmed(const std::string& text) {
    const std::size_t first = text.find_first_not_of(" \t");
    const std::size_t last = text.find_last_not_of(" \t\r");
    return first == std::string::npos ? "" : text.substr(first, last - first + 1);
}

std::vector<std::string> Words(const std::vector<std::string>& values) {
    std::vector<std::string> words;
    for (const std::string& value : values) {
        std::istringstream stream(value);
        for (std::string word; stream >> word;) {
            words.push_back(word);
        }
    }
    return words;
}

// The [Service] section's settings, each with its values in order.
Settings ServiceSettings(const std::string& path) {
    std::ifstream unit(path);
    if (!unit) {
        Refuse("cannot read " + path);
    }
    Settings settings;
    bool inService = false;
    for (std::string line; std::getline(unit, line);) {
        line = Trimmed(line);
        if (line.empty() || line[0] == '#' || line[0] == ';') {
            continue;
        }
        if (line[0] == '[') {
            inService = line == "[Service]";
            continue;
        }
        const std::size_t equals = line.find('=');
        if (inService && equals != std::string::npos) {
            settings[Trimmed(line.substr(0, equals))].push_back(Trimmed(line.substr(equals + 1)));
        }
    }
    return settings;
}

// Whether a yes/no setting is on; any other value cannot be tried.
bool IsOn(const Settings& settings, const std::string& key) {
    const auto found = settings.find(key);
    if (found == settings.end() || found->second.back() == "no") {
        return false;
    }
    if (found->second.back() != "yes") {
        Refuse(key + "=" + found->second.back() + " is not yes or no");
    }
    return true;
}

sock_filter Statement(std::uint16_t code, std::uint32_t value) {
    return BPF_STMT(code, value);
}

sock_filter Jump(std::uint16_t code, std::uint32_t value, std::uint8_t ifTrue,
                 std::uint8_t ifFalse) {
    return BPF_JUMP(code, value, ifTrue, ifFalse);
}

sock_filter LoadArgument(int index) {
    // The low half of the argument (little endian): every value checked here fits in it.
    return Statement(BPF_LD | BPF_W | BPF_ABS,
                     offsetof(seccomp_data, args) + 8 * static_cast<std::uint32_t>(index));
}

// Adds `block` for the system call `number`: the block returns its action, or runs off its end
// (the call passes this rule).
void AddRule(Program& program, int number, const Program& block) {
    program.push_back(Statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
    program.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(number), 0,
                           static_cast<std::uint8_t>(block.size())));
    program.insert(program.end(), block.begin(), block.end());
}

Program Always(std::uint32_t action) {
    return {Statement(BPF_RET | BPF_K, action)};
}

// The action when any of the bits is set in the argument.
Program WhenAnyBit(int argument, std::uint32_t bits, std::uint32_t action) {
    return {LoadArgument(argument), Jump(BPF_JMP | BPF_JSET | BPF_K, bits, 0, 1),
            Statement(BPF_RET | BPF_K, action)};
}

// The action when all of the bits are set in the argument.
Program WhenAllBits(int argument, std::uint32_t bits, std::uint32_t action) {
    return {LoadArgument(argument), Statement(BPF_ALU | BPF_AND | BPF_K, bits),
            Jump(BPF_JMP | BPF_JEQ | BPF_K, bits, 0, 1), Statement(BPF_RET | BPF_K, action)};
}

// The action when the argument is none of the values.
Program WhenNoneOf(int argument, const std::vector<std::uint32_t>& values, std::uint32_t action) {
    Program block = {LoadArgument(argument)};
    for (std::size_t i = 0; i < values.size(); ++i) {
        block.push_back(Jump(BPF_JMP | BPF_JEQ | BPF_K, values[i],
                             static_cast<std::uint8_t>(values.size() - i), 0));
    }
    block.push_back(Statement(BPF_RET | BPF_K, action));
    return block;
}

std::uint32_t Error(int number) {
    return SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(number) & SECCOMP_RET_DATA);
}

std::uint32_t AddressFamily(const std::string& name) {
    static const std::map<std::string, std::uint32_t> families = {
        {"AF_UNIX", AF_UNIX},       {"AF_INET", AF_INET},     {"AF_INET6", AF_INET6},
        {"AF_NETLINK", AF_NETLINK}, {"AF_PACKET", AF_PACKET},
    };
    const auto found = families.find(name);
    if (found == families.end()) {
        Refuse("RestrictAddressFamilies=: unknown family " + name);
    }
    return found->second;
}

// The rules of the settings that filter system calls, in the order systemd lists them.
Program FilterRules(const Settings& settings) {
    Program rules;
    if (settings.count("RestrictAddressFamilies") != 0) {
        std::vector<std::uint32_t> allowed;
        for (const std::string& word : Words(settings.at("RestrictAddressFamilies"))) {
            if (word[0] == '~') {
                Refuse("RestrictAddressFamilies=~ (a deny list) cannot be tried");
            }
            allowed.push_back(AddressFamily(word));
        }
        AddRule(rules, SYS_socket, WhenNoneOf(0, allowed, Error(EAFNOSUPPORT)));
    }
    if (IsOn(settings, "LockPersonality")) {
        const auto current = static_cast<std::uint32_t>(personality(0xffffffff));
        AddRule(rules, SYS_personality, WhenNoneOf(0, {current, 0xffffffff}, Error(EPERM)));
    }
    if (IsOn(settings, "MemoryDenyWriteExecute")) {
        AddRule(rules, SYS_mmap, WhenAllBits(2, PROT_WRITE | PROT_EXEC, Error(EPERM)));
        AddRule(rules, SYS_mprotect, WhenAnyBit(2, PROT_EXEC, Error(EPERM)));
        AddRule(rules, SYS_pkey_mprotect, WhenAnyBit(2, PROT_EXEC, Error(EPERM)));
        AddRule(rules, SYS_shmat, WhenAnyBit(2, SHM_EXEC, Error(EPERM)));
    }
    if (IsOn(settings, "RestrictNamespaces")) {
        AddRule(rules, SYS_unshare, WhenAnyBit(0, kNewNamespaces, Error(EPERM)));
        AddRule(rules, SYS_clone, WhenAnyBit(0, kNewNamespaces, Error(EPERM)));
        AddRule(rules, SYS_setns, Always(Error(EPERM)));
        // As systemd does: clone3's flags lie in memory the filter cannot read; the C library
        // falls back to clone.
        AddRule(rules, SYS_clone3, Always(Error(ENOSYS)));
    }
    if (IsOn(settings, "RestrictSUIDSGID")) {
        // The mode argument of each call that sets one (glibc passes 0 to an open without
        // O_CREAT).
        const std::pair<int, int> calls[] = {
            {SYS_chmod, 1}, {SYS_fchmod, 1},  {SYS_fchmodat, 2}, {SYS_mkdir, 1},  {SYS_mkdirat, 2},
            {SYS_mknod, 1}, {SYS_mknodat, 2}, {SYS_open, 2},     {SYS_openat, 3}, {SYS_creat, 1}};
        for (const auto& [number, mode] : calls) {
            AddRule(rules, number, WhenAnyBit(mode, kSetIds, Error(EPERM)));
        }
    }
    if (IsOn(settings, "RestrictRealtime")) {
        // Only the policies that are not real time, with or without SCHED_RESET_ON_FORK.
        std::vector<std::uint32_t> allowed;
        for (const int policy : {SCHED_OTHER, SCHED_BATCH, SCHED_IDLE}) {
            allowed.push_back(static_cast<std::uint32_t>(policy));
            allowed.push_back(static_cast<std::uint32_t>(policy | SCHED_RESET_ON_FORK));
        }
        AddRule(rules, SYS_sched_setscheduler, WhenNoneOf(1, allowed, Error(EPERM)));
    }
    if (IsOn(settings, "ProtectHostname")) {
        AddRule(rules, SYS_sethostname, Always(Error(EPERM)));
        AddRule(rules, SYS_setdomainname, Always(Error(EPERM)));
    }
    if (settings.count("SystemCallFilter") != 0) {
        for (const std::string& value : settings.at("SystemCallFilter")) {
            if (value.empty() || value[0] != '~') {
                Refuse("SystemCallFilter= without ~ (an allow list) cannot be tried");
            }
            for (const std::string& name : Words({value.substr(1)})) {
                const auto group = kGroups.find(name);
                if (group == kGroups.end()) {
                    Refuse("SystemCallFilter=: the group " + name + " cannot be tried");
                }
                for (const int number : group->second) {
                    AddRule(rules, number, Always(SECCOMP_RET_KILL_PROCESS));
                }
            }
        }
    }
    return rules;
}

// The whole filter: another architecture's calls are killed with SystemCallArchitectures=native
// (and x32's, which share the architecture), else let through; then the rules; then allowed.
Program Filter(const Settings& settings, const Program& rules) {
    bool nativeOnly = false;
    if (settings.count("SystemCallArchitectures") != 0) {
        if (settings.at("SystemCallArchitectures").back() != "native") {
            Refuse("SystemCallArchitectures= other than native cannot be tried");
        }
        nativeOnly = true;
    }
    const std::uint32_t foreign = nativeOnly ? SECCOMP_RET_KILL_PROCESS : SECCOMP_RET_ALLOW;
    Program program = {
        Statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, arch)),
        Jump(BPF_JMP | BPF_JEQ | BPF_K, kNativeArchitecture, 1, 0),
        Statement(BPF_RET | BPF_K, foreign),
        Statement(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        Jump(BPF_JMP | BPF_JGE | BPF_K, 0x40000000, 0, 1),  // x32's calls
        Statement(BPF_RET | BPF_K, foreign),
    };
    program.insert(program.end(), rules.begin(), rules.end());
    program.push_back(Statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    return program;
}

void EnterNamespaces(const Settings& settings) {
    int flags = 0;
    if (IsOn(settings, "PrivateNetwork")) {
        // systemd 254 and later give such a unit a mount namespace unless PrivateMounts=no says
        // otherwise.
        if (!settings.count("PrivateMounts") || settings.at("PrivateMounts").back() != "no") {
            Refuse("PrivateNetwork=yes without PrivateMounts=no gives a mount namespace");
        }
        flags |= CLONE_NEWNET;
    }
    if (IsOn(settings, "ProtectHostname")) {
        flags |= CLONE_NEWUTS;
    }
    if (flags != 0 && unshare(flags) != 0) {
        Refuse(std::string("unshare: ") + std::strerror(errno));
    }
}

void CheckEveryKey(const Settings& settings) {
    static const std::set<std::string> tried = {
        "NoNewPrivileges",  "CapabilityBoundingSet",   "RestrictAddressFamilies",
        "PrivateNetwork",   "PrivateMounts",           "ProtectHostname",
        "LockPersonality",  "MemoryDenyWriteExecute",  "RestrictNamespaces",
        "RestrictSUIDSGID", "SystemCallArchitectures", "SystemCallFilter",
        "RestrictRealtime"};
    for (const auto& [key, values] : settings) {
        if (kMountNamespace.count(key) != 0 || (key == "PrivateMounts" && values.back() != "no")) {
            Refuse(key + "= gives the service a mount namespace of its own");
        }
        if (kNoSandbox.count(key) == 0 && tried.count(key) == 0) {
            Refuse(key + "= cannot be tried");
        }
    }
}

// setpriv's command line for the unit's privileges, then the program's.
std::vector<std::string> SetprivCommand(const Settings& settings, const std::string& without,
                                        char** program) {
    std::vector<std::string> command = {"setpriv"};
    if (IsOn(settings, "NoNewPrivileges")) {
        command.push_back("--no-new-privs");
    }
    bool dropped = without.empty();
    if (settings.count("CapabilityBoundingSet") != 0) {
        std::string set = "-all";
        for (const std::string& name : Words(settings.at("CapabilityBoundingSet"))) {
            if (name.rfind("CAP_", 0) != 0) {
                Refuse("CapabilityBoundingSet=: " + name + " cannot be tried");
            }
            if (name == without) {
                dropped = true;
                continue;
            }
            std::string lower = name.substr(4);
            for (char& letter : lower) {
                letter = static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
            }
            set += ",+" + lower;
        }
        command.push_back("--bounding-set=" + set);
        command.push_back("--inh-caps=-all");
    }
    if (!dropped) {
        Refuse("--without " + without + ": the unit's set does not hold it");
    }
    command.push_back("--");
    for (char** word = program; *word != nullptr; ++word) {
        command.push_back(*word);
    }
    return command;
}

}  // namespace

int main(int argc, char** argv) {
    int first = 1;
    std::string without;
    if (argc > 2 && std::strcmp(argv[1], "--without") == 0) {
        without = argv[2];
        first = 3;
    }
    if (argc - first < 2) {
        Refuse("usage: unit_sandbox [--without CAP_NAME] UNIT-FILE PROGRAM [ARGUMENT...]");
    }
    if (kNativeArchitecture == 0) {
        Refuse("the system call filter is written for x86-64");
    }
    const Settings settings = ServiceSettings(argv[first]);
    CheckEveryKey(settings);
    std::vector<std::string> command = SetprivCommand(settings, without, argv + first + 1);
    const Program filter = Filter(settings, FilterRules(settings));
    EnterNamespaces(settings);
    sock_fprog installed{static_cast<unsigned short>(filter.size()),
                         const_cast<sock_filter*>(filter.data())};
    if (prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &installed) != 0) {
        Refuse(std::string("the system call filter: ") + std::strerror(errno));
    }
    std::vector<char*> words;
    for (std::string& word : command) {
        words.push_back(word.data());
    }
    words.push_back(nullptr);
    execvp(words[0], words.data());
    Refuse(std::string("setpriv: ") + std::strerror(errno));
}
