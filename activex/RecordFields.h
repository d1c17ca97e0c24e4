// How the data objects show the 32-bit words of their records as properties: a long property
// is the word unchanged; a truth-value getter returns the word's low 16 bits (a word of 1 reads
// as 1) and its setter stores the value sign-extended (true as 0xFFFFFFFF); a "strict" truth
// value reads true exactly when the word is 1.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "platform/automation/Variant.h"

namespace qmzelkax {

enum class FieldKind { Long, Bool, StrictBool };

struct FieldRule {
    automation::DispId id;
    std::size_t offset;  // of the word in the record
    FieldKind kind;
};

inline std::uint32_t ReadWord(const void* record, std::size_t offset) {
    std::uint32_t word;
    std::memcpy(&word, static_cast<const std::uint8_t*>(record) + offset, sizeof(word));
    return word;
}

inline void WriteWord(void* record, std::size_t offset, std::uint32_t word) {
    std::memcpy(static_cast<std::uint8_t*>(record) + offset, &word, sizeof(word));
}

inline automation::VariantBool LowBool(std::uint32_t word) {
    return static_cast<automation::VariantBool>(static_cast<std::uint16_t>(word & 0xFFFFu));
}

inline std::uint32_t StoredBool(automation::VariantBool value) {
    return static_cast<std::uint32_t>(static_cast<std::int32_t>(value));
}

// The property's value as a variant.
inline automation::Variant GetField(const void* record, const FieldRule& rule) {
    const std::uint32_t word = ReadWord(record, rule.offset);
    switch (rule.kind) {
        case FieldKind::Long:
            return automation::Variant::FromInt32(static_cast<std::int32_t>(word));
        case FieldKind::Bool:
            return automation::Variant::FromBool(LowBool(word));
        case FieldKind::StrictBool:
            return automation::Variant::FromBool(word == 1 ? automation::kVariantTrue
                                                           : automation::kVariantFalse);
    }
    return {};
}

// Stores a value already of the property's kind.
inline void PutField(void* record, const FieldRule& rule, const automation::Variant& value) {
    if (rule.kind == FieldKind::Long) {
        WriteWord(record, rule.offset, static_cast<std::uint32_t>(value.Int32()));
        return;
    }
    WriteWord(record, rule.offset, StoredBool(value.Bool()));
}

inline const FieldRule* FindRule(std::span<const FieldRule> rules, automation::DispId id) {
    for (const FieldRule& rule : rules) {
        if (rule.id == id) {
            return &rule;
        }
    }
    return nullptr;
}

}  // namespace qmzelkax
