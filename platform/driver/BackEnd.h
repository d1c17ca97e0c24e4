// The two sides of the interface between a port and the device that programs open: what the
// port asks of its terminal, and what a terminal tells its port. The pseudo-terminal back end and
// the in-process fake implement the terminal side. A port runs on two I/O threads: its own loop,
// where every call on either side happens and either side may call the other from inside a call,
// and its write loop, where the bytes toward its program are written (IProgramWriter, which takes
// them through TakeProgramBound there). The write loop is its peer's own loop, so that each
// direction of a pair runs whole on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "platform/driver/LineSettings.h"

namespace platform::driver {

class EventLoop;

// What a terminal tells its port about the program that has it open.
class IProgramEvents {
public:
    virtual ~IProgramEvents() = default;
    virtual void OnProgramOpened(std::uint32_t processId) = 0;
    virtual void OnProgramData(std::span<const std::uint8_t> data) = 0;
    virtual void OnProgramSettings(const LineSettings& settings) = 0;
    // kPurgeRxClear: the program dropped what it had not read; kPurgeTxClear: what it had not sent.
    virtual void OnProgramPurge(std::uint8_t purge) = 0;
    // The last close, after every byte the program wrote has been handed over.
    virtual void OnProgramClosed() = 0;
    // False while the port holds as much from the program as it takes; it calls ResumeReading
    // when that changes.
    virtual bool WantsProgramData() const = 0;
    // Takes up to max bytes off the queue toward the program; on any thread (the port locks it).
    virtual std::size_t TakeProgramBound(std::uint8_t* out, std::size_t max) = 0;
    // DevicePath changed: the COM link is to point at the new device.
    virtual void OnTerminalMoved() = 0;
    // Something the service's log should say about the port (a session without a terminal of
    // its own, bytes dropped).
    virtual void OnNotice(const std::string& text) = 0;
    // The device DevicePath will be next (empty: not known), so that the link to it can be made
    // ready and the move itself takes one step.
    virtual void OnTerminalNext(const std::string& devicePath) = 0;
};

// The half of a terminal that writes toward its program, on the port's write loop. It outlives
// the terminal while tasks hold it; once the terminal is gone it writes nothing.
class IProgramWriter {
public:
    virtual ~IProgramWriter() = default;
    // The port has bytes toward the program (TakeProgramBound); on the write loop, or on the
    // port's own loop for bytes written there (a loopback's echo).
    virtual void Ready() = 0;
};

class ITerminal {
public:
    virtual ~ITerminal() = default;
    // The device a COM link points at; empty when there is nothing to link.
    virtual std::string DevicePath() const = 0;
    // Whether programs may open it. Withdrawn while a program has it open, it takes effect once
    // that program is gone.
    virtual void AllowOpens(bool allow) = 0;
    // The service accepted the open: report the program's settings (OnProgramSettings) before
    // returning, drop whatever the terminal itself still held toward the program (what the port
    // queued meanwhile is taken afterwards, through TakeProgramBound), and start forwarding.
    virtual void Accept() = 0;
    // The service refused the open: hang the program up.
    virtual void Refuse() = 0;
    // The service took the close: wait for the next program.
    virtual void FinishClose() = 0;
    // Looks now for a program that has the terminal open and whose open was not reported yet:
    // reported at once through OnProgramOpened, or true when its report is still to come.
    virtual bool LookForOpen() = 0;
    // Its writer toward the program, the same for the terminal's whole life.
    virtual std::shared_ptr<IProgramWriter> Writer() const = 0;
    // The port takes program data again.
    virtual void ResumeReading() = 0;
};

class IBackEnd {
public:
    virtual ~IBackEnd() = default;
    // A terminal for the port, or null with a Windows error number: its program's bytes are read
    // on loop, what goes toward the program is written on writeLoop (which may be loop).
    virtual std::unique_ptr<ITerminal> CreateTerminal(const std::string& comName, EventLoop& loop,
                                                      EventLoop& writeLoop, IProgramEvents& events,
                                                      std::uint32_t& error) = 0;
};

// Where plugged ports are announced (the serial-port device map of the registry).
struct PublishedPort {
    std::string comName;        // "COM5"
    std::uint32_t driverIndex;  // the index of the port device
    std::string devicePath;     // the terminal, "/dev/pts/3"; empty for the fake back end
    std::string linkPath;       // the COM link; empty when there is none
};

class IPortPublisher {
public:
    virtual ~IPortPublisher() = default;
    // A port was plugged, or its terminal changed (each program's session has one of its own).
    virtual void Publish(const PublishedPort& port) = 0;
    virtual void Unpublish(const PublishedPort& port) = 0;
    // A notice about a plugged port, for the log.
    virtual void Note(const std::string& comName, const std::string& text) = 0;
};

}  // namespace platform::driver
