/*
 * Supplies the pool objects' common base: it stores the names and logger, builds the description
 * from them, and answers true to the activity, start and stop calls unless a derived class
 * overrides them.
 */
#include "src/service/portengine/BaseThread.h"

#include "platform/text.h"

IBaseThread::IBaseThread(std::string className, std::string name, QmLoggerPtr logger)
    : m_className(std::move(className)), m_name(std::move(name)) {
    m_pLogger = std::move(logger);
}

IBaseThread::~IBaseThread() = default;

std::string IBaseThread::GetDescription() {
    return platform::Format("[object: 0x%s <%s> %s]", platform::PointerText(this).c_str(),
                            m_className.c_str(), m_name.c_str());
}

bool IBaseThread::IsActive() {
    return true;
}

bool IBaseThread::Start() {
    return true;
}

bool IBaseThread::Stop() {
    return true;
}

std::string IBaseThread::TemplateLocation(const char* className, const std::string& typeName) {
    // A nested template argument closes with " >", as in "std::shared_ptr<...> >".
    const bool nested = !typeName.empty() && typeName.back() == '>';
    // With className "Q", the type "int" gives "Q<int>::" and "std::vector<int>" gives
    // "Q<std::vector<int> >::".
    return std::string(className) + "<" + typeName + (nested ? " >::" : ">::");
}
