// The item interface of the serial nodes and the port objects built on them.
#pragma once

#include <cstdint>
#include <string>

#include "common/BaseLogger.h"

class IBaseItem : public CommonHelper::QmLogger::CBaseLogger {
public:
    ~IBaseItem() override = default;

    virtual void ReservedItemHook(std::uintptr_t) {}
    virtual std::uint32_t Start() { return 1; }
    virtual std::uint32_t Stop() { return 1; }

protected:
    IBaseItem() = default;

    // Set by the node constructor; nothing reads it.
    std::string m_itemName;
};
