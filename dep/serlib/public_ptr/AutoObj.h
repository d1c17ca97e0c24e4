// A reference-counted holder of one object allocated with new.
#pragma once

#include <cstdint>

#include "common/RefCountObj.h"

template <class T>
class CAutoObj : public CRefCountObj {
public:
    CAutoObj() : m_pObject(new T()) {}
    ~CAutoObj() override {
        if (m_bOwner != 0) {
            delete m_pObject;
        }
    }

    T* Get() const noexcept { return m_pObject; }

protected:
    T* m_pObject;
    // 1: the object is deleted with the holder.
    std::uint32_t m_bOwner = 1;
};
