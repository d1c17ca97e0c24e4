/*
 * Starts a Python server as a child process and talks to it over two pipes: the child's standard
 * output brings the two port numbers, and closing its standard input tells it to end. The
 * constructor returns early on failure and leaves the ports at 0, which is what Running() tests.
 * Files written into the temporary folder are what the server hands out, and the destructor stops
 * and reaps the child before it removes that folder.
 */
#include "src/shell/tests/TestUpdateServer.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "src/shell/DownloadUpdateInfo.h"

extern char** environ;

namespace zelk::testing {

TestUpdateServer::TestUpdateServer() {
    const char* tmp = std::getenv("TMPDIR");
    std::string pattern = std::string(tmp != nullptr ? tmp : "/tmp") + "/zelk-update-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        return;
    }
    m_folder = pattern;
    int input[2];
    int output[2];
    if (pipe(input) != 0 || pipe(output) != 0) {
        return;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, input[0], 0);
    posix_spawn_file_actions_adddup2(&actions, output[1], 1);
    // The child drops the ends that stay on this side. If it held input[1], its own standard input
    // would stay open after the destructor's close, and waitpid would wait for a server that sees
    // no end of file.
    posix_spawn_file_actions_addclose(&actions, input[1]);
    posix_spawn_file_actions_addclose(&actions, output[0]);
    std::string script = ZELK_UPDATE_SERVER;
    char python[] = "python3";
    char* argv[] = {python, script.data(), m_folder.data(), nullptr};
    const int spawned = posix_spawnp(&m_pid, "python3", &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    // This process gives up its copy of the write end too; otherwise fgets below would block, not
    // see end of file, when the child dies before printing its line.
    close(input[0]);
    close(output[1]);
    m_input = input[1];
    if (spawned != 0) {
        m_pid = -1;
        close(output[0]);
        return;
    }
    // The server's one line: "ready <port> <hang port>" (end of file when it failed).
    FILE* lines = fdopen(output[0], "r");
    char line[128] = "";
    if (std::fgets(line, sizeof line, lines) != nullptr) {
        std::sscanf(line, "ready %d %d", &m_port, &m_hangPort);
    }
    std::fclose(lines);
}

TestUpdateServer::~TestUpdateServer() {
    if (m_input >= 0) {
        close(m_input);  // the server ends when its input closes
    }
    if (m_pid > 0) {
        int status = 0;
        waitpid(m_pid, &status, 0);
    }
    if (!m_folder.empty()) {
        std::error_code ignored;
        std::filesystem::remove_all(m_folder, ignored);
    }
}

std::string TestUpdateServer::Url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(m_port) + path;
}

std::string TestUpdateServer::HangUrl() const {
    return "https://127.0.0.1:" + std::to_string(m_hangPort) + "/zelk.xml";
}

void TestUpdateServer::Serve(const std::string& name, const std::string& contents) const {
    std::ofstream(m_folder + "/" + name, std::ios::binary) << contents;
}

void TestUpdateServer::ServeFixture(const std::string& name) const {
    std::ifstream file(std::string(ZELK_UPDATE_FIXTURES) + "/" + name, std::ios::binary);
    std::ostringstream bytes;
    bytes << file.rdbuf();
    Serve(name, bytes.str());
}

std::string TestUpdateServer::Log() const {
    DownloadOptions options;
    options.caFile = CaFile();
    std::string body;
    std::string error;
    FetchDocument(Url("/log"), options, nullptr, &body, &error);
    return body;
}

}  // namespace zelk::testing
