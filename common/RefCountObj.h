// The intrusive reference-counted base of a few service objects (COM-name aliases, data buffers).
// The count starts at 1 and nothing in the system changes it: the owner deletes the object.
#pragma once

#include <cstdint>

namespace okvlib {

class CRefCountObj {
public:
    CRefCountObj() = default;
    virtual ~CRefCountObj() = default;
    CRefCountObj(const CRefCountObj&) = delete;
    CRefCountObj& operator=(const CRefCountObj&) = delete;

    std::uint32_t RefCount() const noexcept { return m_refCount; }

protected:
    std::uint32_t m_refCount = 1;
};

}  // namespace okvlib

using okvlib::CRefCountObj;
