/*
 * Spreads port pairs over loops by keeping, for each loop, the count of directions it carries.
 * Take adds two directions when a slot appears and Release takes them back with its last port, so
 * the two calls must be paired for each port.
 */
#include "platform/driver/LoopPlan.h"

#include <algorithm>
#include <charconv>

namespace platform::driver {

namespace {

unsigned PortNumber(const std::string& comName) {
    unsigned number = 1;
    if (comName.size() > 3) {
        std::from_chars(comName.data() + 3, comName.data() + comName.size(), number);
    }
    return std::max(number, 1u);
}

// COM5 gives (5 - 1) / 2 = 2 and COM6 gives 5 / 2 = 2, the same slot.
unsigned SlotOf(unsigned number) {
    return (std::max(number, 1u) - 1) / 2;
}

}  // namespace

LoopPlan::LoopPlan(std::size_t loops) : load_(std::max<std::size_t>(loops, 1), 0) {}

LoopPlan::Loops LoopPlan::Take(const std::string& comName) {
    const unsigned number = PortNumber(comName);
    auto [it, fresh] = slots_.try_emplace(SlotOf(number));
    Slot& slot = it->second;
    // The new slot is already counted here. With four loops, the first two slots get 0 and 1, then
    // 2 and 3; a third finds none free and shares loop 0.
    if (fresh) {
        // Two loops of its own while at most half the loops have a slot.
        if (FreeLoops() >= 2 && 2 * CountedSlots() <= load_.size()) {
            slot.odd = LeastLoaded();
            // Counted before the second choice, which would otherwise pick the same loop again.
            ++load_[slot.odd];
            slot.even = LeastLoaded();
            ++load_[slot.even];
        } else {
            slot.odd = slot.even = LeastLoaded();
            load_[slot.odd] += 2;
        }
    }
    ++slot.ports;
    const bool odd = number % 2 == 1;
    return odd ? Loops{slot.odd, slot.even} : Loops{slot.even, slot.odd};
}

void LoopPlan::Release(const std::string& comName) {
    const auto it = slots_.find(SlotOf(PortNumber(comName)));
    if (it == slots_.end() || --it->second.ports > 0) {
        return;
    }
    --load_[it->second.odd];
    --load_[it->second.even];
    slots_.erase(it);
}

void LoopPlan::Expect(const std::vector<std::uint32_t>& portNumbers) {
    expected_.clear();
    for (const std::uint32_t number : portNumbers) {
        expected_.insert(SlotOf(number));
    }
}

std::size_t LoopPlan::CountedSlots() const {
    std::size_t count = slots_.size();
    for (const unsigned slot : expected_) {
        count += slots_.count(slot) == 0 ? 1 : 0;
    }
    return count;
}

std::size_t LoopPlan::FreeLoops() const {
    return static_cast<std::size_t>(std::count(load_.begin(), load_.end(), 0));
}

std::size_t LoopPlan::LeastLoaded() const {
    return static_cast<std::size_t>(std::min_element(load_.begin(), load_.end()) - load_.begin());
}

}  // namespace platform::driver
