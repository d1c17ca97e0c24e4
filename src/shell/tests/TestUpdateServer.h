// The update tests' HTTPS server (update_server.py) run as a child process on 127.0.0.1 with a
// throwaway certificate it makes in a temporary folder of its own; gone with the object.
#pragma once

#include <sys/types.h>

#include <string>

namespace zelk::testing {

class TestUpdateServer {
public:
    TestUpdateServer();
    ~TestUpdateServer();
    TestUpdateServer(const TestUpdateServer&) = delete;
    TestUpdateServer& operator=(const TestUpdateServer&) = delete;

    bool Running() const { return m_port != 0; }
    // "https://127.0.0.1:<port><path>".
    std::string Url(const std::string& path) const;
    // The port that accepts and never answers.
    std::string HangUrl() const;
    // The certificate the server presents, and one it does not.
    std::string CaFile() const { return m_folder + "/server.pem"; }
    std::string OtherCaFile() const { return m_folder + "/other.pem"; }
    // A file the server serves under "/<name>".
    void Serve(const std::string& name, const std::string& contents) const;
    void ServeFixture(const std::string& name) const;
    // The paths asked so far (each with its query), one a line.
    std::string Log() const;

private:
    std::string m_folder;
    pid_t m_pid = -1;
    int m_input = -1;
    int m_port = 0;
    int m_hangPort = 0;
};

}  // namespace zelk::testing
