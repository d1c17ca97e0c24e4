/*
 * Carries calls from dispatch to the client API and events from the API back to the subscribers.
 * InvokeMember unpacks the arguments and calls a typed method, which makes the API call and
 * usually lets MappedLastError turn the API's last error into the result. In the other direction
 * OnApiEvent gives an event to the session, which posts it to the apartment, where FireApiEvent
 * wraps its data in an object and raises it. The relay shared with the session ties both ends
 * together: it is joined in InitApi and cleared in FinalRelease, after the session has been left.
 */
#include "activex/CQMZELKControl.h"

#include <cstring>
#include <cwchar>

#include "activex/CQMZELKPair.h"
#include "activex/CQMZELKPairInfo.h"
#include "activex/CQMZELKPortInfo.h"
#include "activex/CQMZELKProgramState.h"
#include "activex/QMZELKTypeLibrary.h"
#include "platform/automation/ErrorInfo.h"
#include "platform/text.h"
#include "sdk/DLL/API/qmzelkapi.h"

namespace qmzelkax {
namespace {

using automation::Ref;
using automation::VarKind;
namespace hr = automation::hr;

// Counted in characters, not bytes: it sizes a wchar_t array and is passed on as that array's
// length.
constexpr std::size_t kMessageSize = 1024;
constexpr wchar_t kNoMessageText[] = L"!!!Error calling QmZelkGetErrorMessage API function!!!";

// Lets the API write an unsigned number straight into a signed variable. The language allows this
// access between the signed and unsigned forms of one type, and a null pointer stays null.
std::uint32_t* Word(std::int32_t* value) {
    return reinterpret_cast<std::uint32_t*>(value);
}

// The object in a VARIANT argument as T (copied, converted to VT_UNKNOWN, queried for iid):
// the conversion's failure, E_INVALIDARG for an object of another kind, or S_OK.
template <typename T>
HResult ObjectArgument(const Variant& argument, const automation::Guid& iid, Ref<T>* object) {
    Variant copy = argument;
    // An argument that already holds VT_UNKNOWN skips the conversion; the copy keeps the caller's
    // variant unchanged when one is needed.
    if (copy.Kind() != VarKind::Unknown) {
        Variant converted;
        const HResult conversion = copy.ChangeType(VarKind::Unknown, &converted);
        if (automation::Failed(conversion)) {
            return conversion;
        }
        copy = std::move(converted);
    }
    *object = automation::QueryAs<T>(copy.ObjectPtr(), iid);
    return *object ? hr::kOk : hr::kInvalidArg;
}

}  // namespace

const char* ControlProgId() {
    return "QMZELK.QMZELKControl.2";
}

// The proxy keeps a reference to m_events, so m_events must stay declared before it. The relay
// holds a plain pointer back to the control, not a counted reference, so it does not keep the
// control alive.
CQMZELKControl::CQMZELKControl(automation::Apartment& apartment)
    : DispatchObject(ControlInterface()),
      m_events(guids::kControlEvents, *this),
      m_proxy(m_events),
      m_relay(std::make_shared<EventRelay>(apartment, this)) {}

Ref<CQMZELKControl> CQMZELKControl::Create(automation::Apartment& apartment) {
    Ref<CQMZELKControl> control(new CQMZELKControl(apartment));
    // Joining makes the control reachable for events, so it happens only once the object is fully
    // built and held by a reference.
    control->InitApi();
    return control;
}

bool CQMZELKControl::Implements(const automation::Guid& iid) const {
    return DispatchObject::Implements(iid);
}

void CQMZELKControl::FinalRelease() {
    // Leaving comes first so that no new event can be posted; clearing the pointer then disarms
    // those already queued. Queued tasks run on this same apartment thread, so none can be halfway
    // through its null test here.
    UninitApi();
    m_relay->control = nullptr;  // events still queued for this control find it gone
}

void CQMZELKControl::InitApi() {
    if (m_apiInitialised) {
        return;
    }
    const std::uint32_t result = ApiSession::Instance().Join(m_relay);
    m_apiInitialised = result == qmzelkErrorOk;
    // The mapped result is dropped because this method returns nothing. A failure shows in the
    // error information and in the flag, which stays false so that a later InitApi tries again.
    if (!m_apiInitialised) {
        MapApiError(QmZelkGetLastError());
    }
}

void CQMZELKControl::UninitApi() {
    if (!m_apiInitialised) {
        return;
    }
    // Cleared before Leave, so a failed end of the API is not attempted a second time by
    // FinalRelease.
    m_apiInitialised = false;
    if (!ApiSession::Instance().Leave(m_relay)) {
        MapApiError(QmZelkGetLastError());
    }
}

HResult CQMZELKControl::MapApiError(std::uint32_t code) {
    // Zero-filled, and the fallback copies at most kMessageSize - 1 characters, so that text
    // always ends with a terminator.
    wchar_t text[kMessageSize] = {};
    if (QmZelkGetErrorMessageW(code, text, kMessageSize) == 0) {
        std::wcsncpy(text, kNoMessageText, kMessageSize - 1);
    }
    automation::ErrorInfo info;
    info.source = ControlProgId();
    info.description = platform::WideToUtf8(text);
    automation::SetErrorInfo(std::move(info));
    return hr::kDispException;
}

// Judges a call by the API's last error and not by its return value. It must therefore run
// directly after the call, before another API call can replace the code.
HResult CQMZELKControl::MappedLastError() {
    const std::uint32_t code = QmZelkGetLastError();
    return code == qmzelkErrorOk ? hr::kOk : MapApiError(code);
}

// Success returns at once without asking for the last error. On failure the count becomes 0, so
// the caller never reads a stale number; should the last error also be 0, the result is S_OK with
// a count of 0.
HResult CQMZELKControl::EnumPhysical(std::int32_t* count) {
    if (count == nullptr) {
        return hr::kPointer;
    }
    std::uint32_t n = 0;
    if (QmZelkEnumPhysical(&n) == QMZELK_TRUE) {
        *count = static_cast<std::int32_t>(n);
        return hr::kOk;
    }
    *count = 0;
    return MappedLastError();
}

// Follows the same rule as EnumPhysical: a count on success, 0 and the mapped last error
// otherwise.
HResult CQMZELKControl::EnumPairs(std::int32_t* count) {
    if (count == nullptr) {
        return hr::kPointer;
    }
    std::uint32_t n = 0;
    if (QmZelkEnumPairs(&n) == QMZELK_TRUE) {
        *count = static_cast<std::int32_t>(n);
        return hr::kOk;
    }
    *count = 0;
    return MappedLastError();
}

HResult CQMZELKControl::GetPhysical(std::int32_t index, std::int32_t* portNo) {
    if (portNo == nullptr) {
        return hr::kPointer;
    }
    std::uint32_t n = 0;
    // The output is written only on success and otherwise keeps the caller's value. The index is
    // not range-checked here: -1 reaches the API as 4294967295, and the API decides what to
    // answer.
    if (QmZelkGetPhysical(static_cast<std::uint32_t>(index), &n) == QMZELK_TRUE) {
        *portNo = static_cast<std::int32_t>(n);
    }
    return MappedLastError();
}

// Both port variables go to the API by address, so their values on return are whatever the API
// left in them.
HResult CQMZELKControl::GetPair(std::int32_t index, std::int32_t* portNo1, std::int32_t* portNo2) {
    QmZelkGetPair(static_cast<std::uint32_t>(index), Word(portNo1), Word(portNo2));
    return MappedLastError();
}

HResult CQMZELKControl::SetPair(std::int32_t portNo1, std::int32_t portNo2) {
    QmZelkSetPair(static_cast<std::uint32_t>(portNo1), static_cast<std::uint32_t>(portNo2));
    return MappedLastError();
}

HResult CQMZELKControl::RemovePair(std::int32_t portNo1, std::int32_t portNo2) {
    QmZelkRemovePair(static_cast<std::uint32_t>(portNo1), static_cast<std::uint32_t>(portNo2));
    return MappedLastError();
}

HResult CQMZELKControl::RemoveAll() {
    QmZelkRemoveAll();
    return MappedLastError();
}

HResult CQMZELKControl::SetLoopback(std::int32_t portNo) {
    QmZelkSetLoopback(static_cast<std::uint32_t>(portNo));
    return MappedLastError();
}

HResult CQMZELKControl::RemoveLoopback(std::int32_t portNo) {
    QmZelkRemoveLoopback(static_cast<std::uint32_t>(portNo));
    return MappedLastError();
}

HResult CQMZELKControl::Enable(VariantBool isEnable) {
    // Reduces the flag to 1 or 0. VARIANT_TRUE is -1, so a plain cast would hand the API
    // 4294967295 instead of 1.
    QmZelkEnable(isEnable != automation::kVariantFalse ? 1 : 0);
    return MappedLastError();
}

HResult CQMZELKControl::IsEnabled(VariantBool* result) {
    if (result == nullptr) {
        return hr::kPointer;
    }
    // Starts at 0 so that a call that writes nothing reads as false; exactly 1 counts as true, and
    // another non-zero value does not.
    std::uint32_t enabled = 0;
    QmZelkIsEnabled(&enabled);
    *result = enabled == 1 ? automation::kVariantTrue : automation::kVariantFalse;
    return MappedLastError();
}

// Here the code is the answer and not a failure: a non-zero code comes back as the value with
// S_OK, and no error information is set.
HResult CQMZELKControl::GetLastError(std::int32_t* error) {
    if (error == nullptr) {
        return hr::kPointer;
    }
    *error = static_cast<std::int32_t>(QmZelkGetLastError());
    return hr::kOk;
}

HResult CQMZELKControl::SetPairEx(const Variant& argument) {
    Ref<CQMZELKPair> pair;
    const HResult found = ObjectArgument(argument, guids::kIPair, &pair);
    if (found != hr::kOk) {
        return found;
    }
    // The API gets a local copy of the settings, so the script's object is only read.
    QmZelkPair record{};
    if (pair->get_data(&record, sizeof(record)) == hr::kOk) {
        QmZelkSetPairEx(&record);
    }
    return MappedLastError();
}

// The variant is an input as well as an output: the caller supplies the object and this method
// fills it, without putting a new one in its place.
HResult CQMZELKControl::GetPairInfo(std::int32_t portNo1, std::int32_t portNo2, Variant* pairInfo) {
    if (pairInfo == nullptr) {
        return hr::kPointer;
    }
    Ref<CQMZELKPairInfo> info;
    const HResult found = ObjectArgument(*pairInfo, guids::kIPairInfo, &info);
    if (found != hr::kOk) {
        return found;
    }
    // The record is first loaded from the object, so the API starts from its present contents. It
    // is stored back only when the API succeeds, which leaves the object as it was after a
    // failure.
    QmZelkPairInfo record{};
    if (info->get_data(&record, sizeof(record)) == hr::kOk &&
        QmZelkGetPairInfo(static_cast<std::uint32_t>(portNo1), static_cast<std::uint32_t>(portNo2),
                          &record) == QMZELK_TRUE) {
        info->set_data(&record, sizeof(record));
    }
    return MappedLastError();
}

HResult CQMZELKControl::get_Version(std::string* text) {
    if (text == nullptr) {
        return hr::kPointer;
    }
    // Zeroed first, so a call that writes nothing yields an empty string. strnlen stops at the end
    // of the field, so a text that fills it without a terminator is still read within bounds.
    QmZelkInfo info{};
    QmZelkGetInfo(&info);
    *text = std::string(info.VersionText, strnlen(info.VersionText, sizeof(info.VersionText)));
    return MappedLastError();
}

HResult CQMZELKControl::get_ApiVersion(std::string* text) {
    if (text == nullptr) {
        return hr::kPointer;
    }
    QmZelkVersion version{};
    QmZelkGetApiVersion(&version);
    *text = std::string(version.Text, strnlen(version.Text, sizeof(version.Text)));
    return MappedLastError();
}

HResult CQMZELKControl::get_RequiredApiVersion(std::string* text) {
    if (text == nullptr) {
        return hr::kPointer;
    }
    QmZelkVersion version{};
    QmZelkGetRequiredApiVersion(&version);
    *text = std::string(version.Text, strnlen(version.Text, sizeof(version.Text)));
    return MappedLastError();
}

HResult CQMZELKControl::InterfaceSupportsErrorInfo(const automation::Guid& iid) const {
    return iid == guids::kIControl ? hr::kOk : hr::kFalse;
}

HResult CQMZELKControl::FindConnectionPoint(const automation::Guid& iid,
                                            automation::ConnectionPoint** point) {
    if (point == nullptr) {
        return hr::kPointer;
    }
    *point = nullptr;
    // The output is already null at this point, so a caller asking for another interface gets no
    // stale pointer. The pointer given on a match is to a member and is valid only while the
    // control lives.
    if (iid != guids::kControlEvents) {
        return hr::kConnectNoConnection;
    }
    *point = &m_events;
    return hr::kOk;
}

// The context is ignored because the process has a single session, which Instance finds without
// it.
void CQMZELKControl::OnApiEvent(std::uint32_t type, const void* data, std::uint64_t /*context*/) {
    ApiSession::Instance().Deliver(type, data);
}

// A general event is raised even without data, while the two that carry a record are dropped when
// the data is missing, since there would be nothing to wrap.
void CQMZELKControl::FireApiEvent(const ApiEvent& event) {
    switch (event.type) {
        case qmzelkEventGeneral:
            m_proxy.Fire_OnEventGeneral();
            return;
        case qmzelkEventPortSettings: {
            if (!event.hasData) {
                return;
            }
            // Each event gets an object of its own, so a sink that keeps one does not see it
            // change with the next event.
            auto portInfo = automation::MakeObject<CQMZELKPortInfo>();
            portInfo->set_data(event.data, sizeof(QmZelkPortInfo));
            Variant argument = Variant::FromUnknown(portInfo);
            m_proxy.Fire_OnEventPortSettings(argument);
            return;
        }
        case qmzelkEventAppState: {
            if (!event.hasData) {
                return;
            }
            auto state = automation::MakeObject<CQMZELKProgramState>();
            state->set_data(event.data, sizeof(QmZelkProgramState));
            Variant argument = Variant::FromUnknown(state);
            m_proxy.Fire_OnEventAppState(argument);
            return;
        }
        default:
            return;
    }
}

// Arguments are indexed and results written without checks here, so args must hold as many values
// as the member uses and result must be non-null for members that give one.
HResult CQMZELKControl::InvokeMember(const automation::MemberInfo& member, std::span<Variant> args,
                                     Variant* result) {
    std::int32_t number = 0;
    VariantBool truth = automation::kVariantFalse;
    std::string text;
    HResult outcome = hr::kOk;
    switch (member.id) {
        case dispid::kEnumPhysical:
            outcome = EnumPhysical(&number);
            *result = Variant::FromInt32(number);
            return outcome;
        case dispid::kEnumPairs:
            outcome = EnumPairs(&number);
            *result = Variant::FromInt32(number);
            return outcome;
        case dispid::kGetPhysical:
            outcome = GetPhysical(args[0].Int32(), &number);
            // Unlike the counts above, which are 0 on failure, a failed lookup has no meaningful
            // number, so result is left alone.
            if (automation::Succeeded(outcome)) {
                *result = Variant::FromInt32(number);
            }
            return outcome;
        case dispid::kGetPair: {
            // The ports are passed in and out: the variables start with the caller's numbers and
            // are written back even on failure, so what the API did not change returns as it came.
            std::int32_t first = args[1].Int32();
            std::int32_t second = args[2].Int32();
            outcome = GetPair(args[0].Int32(), &first, &second);
            args[1] = Variant::FromInt32(first);
            args[2] = Variant::FromInt32(second);
            return outcome;
        }
        case dispid::kSetPair:
            return SetPair(args[0].Int32(), args[1].Int32());
        case dispid::kRemovePair:
            return RemovePair(args[0].Int32(), args[1].Int32());
        case dispid::kRemoveAll:
            return RemoveAll();
        case dispid::kSetLoopback:
            return SetLoopback(args[0].Int32());
        case dispid::kRemoveLoopback:
            return RemoveLoopback(args[0].Int32());
        case dispid::kEnable:
            return Enable(args[0].Bool());
        case dispid::kIsEnabled:
            outcome = IsEnabled(&truth);
            *result = Variant::FromBool(truth);
            return outcome;
        case dispid::kGetLastError:
            outcome = GetLastError(&number);
            *result = Variant::FromInt32(number);
            return outcome;
        case dispid::kSetPairEx:
            return SetPairEx(args[0]);
        case dispid::kGetPairInfo:
            return GetPairInfo(args[0].Int32(), args[1].Int32(), &args[2]);
        case dispid::kVersion:
            // The text members leave the switch to share the ending below, which moves the string
            // into result whatever the outcome.
            outcome = get_Version(&text);
            break;
        case dispid::kApiVersion:
            outcome = get_ApiVersion(&text);
            break;
        case dispid::kRequiredApiVersion:
            outcome = get_RequiredApiVersion(&text);
            break;
        default:
            return hr::kDispMemberNotFound;
    }
    *result = Variant::FromString(std::move(text));
    return outcome;
}

}  // namespace qmzelkax
