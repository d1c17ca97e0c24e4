// Predicates over registry keys, and the one the library offers: a key that holds a given set of
// values.
#pragma once

#include <cstdint>

#include "common/reg/RegKey.h"

namespace okvlib::reg {

class key_predicate_interface {
public:
    // Whether the key is accepted; *pFailed (optional) is set when the key could not be read.
    virtual bool test(const key& k, std::uint32_t* pFailed) const = 0;
    virtual ~key_predicate_interface() = default;
};

// Accepts a key that holds every required value with equal data (names compared without regard
// to case); further values of the key do not matter.
class match_key_by_values : public key_predicate_interface {
public:
    explicit match_key_by_values(const value_map& required) : m_required(required) {}
    bool test(const key& k, std::uint32_t* pFailed) const override;

private:
    value_map m_required;
};

}  // namespace okvlib::reg
