/*
 * Builds, runs and tears down the API side, the engine and the links of the machine's serial
 * ports. CreateApiSide and CreateEngine fill the members, RunApiSide hands the engine to the API
 * side, and the two Delete methods empty the members again. Trouble with displaced names, serial
 * ports or pseudo-terminals is only logged, so the engine stays up without them; running or
 * enabling an object that was not created throws.
 */
#include "src/service/app/ZelkServiceObjects.h"

#include <unistd.h>

#include "common/OkvException.h"
#include "platform/devices/SystemPortLinks.h"
#include "platform/driver/PtyInstance.h"
#include "platform/driver/qmzelapi.h"
#include "platform/errors.h"
#include "platform/folders.h"
#include "src/service/api/ZelkIface.h"
#include "src/service/engine/ZelkEngine.h"
#include "src/service/portengine/DisplacedNamesJournal.h"
#include "src/service/portengine/SerialCommPublisher.h"
#include "src/service/portengine/ServiceLogger.h"

CZelkServiceObjects::~CZelkServiceObjects() {
    // The service's stop has run; this only covers an owner that never stopped.
    DeleteApiSide();
    // Goes second because the API side was given the engine's pointer in RunApiSide.
    DeleteEngine();
}

void CZelkServiceObjects::CreateApiSide() {
    m_pIface = new CZelkIface(g_pServiceLogger);
    ZelkApiSide().Set(m_pIface);
}

void CZelkServiceObjects::CreateEngine() {
    platform::driver::SetDriverOptions(
        {nullptr, std::make_shared<CSerialCommPublisher>(g_pServiceLogger)});
    m_pEngine = new CZelkEngine();
    // Comes before publishing, whose filter asks the same journal which names are held.
    RecoverDisplacedNames();
    PublishSystemPorts();
    ReportTerminalSource();
}

void CZelkServiceObjects::ReportTerminalSource() {
    if (geteuid() != 0) {
        return;  // no instance of its own without root: as documented, not worth a line
    }
    const std::string folder = platform::driver::PtyInstance::Folder();
    const std::string refusal = platform::FolderRefusal(folder);
    // An empty refusal means the folder is accepted, so there is nothing to report.
    if (refusal.empty()) {
        return;
    }
    IQmLogger::Log(g_pServiceLogger.get(), IQmLogger::kError,
                   "CZelkServiceObjects::ReportTerminalSource:  (%u): No pseudo-terminals of the "
                   "service's own are mounted on %s: %s. The ports use the machine's (/dev/pts).",
                   __LINE__, folder.c_str(), refusal.c_str());
}

void CZelkServiceObjects::PublishSystemPorts() {
    // A name the journal holds belongs to an overlapped port for that time.
    m_systemLinks = std::make_unique<platform::devices::SystemPortLinks>(
        platform::devices::DeviceRoots{},
        [](const std::string& comName) { return CDisplacedNamesJournal().Holds(comName); });
    const std::uint32_t error = m_systemLinks->Start();
    // A failed start is not fatal: the object is kept, and DeleteEngine releases it as usual.
    if (error != platform::ERROR_SUCCESS) {
        IQmLogger::Log(g_pServiceLogger.get(), IQmLogger::kError,
                       "CZelkServiceObjects::PublishSystemPorts:  (%u): The serial ports of the "
                       "machine are not followed (err = %u); those present have their COM links.",
                       __LINE__, error);
    }
}

void CZelkServiceObjects::RecoverDisplacedNames() {
    for (const auto& recovered : CDisplacedNamesJournal().Recover()) {
        IQmLogger::Log(g_pServiceLogger.get(), IQmLogger::kInfo,
                       "CZelkServiceObjects::RecoverDisplacedNames:  (%u): %s (%s): %s.", __LINE__,
                       recovered.name.c_str(), recovered.target.c_str(),
                       NameRestoreText(recovered.result));
    }
}

void CZelkServiceObjects::RunApiSide() {
    if (m_pIface == nullptr) {
        // Thrown as a pointer: a handler must catch COkvException*, since one catching by
        // reference would not match.
        throw new COkvException(platform::ERROR_INVALID_HANDLE, "ZelkServiceObjects", __LINE__,
                                "no API side");
    }
    // The engine pointer is passed on unchecked, so CreateEngine has to run before this.
    m_pIface->Run(m_pEngine);
}

void CZelkServiceObjects::EnableEngine(std::uint32_t enable) {
    if (m_pEngine == nullptr) {
        throw new COkvException(platform::ERROR_INVALID_HANDLE, "ZelkServiceObjects", __LINE__,
                                "no engine");
    }
    m_pEngine->Enable(enable);
}

void CZelkServiceObjects::DeleteApiSide() {
    if (m_pIface == nullptr) {
        return;
    }
    ZelkApiSide().Clear();
    CZelkIface* const iface = m_pIface;
    // Emptied before the stop and the delete, so a second call, such as the destructor's after a
    // normal stop, returns at the check above.
    m_pIface = nullptr;
    iface->Stop();
    delete iface;
}

void CZelkServiceObjects::DeleteEngine() {
    CZelkEngine* const engine = m_pEngine;
    m_pEngine = nullptr;
    // Needs no null check: deleting a null pointer does nothing, and the steps below can be
    // repeated.
    delete engine;
    m_systemLinks.reset();
    // The publisher holds the logger; the driver layer has no port left to publish.
    platform::driver::SetDriverOptions({});
}
