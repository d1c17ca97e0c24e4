// The common base of the pool objects (signal queues, pool I/O, work queues): a named object that
// logs through the object-logger base and can be started and stopped.
#pragma once

#include <cstdint>
#include <string>

#include "common/BaseLogger.h"

class IBaseThread : public CommonHelper::QmLogger::CBaseLogger {
public:
    ~IBaseThread() override;

    // "[object: 0x%p <%s> %s]": this part's address, the class and the instance name.
    std::string GetDescription() override;
    virtual bool IsActive();
    virtual bool Start();
    virtual bool Stop();

protected:
    // A virtual base: the most-derived class builds it with its own class name.
    IBaseThread(std::string className, std::string name, QmLoggerPtr logger);
    // Whether an entry of that level would be written, so that traces on busy paths skip
    // building their arguments.
    bool IsLogged(std::uint32_t level) const { return m_pLogger && m_pLogger->IsEnabled(level); }
    // "<className><<type>>::" as log locations of the pool templates spell the class.
    static std::string TemplateLocation(const char* className, const std::string& typeName);

    std::string m_className;
    std::string m_name;
};
