/*
 * Lets threads hold separate port numbers side by side, or one thread hold the whole gate, with
 * both kinds of waiter sleeping on one condition until a release wakes them.
 */
#include "src/service/engine/ZelkCommandGate.h"

#include <algorithm>

bool CZelkCommandGate::AnyClaimed(const std::vector<std::uint32_t>& numbers) const {
    return std::any_of(numbers.begin(), numbers.end(),
                       [this](std::uint32_t number) { return m_claimed.count(number) != 0; });
}

CZelkCommandGate::Claim CZelkCommandGate::ClaimNumbers(std::vector<std::uint32_t> numbers) {
    // Zero claims nothing and a repeat counts once: {7, 0, 5, 7} becomes {5, 7}.
    std::erase(numbers, 0u);
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    std::unique_lock guard(m_lock);
    const bool wholeHere = m_wholeDepth != 0 && m_wholeOwner == std::this_thread::get_id();
    // The whole gate's owner skips the wait, which would otherwise be for itself. Others take all
    // their numbers in one step, never a part, and queue behind a waiting whole holder so that new
    // claims cannot starve it.
    if (!wholeHere) {
        m_changed.wait(guard, [&] {
            return m_wholeDepth == 0 && m_wholeWaiting == 0 && !AnyClaimed(numbers);
        });
    }
    m_claimed.insert(numbers.begin(), numbers.end());
    return Claim(*this, std::move(numbers));
}

void CZelkCommandGate::Release(const std::vector<std::uint32_t>& numbers) {
    {
        std::lock_guard guard(m_lock);
        for (const std::uint32_t number : numbers) {
            const auto found = m_claimed.find(number);
            if (found != m_claimed.end()) {
                m_claimed.erase(found);
            }
        }
    }
    m_changed.notify_all();
}

CZelkCommandGate::Whole CZelkCommandGate::HoldWhole() {
    std::unique_lock guard(m_lock);
    const std::thread::id self = std::this_thread::get_id();
    if (m_wholeDepth != 0 && m_wholeOwner == self) {
        ++m_wholeDepth;
        return Whole(*this);
    }
    ++m_wholeWaiting;
    // A thread still holding numbers must not get here: it would wait for its own claim.
    m_changed.wait(guard, [this] { return m_wholeDepth == 0 && m_claimed.empty(); });
    --m_wholeWaiting;
    m_wholeOwner = self;
    m_wholeDepth = 1;
    return Whole(*this);
}

void CZelkCommandGate::ReleaseWhole() {
    {
        std::lock_guard guard(m_lock);
        // Nested holds only lower the depth; the outermost release frees the gate.
        if (--m_wholeDepth == 0) {
            m_wholeOwner = std::thread::id();
        }
    }
    m_changed.notify_all();
}
