// One end of a serial line as a program holds it: a descriptor opened and set up the way pyserial
// and picocom set up a port (non-blocking, raw, 8N1 at 115200 baud, no flow control, input
// flushed), or the master of a bare pseudo-terminal as the reference.
#pragma once

#include <string>

namespace tandemix::bench {

class SerialEnd {
public:
    SerialEnd() = default;
    ~SerialEnd();
    SerialEnd(SerialEnd&& other) noexcept;
    SerialEnd& operator=(SerialEnd&& other) noexcept;
    SerialEnd(const SerialEnd&) = delete;
    SerialEnd& operator=(const SerialEnd&) = delete;

    // Opens the device as a serial program does; false with the reason in error.
    bool Open(const std::string& path, std::string& error);
    // A new pseudo-terminal: this end becomes its master, slave its other end opened as a serial
    // program opens it.
    bool OpenBarePty(SerialEnd& slave, std::string& error);

    int Fd() const { return fd_; }
    bool IsOpen() const { return fd_ >= 0; }
    void Close();

private:
    int fd_ = -1;
};

// Waits until the descriptor is ready for the events; false on a time-out or an error.
bool WaitReady(int fd, short events, int timeoutMs);

}  // namespace tandemix::bench
