// CRegKeyHolder: a registry key handle of the manager's settings, closed when the holder goes.
#pragma once

#include "platform/registry/Registry.h"

namespace zelk {

class CRegKeyHolder {
public:
    CRegKeyHolder() = default;
    ~CRegKeyHolder() {
        if (m_key != nullptr) {
            platform::registry::CloseKey(m_key);
        }
    }
    CRegKeyHolder(const CRegKeyHolder&) = delete;
    CRegKeyHolder& operator=(const CRegKeyHolder&) = delete;
    platform::registry::HKEY* Out() { return &m_key; }
    platform::registry::HKEY Get() const { return m_key; }

private:
    platform::registry::HKEY m_key = nullptr;
};

}  // namespace zelk
