// QMZELKControl: the client API for scripts. Each member calls one API function, converts its
// arguments and results, and turns the API's error code into error information and
// DISP_E_EXCEPTION. The control joins the process's API session when it is made, raises the
// API's events at its subscribers on its own apartment, and leaves the session on its final
// release. Its members run on its apartment's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "activex/ApiSession.h"
#include "activex/CProxy_IQMZELKControlEvents.h"
#include "platform/automation/Apartment.h"
#include "platform/automation/ConnectionPoint.h"
#include "platform/automation/DispatchObject.h"

namespace qmzelkax {

using automation::HResult;
using automation::Variant;
using automation::VariantBool;

class CQMZELKControl : public automation::DispatchObject {
public:
    // Makes a control whose home is the apartment (which must outlive it) and initialises the
    // API; a failed initialisation still gives a control, whose members then report the API's
    // failures until InitApi succeeds.
    static automation::Ref<CQMZELKControl> Create(automation::Apartment& apartment);

    HResult EnumPhysical(std::int32_t* count);
    HResult EnumPairs(std::int32_t* count);
    HResult GetPhysical(std::int32_t index, std::int32_t* portNo);
    HResult GetPair(std::int32_t index, std::int32_t* portNo1, std::int32_t* portNo2);
    HResult SetPair(std::int32_t portNo1, std::int32_t portNo2);
    HResult RemovePair(std::int32_t portNo1, std::int32_t portNo2);
    HResult RemoveAll();
    HResult SetLoopback(std::int32_t portNo);
    HResult RemoveLoopback(std::int32_t portNo);
    HResult Enable(VariantBool isEnable);
    HResult IsEnabled(VariantBool* result);
    HResult GetLastError(std::int32_t* error);
    HResult SetPairEx(const Variant& pair);
    HResult GetPairInfo(std::int32_t portNo1, std::int32_t portNo2, Variant* pairInfo);
    HResult get_Version(std::string* text);
    HResult get_ApiVersion(std::string* text);
    HResult get_RequiredApiVersion(std::string* text);

    // S_OK for IQMZELKControl, whose failures leave error information; S_FALSE otherwise.
    HResult InterfaceSupportsErrorInfo(const automation::Guid& iid) const;
    // The one connection point, that of _IQMZELKControlEvents; CONNECT_E_NOCONNECTION else.
    HResult FindConnectionPoint(const automation::Guid& iid, automation::ConnectionPoint** point);
    automation::ConnectionPoint& Events() { return m_events; }

    // Joins the API session unless the control is in it already.
    void InitApi();
    // Leaves the API session when the control is in it.
    void UninitApi();
    bool ApiInitialised() const { return m_apiInitialised; }

    // The result rule for a non-zero API code: error information with the code's text (or a
    // fixed text when the API has none) and DISP_E_EXCEPTION.
    static HResult MapApiError(std::uint32_t code);

    // The API's event callback (any library thread): hands the event to every control's
    // apartment.
    static void OnApiEvent(std::uint32_t type, const void* data, std::uint64_t context);
    // Raises one event at the subscribers (on the control's apartment).
    void FireApiEvent(const ApiEvent& event);

protected:
    bool Implements(const automation::Guid& iid) const override;
    void FinalRelease() override;
    HResult InvokeMember(const automation::MemberInfo& member, std::span<Variant> args,
                         Variant* result) override;

private:
    explicit CQMZELKControl(automation::Apartment& apartment);

    // 0 gives S_OK; anything else is mapped.
    static HResult MappedLastError();

    automation::ConnectionPoint m_events;
    CProxy_IQMZELKControlEvents m_proxy;
    std::shared_ptr<EventRelay> m_relay;
    bool m_apiInitialised = false;
};

// The ProgID of the control, the source of its error information.
const char* ControlProgId();

}  // namespace qmzelkax
