// Who may change which ports of the product engine at a time. A command that adds, changes or
// removes one pair or loopback claims its port numbers for its whole run, so that commands on
// other numbers run side by side (their plugs, unplugs and saves overlap) while two commands on a
// shared number run one after the other. A command that changes every port (enabling, disabling,
// removing all, the engine's end) holds the whole gate: it waits until no number is claimed and
// keeps new claims out meanwhile, also while it waits.
//
// Lock order: the gate is taken before the engine mutex, never while holding it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

class CZelkCommandGate {
public:
    // Holds claimed numbers until destroyed.
    class Claim {
    public:
        Claim(CZelkCommandGate& gate, std::vector<std::uint32_t> numbers)
            : m_gate(gate), m_numbers(std::move(numbers)) {}
        Claim(const Claim&) = delete;
        Claim& operator=(const Claim&) = delete;
        ~Claim() { m_gate.Release(m_numbers); }

    private:
        CZelkCommandGate& m_gate;
        const std::vector<std::uint32_t> m_numbers;
    };

    // Holds the whole gate until destroyed.
    class Whole {
    public:
        explicit Whole(CZelkCommandGate& gate) : m_gate(gate) {}
        Whole(const Whole&) = delete;
        Whole& operator=(const Whole&) = delete;
        ~Whole() { m_gate.ReleaseWhole(); }

    private:
        CZelkCommandGate& m_gate;
    };

    CZelkCommandGate() = default;
    CZelkCommandGate(const CZelkCommandGate&) = delete;
    CZelkCommandGate& operator=(const CZelkCommandGate&) = delete;

    // Waits until none of the numbers (0 is ignored) is claimed and nobody holds or waits for the
    // whole gate, then claims them. The thread that holds the whole gate claims without waiting.
    [[nodiscard]] Claim ClaimNumbers(std::vector<std::uint32_t> numbers);
    // Waits until no number is claimed, then holds the whole gate; the thread that holds it may
    // take it again.
    [[nodiscard]] Whole HoldWhole();

private:
    void Release(const std::vector<std::uint32_t>& numbers);
    void ReleaseWhole();
    bool AnyClaimed(const std::vector<std::uint32_t>& numbers) const;

    std::mutex m_lock;
    std::condition_variable m_changed;
    std::multiset<std::uint32_t> m_claimed;
    std::uint32_t m_wholeWaiting = 0;
    std::uint32_t m_wholeDepth = 0;
    std::thread::id m_wholeOwner;
};
