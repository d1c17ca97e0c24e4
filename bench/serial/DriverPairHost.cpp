// Holds virtual port pairs of the driver layer's pseudo-terminal back end, with a forwarder
// standing in for the service between the two ports of each pair, until its input ends. Prints
// one "line <COM link A>:<COM link B>" per pair (or "line <COM link>" per loopback), then "ready".
// With --idle the ports are plugged and their devices held open, but nothing forwards: what the
// layer costs for ports nobody uses.
//
//   driver_pair_host [--pairs N] [--loopbacks N] [--idle]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "platform/driver/testing/DriverClient.h"
#include "platform/driver/testing/Forwarder.h"

namespace {

using namespace platform::driver::testing;

struct Arguments {
    int pairs = 1;
    int loopbacks = 0;
    bool idle = false;
};

bool Parse(int argc, char** argv, Arguments& args) {
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--idle") {
            args.idle = true;
        } else if ((arg == "--pairs" || arg == "--loopbacks") && i + 1 < argc) {
            (arg == "--pairs" ? args.pairs : args.loopbacks) = std::atoi(argv[++i]);
        } else {
            return false;
        }
    }
    return args.pairs >= 0 && args.loopbacks >= 0;
}

// Blocks until the input ends: the one who started the host closes it to stop it.
void WaitForEndOfInput() {
    char buffer[256];
    while (read(STDIN_FILENO, buffer, sizeof(buffer)) > 0) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    Arguments args;
    if (!Parse(argc, argv, args)) {
        std::fprintf(stderr, "usage: driver_pair_host [--pairs N] [--loopbacks N] [--idle]\n");
        return 2;
    }
    TemporaryRoot root;
    Session session;
    if (session.Bus() == nullptr) {
        std::fprintf(stderr, "driver_pair_host: the driver session did not open\n");
        return 1;
    }
    std::vector<std::shared_ptr<PortClient>> ports;
    std::vector<std::unique_ptr<Forwarder>> forwarders;
    int next = 1;
    const auto plug = [&]() -> std::shared_ptr<PortClient> {
        const std::string name = "COM" + std::to_string(next++);
        const std::uint32_t index = session.Plug(name);
        auto port = index == 0xFFFFFFFF ? nullptr : PortClient::Open(index);
        if (!port) {
            std::fprintf(stderr, "driver_pair_host: %s did not plug\n", name.c_str());
            return nullptr;
        }
        ports.push_back(port);
        return port;
    };
    std::string lines;
    for (int i = 0; i < args.pairs; ++i) {
        const int first = next;
        auto a = plug();
        auto b = plug();
        if (!a || !b) {
            return 1;
        }
        if (!args.idle) {
            forwarders.push_back(std::make_unique<Forwarder>(a, b));
            forwarders.push_back(std::make_unique<Forwarder>(b, a));
        }
        lines += "line " + root.LinkPath("COM" + std::to_string(first)) + ":" +
                 root.LinkPath("COM" + std::to_string(first + 1)) + "\n";
    }
    for (int i = 0; i < args.loopbacks; ++i) {
        const int first = next;
        auto a = plug();
        if (!a) {
            return 1;
        }
        if (!args.idle) {
            forwarders.push_back(std::make_unique<Forwarder>(a, a));
        }
        lines += "line " + root.LinkPath("COM" + std::to_string(first)) + "\n";
    }
    std::printf("%sready\n", lines.c_str());
    std::fflush(stdout);
    WaitForEndOfInput();
    forwarders.clear();
    for (auto& port : ports) {
        port->Close();
    }
    return 0;
}
