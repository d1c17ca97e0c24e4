// Security presets for the objects that other processes reach: the service's pipe above all. A
// preset is built once and handed to the call that creates the object; on this system it is the
// mode, owner and group the object gets, and whether its descriptor passes to child programs.
#pragma once

#include <cstdint>

#include "platform/security.h"

namespace okvlib {

using platform::SECURITY_ATTRIBUTES;

class COkvSecattr {
public:
    virtual ~COkvSecattr() = default;
    COkvSecattr(const COkvSecattr&) = delete;
    COkvSecattr& operator=(const COkvSecattr&) = delete;

    // The attributes to pass to a create call.
    SECURITY_ATTRIBUTES* GetAttributes() noexcept { return &m_attributes; }
    // The same for a preset that may be missing: null gives null.
    static SECURITY_ATTRIBUTES* GetAttributes(COkvSecattr* preset) noexcept {
        return preset != nullptr ? preset->GetAttributes() : nullptr;
    }

protected:
    explicit COkvSecattr(const SECURITY_ATTRIBUTES& attributes) : m_attributes(attributes) {}

    SECURITY_ATTRIBUTES m_attributes;
};

// Administrators only.
class COkvSecattrAdmin : public COkvSecattr {
public:
    COkvSecattrAdmin();
};

// Everyone, low-integrity callers included; nothing on this system is below a local user.
class COkvSecattrEveryoneLI : public COkvSecattr {
public:
    COkvSecattrEveryoneLI();
    std::uint32_t m_builtInCode = 0;
};

// Local users, reading and writing; the descriptor passes to child programs.
class COkvSecattrLocal : public COkvSecattr {
public:
    COkvSecattrLocal();
};

// Local and authenticated users, the system and low-integrity callers: any local user may open or
// connect. Only the owner may change the object's security or remove it.
class COkvSecattrLocalLI : public COkvSecattr {
public:
    COkvSecattrLocalLI();
    std::uint32_t m_builtInCode = 0;
};

// No restriction at all.
class COkvSecattrNullDacl : public COkvSecattr {
public:
    COkvSecattrNullDacl();
};

}  // namespace okvlib

using okvlib::COkvSecattr;
using okvlib::COkvSecattrAdmin;
using okvlib::COkvSecattrEveryoneLI;
using okvlib::COkvSecattrLocal;
using okvlib::COkvSecattrLocalLI;
using okvlib::COkvSecattrNullDacl;
