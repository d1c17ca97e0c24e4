// A port node for tests: it keeps every call that reaches it, answers as the test says, ends the
// open and close notices as a virtual port does, and routes its own streams as the product port
// does (parsed here when its next node is a port, passed on raw otherwise).
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "dep/serlib/public_ptr/SerialPortPtr.h"

namespace tandemix::testing {

// Receivers append to m_calls under m_mutex and take their answer from m_refused in the same
// locked step, so a test can read and script while other threads deliver. The data counters and
// the keep switch are atomics outside that lock. OnPeerClosed, NotifyClosed and an accepted
// OnLineControl go on to the base class after the record; the other receivers stop at it.
class RecordingSerialPort : public CSerialPort_Ptr {
public:
    struct Call {
        std::string op;                   // the receiver's name, as "OnBaudRate"
        // A plain pointer for comparing identity. It does not keep the sender alive, so do not
        // dereference it once the sender may be gone.
        CSerialObject_Ptr* from;          // the sender, null when none
        std::uint32_t value;              // the scalar argument, 0 when none
        std::vector<std::uint8_t> bytes;  // the data or payload copy, when there is one
    };

    RecordingSerialPort(std::uint32_t portNumber, QmLoggerPtr logger,
                        const char* portName = nullptr)
        : CSerialPort_Ptr(portNumber, portName, std::move(logger)) {}

    std::uint32_t GetPortNumber() override { return PortNumber(); }

    // Receivers named here answer 0; every other answers 1.
    void Refuse(const std::string& op) {
        std::lock_guard guard(m_mutex);
        // The name must equal the recorded op exactly; a misspelt one refuses nothing and raises
        // no error. It stays refused until AcceptAll, and it has no effect on receivers that
        // return void.
        m_refused.insert(op);
    }
    void AcceptAll() {
        std::lock_guard guard(m_mutex);
        m_refused.clear();
    }
    // Data bytes are kept unless this is off; they are always counted.
    void KeepData(bool keep) { m_keepData = keep; }

    std::vector<Call> Calls() const {
        std::lock_guard guard(m_mutex);
        return m_calls;
    }
    // Filters the copy that Calls() returns, so moving entries out leaves m_calls intact. Calls()
    // takes the lock itself, and m_mutex is not recursive, so this method must not hold it.
    std::vector<Call> CallsOf(const std::string& op) const {
        std::vector<Call> matching;
        for (auto& call : Calls()) {
            if (call.op == op) {
                matching.push_back(std::move(call));
            }
        }
        return matching;
    }
    void ClearCalls() {
        // The data counters and the refused names are kept; a test that needs fresh counts has to
        // compare with the values read before.
        std::lock_guard guard(m_mutex);
        m_calls.clear();
    }
    std::uint64_t DataBytes() const { return m_dataBytes.load(); }
    std::uint64_t DataRecords() const { return m_dataRecords.load(); }
    std::uint64_t DataActivity() const { return m_dataActivity.load(); }

    std::uint32_t OnPeerOpened(SerialObjectPtr from) override {
        return Record("OnPeerOpened", from, 0);
    }
    void NotifyOpened(SerialObjectPtr from) override { Record("NotifyOpened", from, 0); }
    void OnPeerClosed(SerialObjectPtr from) override {
        // Record has released m_mutex by the time the base runs, so the base may call back into
        // this port's receivers without a deadlock.
        Record("OnPeerClosed", from, 0);
        CSerialPort_Ptr::OnPeerClosed(from);
    }
    void NotifyClosed(SerialObjectPtr from) override {
        Record("NotifyClosed", from, 0);
        CSerialPort_Ptr::NotifyClosed(from);
    }
    std::uint32_t OnSerialData(SerialObjectPtr from, const std::uint8_t* data,
                               std::uint32_t length) override {
        // Counted before the keep switch and the answer are looked at, so refused data counts too.
        // With KeepData(false), three calls of 10 bytes give DataBytes 30, DataRecords 3 and no
        // entry in Calls().
        m_dataBytes += length;
        ++m_dataRecords;
        if (!m_keepData) {
            // The refusal is still honoured here, so Refuse("OnSerialData") works with keeping
            // off.
            return Answer("OnSerialData");
        }
        return Record("OnSerialData", from, length, data, length);
    }
    std::uint32_t OnWriteLength(SerialObjectPtr from, std::uint32_t value) override {
        return Record("OnWriteLength", from, value);
    }
    std::uint32_t OnWriteUnexpectedEnd(SerialObjectPtr from, const void*, std::size_t) override {
        return Record("OnWriteUnexpectedEnd", from, 0);
    }
    std::uint32_t OnLineControl(SerialObjectPtr from, std::uint8_t value) override {
        // A refused call is recorded but does not reach the base, so the base acts on accepted
        // values alone.
        if (Record("OnLineControl", from, value) == 0) {
            return 0;
        }
        return CSerialPort_Ptr::OnLineControl(from, value);
    }
    std::uint32_t OnLineStatus(SerialObjectPtr from, std::uint8_t value) override {
        return Record("OnLineStatus", from, value);
    }
    std::uint32_t OnModemControl(SerialObjectPtr from, std::uint8_t value) override {
        return Record("OnModemControl", from, value);
    }
    std::uint32_t OnModemStatus(SerialObjectPtr from, std::uint8_t value) override {
        return Record("OnModemStatus", from, value);
    }
    std::uint32_t OnBaudRate(SerialObjectPtr from, std::uint32_t value) override {
        return Record("OnBaudRate", from, value);
    }
    std::uint32_t OnHandFlow(SerialObjectPtr from, const std::uint8_t* value) override {
        // The pointer carries no length, so the size is fixed here: the sender must supply 16
        // readable bytes. The same holds for the 20 bytes of OnTimeouts and the 6 of
        // OnSpecialChars. A null pointer is recorded as empty bytes.
        return Record("OnHandFlow", from, 0, value, 16);
    }
    std::uint32_t OnPurge(SerialObjectPtr from, std::uint8_t value) override {
        return Record("OnPurge", from, value);
    }
    std::uint32_t OnTimeouts(SerialObjectPtr from, const std::uint8_t* value) override {
        return Record("OnTimeouts", from, 0, value, 20);
    }
    std::uint32_t OnSpecialChars(SerialObjectPtr from, const std::uint8_t* value) override {
        return Record("OnSpecialChars", from, 0, value, 6);
    }
    std::uint32_t OnEscape(SerialObjectPtr from, std::uint8_t value) override {
        return Record("OnEscape", from, value);
    }
    std::uint32_t SetDataBits(SerialObjectPtr from, std::uint32_t value) override {
        return Record("SetDataBits", from, value);
    }
    std::uint32_t SetParity(SerialObjectPtr from, std::uint32_t value) override {
        return Record("SetParity", from, value);
    }
    std::uint32_t SetStopBits(SerialObjectPtr from, std::uint32_t value) override {
        return Record("SetStopBits", from, value);
    }
    std::uint32_t SetBreak(SerialObjectPtr from, std::uint32_t value) override {
        return Record("SetBreak", from, value);
    }
    void OnDataActivity() override { ++m_dataActivity; }

    // The product port's routing: parsed here when the target is a port, raw on otherwise.
    std::uint32_t SendZELData(SerialObjectPtr from, const std::uint8_t* data, std::uint32_t length,
                              SerialObjectPtr to) override {
        // A target named by the caller wins over the ring's next node.
        const SerialObjectPtr target = to ? std::move(to) : GetNext();
        // The test is for this class, so a pass-through or loopback node fails it and gets the raw
        // stream through its own SendZELData.
        if (target && dynamic_cast<RecordingSerialPort*>(target.get()) != nullptr) {
            return CSerialObject_Ptr::SendZELData(std::move(from), data, length, nullptr);
        }
        // A port outside a ring has nowhere to send, which counts as a failed send and not as a
        // crash.
        if (!target) {
            return 0;
        }
        return target->SendZELData(std::move(from), data, length, nullptr);
    }

private:
    std::uint32_t Answer(const std::string& op) const {
        std::lock_guard guard(m_mutex);
        return m_refused.count(op) != 0 ? 0 : 1;
    }
    std::uint32_t Record(const std::string& op, const SerialObjectPtr& from, std::uint32_t value,
                         const std::uint8_t* bytes = nullptr, std::size_t size = 0) {
        std::lock_guard guard(m_mutex);
        // The bytes are copied because the caller's buffer may be reused once the receiver
        // returns. Refused calls are kept as well, so a test can see the attempt.
        m_calls.push_back(Call{op, from.get(), value,
                               bytes != nullptr ? std::vector<std::uint8_t>(bytes, bytes + size)
                                                : std::vector<std::uint8_t>{}});
        return m_refused.count(op) != 0 ? 0 : 1;
    }

    mutable std::mutex m_mutex;
    std::vector<Call> m_calls;
    std::set<std::string> m_refused;
    // Atomic because a test may flip it while another thread is inside OnSerialData.
    std::atomic<bool> m_keepData{true};
    std::atomic<std::uint64_t> m_dataBytes{0};
    std::atomic<std::uint64_t> m_dataRecords{0};
    std::atomic<std::uint64_t> m_dataActivity{0};
};

}  // namespace tandemix::testing
