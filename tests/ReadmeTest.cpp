// The command lines of README.md and docs/, run as a reader runs them: the quick start's second
// terminal in one shell (from a stand-in checkout whose build/ is this build and whose .tandemix
// is the root of a running qmzelksrv), the registry page's lines and the ports page's. Every
// block of the pages is run by a test (here, readme_desktop_lines.py or
// readme_scripting_lines.py), and every link between them leads to a page and a section. A page
// edit that breaks a command, drops one the quick start must show or breaks a link fails here.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "platform/files.h"
#include "sdk/DLL/Examples/ZELKCmd/tests/EventLines.h"
#include "sdk/DLL/Examples/ZELKCmd/tests/ProgramRun.h"
#include "src/service/testing/ServiceProcess.h"

extern char** environ;

namespace tandemix::testing {
namespace {

using zelkcmd::testing::ProgramResult;
using zelkcmd::testing::RunProgram;
using zelkcmd::testing::WithoutEvents;

// Sanitized children start slowly; the deadlines leave room for that.
constexpr int kScriptDeadlineMs = 90000;
constexpr auto kWatchDeadline = std::chrono::seconds(20);
constexpr char kMarker[] = "@@@readme";
constexpr char kRegistryKey[] = "'HKLM\\SOFTWARE\\Quillomark\\Tandemix'";

// One "## " section of a page: its heading, its prose and its indented code blocks.
struct Section {
    std::string heading;
    std::string text;
    std::vector<std::vector<std::string>> blocks;
};

// The page's sections; the text before its first "## " heading is the one with no heading.
std::vector<Section> ReadPage(const std::string& page) {
    std::ifstream file(std::string(TANDEMIX_SOURCE_DIR) + "/" + page);
    std::vector<Section> sections(1);
    std::string line;
    bool inBlock = false;
    while (std::getline(file, line)) {
        if (line.rfind("## ", 0) == 0) {
            sections.emplace_back().heading = line.substr(3);
            inBlock = false;
            continue;
        }
        Section& section = sections.back();
        section.text += line + "\n";
        if (line.rfind("    ", 0) == 0) {
            if (!inBlock) {
                section.blocks.emplace_back();
                inBlock = true;
            }
            section.blocks.back().push_back(line.substr(4));
        } else if (!line.empty()) {
            inBlock = false;
        }
    }
    return sections;
}

Section ReadSection(const std::string& page, const std::string& heading) {
    for (Section& section : ReadPage(page)) {
        if (section.heading == heading) {
            return section;
        }
    }
    return {};
}

// README.md and the pages of docs/, as paths from the checkout.
std::vector<std::string> Pages() {
    std::vector<std::string> pages{"README.md"};
    for (const auto& entry :
         std::filesystem::directory_iterator(std::string(TANDEMIX_SOURCE_DIR) + "/docs")) {
        if (entry.path().extension() == ".md") {
            pages.push_back("docs/" + entry.path().filename().string());
        }
    }
    std::sort(pages.begin() + 1, pages.end());
    return pages;
}

// The sections whose blocks a test runs: this file's tests, and the Python ones named.
struct RunSection {
    const char* page;
    const char* heading;
};
constexpr RunSection kRunSections[] = {
    {"README.md", "Quick start"},  // here, and its picocom and zelk lines in readme_desktop_lines
    {"docs/ports.md", "Line settings"},
    {"docs/registry.md", "tandemix-reg"},
    {"docs/manager.md", "Without a desktop"},  // readme_desktop_lines.py
    {"docs/scripting.md", "Trying it"},        // readme_scripting_lines.py
};

// The anchor a heading gets where the pages are read (GitHub's): lower case, spaces as dashes,
// no punctuation but dashes and underscores.
std::string Anchor(const std::string& heading) {
    std::string anchor;
    for (const char c : heading) {
        if (std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') {
            anchor += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        } else if (c == ' ') {
            anchor += '-';
        }
    }
    return anchor;
}

// The anchors of a page's headings, of every level.
std::vector<std::string> Anchors(const std::string& page) {
    std::ifstream file(std::string(TANDEMIX_SOURCE_DIR) + "/" + page);
    std::vector<std::string> anchors;
    std::string line;
    while (std::getline(file, line)) {
        const std::size_t level = line.find_first_not_of('#');
        if (level > 0 && level != std::string::npos && line[level] == ' ') {
            anchors.push_back(Anchor(line.substr(level + 1)));
        }
    }
    return anchors;
}

std::string Quoted(const std::string& text) {
    std::string quoted = "'";
    for (const char c : text) {
        quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
    }
    return quoted + "'";
}

struct CommandRun {
    std::string command;
    std::string output;
    int status = -1;
};

// Runs the commands one after another in one bash (so that an export carries on), from the
// folder, with `path` in front of PATH; each command's output and exit status.
std::vector<CommandRun> RunInOneShell(const std::vector<std::string>& commands,
                                      const std::string& folder, const std::string& path,
                                      std::string* all) {
    std::string script = "cd " + Quoted(folder) + " || exit 99\nexport PATH=" + Quoted(path) +
                         ":\"$PATH\"\nexec 2>&1 </dev/null\n";
    for (const std::string& command : commands) {
        script += std::string("printf '\\n") + kMarker + " begin\\n'\n" + command + "\n" +
                  "printf '\\n" + kMarker + " end %d\\n' $?\n";
    }
    const ProgramResult run =
        RunProgram("/bin/bash", {"bash", "-c", script}, {}, kScriptDeadlineMs);
    *all = run.output + run.errors;
    std::vector<CommandRun> runs;
    std::istringstream lines(run.output);
    std::string line;
    std::string output;
    const std::string begin = std::string(kMarker) + " begin";
    const std::string end = std::string(kMarker) + " end ";
    while (std::getline(lines, line)) {
        if (line == begin) {
            output.clear();
        } else if (line.rfind(end, 0) == 0) {
            CommandRun done;
            done.command = commands[runs.size()];
            // The newline in front of the end marker belongs to the marker.
            if (!output.empty() && output.back() == '\n') {
                output.pop_back();
            }
            done.output = output;
            done.status = std::atoi(line.c_str() + end.size());
            runs.push_back(done);
            if (runs.size() == commands.size()) {
                break;
            }
        } else {
            output += line + "\n";
        }
    }
    return runs;
}

bool Contains(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

// `ls -l` shows the port's link leading to a pseudo-terminal: /dev/pts/N, or the node of the
// service's own devpts instance (<runtime folder>/pts/N) when it runs as root.
bool LeadsToATerminal(const std::string& listing, const std::string& port) {
    const std::size_t at = listing.find(port + " -> ");
    if (at == std::string::npos) {
        return false;
    }
    const std::string target = listing.substr(at, listing.find('\n', at) - at);
    return Contains(target, "/pts/");
}

// What each kind of quick-start command must print.
void CheckQuickStartRun(const CommandRun& run) {
    SCOPED_TRACE(run.command + "\n" + run.output);
    EXPECT_EQ(run.status, 0);
    const std::string& command = run.command;
    if (command.rfind("zelkcmd list", 0) == 0) {
        EXPECT_TRUE(Contains(WithoutEvents(run.output), "COM5 <--> COM6\n"));
        EXPECT_TRUE(Contains(WithoutEvents(run.output), "COM9 Loopback Plug\n"));
    } else if (command.rfind("zelkcmd ", 0) == 0) {
        EXPECT_EQ(WithoutEvents(run.output), "OK\n");
    } else if (command.rfind("ls -l", 0) == 0) {
        for (const char* port : {"COM5", "COM6", "COM9"}) {
            EXPECT_TRUE(LeadsToATerminal(run.output, port)) << run.output;
        }
    } else if (command.rfind("python3 ", 0) == 0) {
        // Every write(b"...") comes back as the b'...' printed.
        std::size_t at = command.find("write(b\"");
        EXPECT_NE(at, std::string::npos);
        for (; at != std::string::npos; at = command.find("write(b\"", at + 1)) {
            const std::size_t from = at + 8;
            const std::string bytes = command.substr(from, command.find('"', from) - from);
            EXPECT_TRUE(Contains(run.output, "b'" + bytes + "'\n"));
        }
    }
}

// A stand-in checkout: build/ is this build, .tandemix the service's root (or another folder of
// it, given as TANDEMIX_ROOT), and a python3 with pyserial comes first on PATH.
class Readme : public ::testing::Test {
protected:
    explicit Readme(std::string rootName = ".tandemix") : rootName_(std::move(rootName)) {}

    static std::string NewCheckout() {
        char folder[] = "/tmp/tandemix-readme-XXXXXX";
        if (mkdtemp(folder) == nullptr) {
            return "";
        }
        chmod(folder, 0755);
        return folder;
    }

    void SetUp() override {
        ASSERT_FALSE(checkout.empty());
        std::filesystem::create_symlink(TANDEMIX_BUILD_DIR, checkout + "/build");
        std::filesystem::create_directory(checkout + "/shim");
        std::filesystem::create_symlink("/usr/bin/python3", checkout + "/shim/python3");
        std::filesystem::create_directory(checkout + "/" + rootName_);
        service = std::make_unique<ServiceProcess>(checkout + "/" + rootName_);
        ASSERT_TRUE(service->Start()) << service->OutputPath();
    }

    void TearDown() override {
        if (service && service->Running()) {
            EXPECT_EQ(service->Stop(), 0) << service->LogText();
        }
        service.reset();
        std::error_code ignored;
        std::filesystem::remove_all(checkout, ignored);
    }

    std::string Shim() const { return checkout + "/shim"; }
    std::string Bin() const { return std::string(TANDEMIX_BUILD_DIR) + "/bin"; }

    std::vector<CommandRun> Run(const std::vector<std::string>& commands, const std::string& path) {
        std::string all;
        std::vector<CommandRun> runs = RunInOneShell(commands, checkout, path, &all);
        EXPECT_EQ(runs.size(), commands.size()) << all;
        return runs;
    }

    // The quick start's second terminal, run as shown: by a reader who set no TANDEMIX_ROOT of
    // their own (the service's root is then .tandemix), or by one who gave scripts/run theirs.
    void RunQuickStart() {
        const Section section = ReadSection("README.md", "Quick start");
        ASSERT_EQ(section.blocks.size(), 5u)
            << "the first terminal, the second, picocom, the manager and the clean-up";
        // The first terminal's command builds and runs the service: the fixture stands in for it.
        EXPECT_EQ(section.blocks[0], std::vector<std::string>{"scripts/run"});
        // The second terminal's lines and the clean-up; readme_desktop_lines.py runs the lines of
        // picocom and the manager between them.
        std::vector<std::string> commands = section.blocks[1];
        for (const std::string& line : section.blocks[4]) {
            if (line.rfind("zelk ", 0) != 0) {
                commands.push_back(line);
            }
        }
        for (const char* shown : {"zelkcmd add 5 6", "zelkcmd add 9 9", "zelkcmd list /info",
                                  "zelkcmd remove 5 6", "zelkcmd removeall"}) {
            EXPECT_NE(std::find(commands.begin(), commands.end(), shown), commands.end()) << shown;
        }
        EXPECT_TRUE(std::any_of(commands.begin(), commands.end(), [](const std::string& c) {
            return c.rfind("python3 ", 0) == 0 && Contains(c, "serial.Serial(");
        }));

        if (rootName_ == ".tandemix") {
            commands.insert(commands.begin(), "unset TANDEMIX_ROOT");
        }
        for (const CommandRun& run : Run(commands, Shim())) {
            CheckQuickStartRun(run);
        }
        for (const std::uint32_t port : {5u, 6u, 9u}) {
            EXPECT_FALSE(platform::PathExists(service->PortLink(port))) << port;
        }
    }

    const std::string rootName_;
    const std::string checkout = NewCheckout();
    std::unique_ptr<ServiceProcess> service;
};

class ReadmeWithItsOwnRoot : public Readme {
protected:
    ReadmeWithItsOwnRoot() : Readme("my-root") {}
};

TEST_F(Readme, QuickStartRunsAsShown) {
    RunQuickStart();
}

TEST_F(ReadmeWithItsOwnRoot, QuickStartRunsAsShownWithTheRootGivenToScriptsRun) {
    RunQuickStart();
}

TEST_F(Readme, RegistryExamplesRunAsShown) {
    const Section section = ReadSection("docs/registry.md", "tandemix-reg");
    ASSERT_EQ(section.blocks.size(), 1u);
    std::vector<std::string> commands;
    std::string watch;
    for (const std::string& command : section.blocks[0]) {
        EXPECT_EQ(command.rfind("tandemix-reg ", 0), 0u) << command;
        if (Contains(command, " watch ")) {
            watch = command;
        } else {
            commands.push_back(command);
        }
    }
    for (const CommandRun& run : Run(commands, Bin())) {
        SCOPED_TRACE(run.command + "\n" + run.output);
        EXPECT_EQ(run.status, 0);
        if (Contains(run.command, " get ")) {
            EXPECT_EQ(run.output, "4\n");
        } else if (Contains(run.command, " list ")) {
            EXPECT_TRUE(Contains(run.output, "LogLevel"));
        }
    }
    // The running service is left at its default level, as the README says.
    const std::vector<CommandRun> level =
        Run({std::string("tandemix-reg get ") + kRegistryKey + " LogLevel"}, Bin());
    ASSERT_EQ(level.size(), 1u);
    EXPECT_EQ(level[0].output, "0\n");

    // The watch runs until it is stopped: it reports a change made beside it.
    ASSERT_FALSE(watch.empty());
    const std::string watched = checkout + "/watch.out";
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, watched.c_str(), O_WRONLY | O_CREAT, 0644);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    const std::string script = "export PATH=" + Quoted(Bin()) + ":\"$PATH\"; exec " + watch;
    std::string bash = "/bin/bash";
    std::string dashC = "-c";
    std::string body = script;
    char* argv[] = {bash.data(), dashC.data(), body.data(), nullptr};
    pid_t pid = -1;
    ASSERT_EQ(posix_spawn(&pid, "/bin/bash", &actions, nullptr, argv, environ), 0);
    posix_spawn_file_actions_destroy(&actions);
    const auto watchOutput = [&] {
        std::ifstream file(watched);
        return std::string(std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>());
    };
    EXPECT_TRUE(
        service->WaitUntil([&] { return Contains(watchOutput(), "watching "); }, kWatchDeadline))
        << watchOutput();
    Run({std::string("tandemix-reg set ") + kRegistryKey + " LogLevel dword 5"}, Bin());
    EXPECT_TRUE(
        service->WaitUntil([&] { return Contains(watchOutput(), "changed "); }, kWatchDeadline))
        << watchOutput();
    kill(pid, SIGINT);
    int status = 0;
    waitpid(pid, &status, 0);
}

TEST_F(Readme, LineSettingsOfThePortsPageRunAsShown) {
    const Section section = ReadSection("docs/ports.md", "Line settings");
    ASSERT_EQ(section.blocks.size(), 1u);
    std::vector<std::string> commands = section.blocks[0];
    // The port's settings, then the two of a program's session (they stay for the next open),
    // then the listing.
    ASSERT_EQ(commands.size(), 4u);
    // The installed service's link folder stands for the running one's.
    const std::string installed = "/dev/tandemix";
    for (std::string& command : commands) {
        for (std::size_t at = command.find(installed); at != std::string::npos;
             at = command.find(installed, at)) {
            command.replace(at, installed.size(), service->PortLinksFolder());
            at += service->PortLinksFolder().size();
        }
    }
    std::vector<std::string> lines{"zelkcmd add 5 6"};
    lines.insert(lines.end(), commands.begin(), commands.end());
    std::vector<CommandRun> runs = Run(lines, Bin());
    ASSERT_EQ(runs.size(), 5u);
    // The service hears of the settings just after the first stty set them: on a machine busy
    // enough the second may open before that (as the section says). Tried once more then.
    if (!Contains(runs[3].output, "speed 115200 baud")) {
        const std::vector<CommandRun> again = Run({commands[1], commands[2]}, Bin());
        ASSERT_EQ(again.size(), 2u);
        runs[3] = again[1];
    }
    EXPECT_EQ(WithoutEvents(runs[0].output), "OK\n");
    for (const CommandRun& run : runs) {
        EXPECT_EQ(run.status, 0) << run.command << "\n" << run.output;
    }
    // A new port, as the section says: 9600 8N1.
    EXPECT_TRUE(Contains(runs[1].output, "speed 9600 baud")) << runs[1].output;
    EXPECT_TRUE(Contains(section.text, "`speed 9600 baud`"));
    // What the first stty set is what the next open finds, as the section says.
    for (const char* shown : {"speed 115200 baud", " -echo ", " -icanon "}) {
        EXPECT_TRUE(Contains(runs[3].output, shown)) << runs[3].output;
    }
    for (const char* said : {"`speed 115200 baud`", "`-echo`", "`-icanon`"}) {
        EXPECT_TRUE(Contains(section.text, said)) << said;
    }
    EXPECT_TRUE(LeadsToATerminal(runs[4].output, "COM5")) << runs[4].output;
    EXPECT_TRUE(LeadsToATerminal(runs[4].output, "COM6")) << runs[4].output;
}

// A block in a section no test runs would be a line a reader pastes untried.
TEST(ReadmePages, EveryBlockIsRunByATest) {
    for (const std::string& page : Pages()) {
        for (const Section& section : ReadPage(page)) {
            const bool run = std::any_of(std::begin(kRunSections), std::end(kRunSections),
                                         [&](const RunSection& r) {
                                             return page == r.page && section.heading == r.heading;
                                         });
            EXPECT_TRUE(section.blocks.empty() || run)
                << page << ", \"" << section.heading << "\": no test runs its block";
        }
    }
    for (const RunSection& r : kRunSections) {
        EXPECT_FALSE(ReadSection(r.page, r.heading).blocks.empty())
            << r.page << " has no block under \"" << r.heading << "\" for its test to run";
    }
}

// Every link to a page of the checkout leads to that page, and to a section of it when it names
// one.
TEST(ReadmePages, LinksLeadToAPageAndASection) {
    for (const std::string& page : Pages()) {
        std::string text;
        for (const Section& section : ReadPage(page)) {
            text += section.text;
        }
        const std::filesystem::path folder = std::filesystem::path(page).parent_path();
        for (std::size_t at = text.find("]("); at != std::string::npos;
             at = text.find("](", at + 2)) {
            const std::size_t end = text.find(')', at);
            ASSERT_NE(end, std::string::npos) << page;
            const std::string target = text.substr(at + 2, end - at - 2);
            if (target.find("://") != std::string::npos) {
                continue;
            }
            const std::size_t hash = target.find('#');
            const std::string file = target.substr(0, hash);
            const std::string linked =
                file.empty() ? page : (folder / file).lexically_normal().string();
            SCOPED_TRACE(page + ": (" + target + ")");
            ASSERT_TRUE(std::filesystem::exists(std::string(TANDEMIX_SOURCE_DIR) + "/" + linked));
            if (hash == std::string::npos) {
                continue;
            }
            const std::vector<std::string> anchors = Anchors(linked);
            EXPECT_NE(std::find(anchors.begin(), anchors.end(), target.substr(hash + 1)),
                      anchors.end());
        }
    }
}

}  // namespace
}  // namespace tandemix::testing
