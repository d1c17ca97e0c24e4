/*
 * Accepts a key by reading its values once and counting those that equal a required one.
 */
#include "common/reg/KeyPredicate.h"

namespace okvlib::reg {

bool match_key_by_values::test(const key& k, std::uint32_t* pFailed) const {
    if (pFailed != nullptr) {
        *pFailed = 0;
    }
    value_map held;
    std::uint32_t failed = 0;
    if (!k.enum_values(held, &failed, nullptr)) {
        if (failed != 0 && pFailed != nullptr) {
            *pFailed = 1;
        }
        return false;
    }
    std::size_t matching = 0;
    for (const auto& [name, value] : held) {
        const auto wanted = m_required.find(name);
        if (wanted != m_required.end() && wanted->second == value) {
            ++matching;
        }
    }
    // With nothing required this is 0 == 0, so a key whose values could be read is accepted.
    return matching == m_required.size();
}

}  // namespace okvlib::reg
