/*
 * Puts the control on the bus as one object: method calls and property reads come in through
 * OnMessage, and the control's events go out as signals. Publish subscribes the sink and registers
 * the object. For a call, the type library's tables drive everything: they give the expected
 * signature, the arguments to read, the member to invoke and the values to put in the reply.
 * Failures of the control pass through ReplyFailure, which turns the result and the last error
 * code into a named bus error.
 */
#include "activex/bus/BusControl.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "activex/QMZELKTypeLibrary.h"
#include "activex/bus/BusMembers.h"
#include "activex/bus/BusValues.h"
#include "platform/automation/ErrorInfo.h"

namespace qmzelkax::bus {
namespace {

using automation::HResult;
using automation::InvokeKind;
using automation::MemberInfo;
using automation::MemberKind;
using automation::ParamDirection;
using automation::ParamInfo;
using automation::Variant;
namespace hr = automation::hr;

constexpr const char* kPropertiesInterface = "org.freedesktop.DBus.Properties";
constexpr const char* kIntrospectableInterface = "org.freedesktop.DBus.Introspectable";

// Subscribes to the control's events and emits each as a signal of the control's object.
class BusEventSink : public automation::DispatchObject {
public:
    // The bus pointer is kept without taking a reference, so the connection has to outlive the
    // sink.
    explicit BusEventSink(sd_bus* bus) : DispatchObject(ControlEventsInterface()), m_bus(bus) {}

protected:
    // Runs once per event: makes a signal with the event's name, appends the arguments in declared
    // order and sends it. The first failing step stops the rest, and the negative status is logged
    // and returned as a failure.
    HResult InvokeMember(const MemberInfo& event, std::span<Variant> args,
                         Variant* /*result*/) override {
        sd_bus_message* signal = nullptr;
        int status = sd_bus_message_new_signal(m_bus, &signal, kObjectPath, kInterfaceName,
                                               std::string(event.name).c_str());
        std::size_t index = 0;
        for (const ParamInfo& param : event.params) {
            if (status < 0 || index >= args.size()) {
                break;
            }
            status = AppendFields(signal, OutputFields(param), args[index++]);
        }
        if (status >= 0) {
            status = sd_bus_send(m_bus, signal, nullptr);
        }
        if (status < 0) {
            std::fprintf(stderr, "qmzelkax: signal %.*s not sent: %s\n",
                         static_cast<int>(event.name.size()), event.name.data(),
                         std::strerror(-status));
        }
        // Accepts null, so this also covers a signal that could not be created.
        sd_bus_message_unref(signal);
        return status < 0 ? hr::kFail : hr::kOk;
    }

private:
    sd_bus* m_bus;
};

// Takes the name from the type library's error enumeration: 4 gives qmzelkErrorInvalidParameter,
// and a value not listed there, such as 7, gives Unknown.
std::string ApiCodeName(std::uint32_t code) {
    for (const automation::EnumInfo& info : TypeLibrary().enums) {
        if (info.alias != "QMZELKErrorCode") {
            continue;
        }
        for (const auto& [name, value] : info.values) {
            if (static_cast<std::uint32_t>(value) == code) {
                return std::string(name);
            }
        }
    }
    return "Unknown";
}

}  // namespace

// The API code counts only when the call raised an exception; with another result the code may
// have nothing to do with the failure, so the name ends in Failed.
std::string ErrorName(HResult result, std::uint32_t apiCode) {
    if (result == hr::kDispException) {
        return kErrorPrefix + ApiCodeName(apiCode);
    }
    return std::string(kErrorPrefix) + "Failed";
}

BusControl::BusControl(sd_bus* bus, automation::Apartment& apartment)
    : m_bus(bus), m_control(CQMZELKControl::Create(apartment)) {}

// A cookie of zero means there is no subscription to end. Releasing the slot takes the object off
// the bus, so OnMessage is no longer called with this pointer.
BusControl::~BusControl() {
    if (m_cookie != 0) {
        m_control->Events().Unadvise(m_cookie);
    }
    sd_bus_slot_unref(m_slot);
}

// Subscribes before registering, so events are already forwarded once callers can reach the
// object. If registration fails, the subscription stays until the destructor ends it.
int BusControl::Publish() {
    m_sink = automation::MakeObject<BusEventSink>(m_bus);
    const HResult advised = m_control->Events().Advise(m_sink.Get(), &m_cookie);
    if (automation::Failed(advised)) {
        return -EINVAL;
    }
    return sd_bus_add_object(m_bus, &m_slot, kObjectPath, &BusControl::OnMessage, this);
}

// Returning 0 tells sd-bus that the message was not handled here; it then tries other handlers and
// finally answers an unknown call with an error itself.
int BusControl::OnMessage(sd_bus_message* message, void* userdata, sd_bus_error* /*error*/) {
    auto* self = static_cast<BusControl*>(userdata);
    if (!sd_bus_message_is_method_call(message, nullptr, nullptr)) {
        return 0;
    }
    const char* interface = sd_bus_message_get_interface(message);
    const char* member = sd_bus_message_get_member(message);
    if (member == nullptr) {
        return 0;
    }
    if (interface != nullptr && std::strcmp(interface, kIntrospectableInterface) == 0 &&
        std::strcmp(member, "Introspect") == 0) {
        const std::string xml = IntrospectionXml(ControlInterface(), ControlEventsInterface());
        return sd_bus_reply_method_return(message, "s", xml.c_str());
    }
    if (interface != nullptr && std::strcmp(interface, kPropertiesInterface) == 0) {
        return self->HandleProperties(message, member);
    }
    // The interface is optional in a D-Bus method call, so a call without one goes on to the
    // method lookup.
    if (interface != nullptr && std::strcmp(interface, kInterfaceName) != 0) {
        return 0;
    }
    const MemberInfo* found = ControlInterface().FindByName(member);
    // Exact names only: the bus is case-sensitive.
    if (found == nullptr || found->kind != MemberKind::Method || found->name != member) {
        return 0;
    }
    return self->HandleMethod(message, *found);
}

int BusControl::HandleMethod(sd_bus_message* message, const MemberInfo& member) {
    // The whole signature is checked before anything is read or connected, so a call with a wrong
    // count or type never reaches the control.
    if (!sd_bus_message_has_signature(message, InputSignature(member).c_str())) {
        return sd_bus_reply_method_errorf(
            message, SD_BUS_ERROR_INVALID_ARGS, "%s takes the arguments \"%s\"",
            std::string(member.name).c_str(), InputSignature(member).c_str());
    }
    m_control->InitApi();  // the bus's counterpart of activation: connect when not yet connected
    std::vector<Variant> args(member.ArgumentCount());
    // Counts argument places apart from parameters, because a RetVal has none: GetPhysical's port
    // number comes back in result, not in args.
    std::size_t index = 0;
    for (const ParamInfo& param : member.params) {
        if (param.direction == ParamDirection::RetVal) {
            continue;
        }
        Variant& arg = args[index++];
        int read = 0;
        if (IsInput(param)) {
            read = ReadParameter(message, param, &arg);
        } else if (param.type == automation::ValueType::Variant) {
            // Nothing is read from the message for this object, but the call needs one to fill, so
            // a new one of the declared interface is put in its place.
            read = automation::Failed(NewObject(param.objectInterface, &arg)) ? -EINVAL : 0;
        }
        if (read < 0) {
            return sd_bus_reply_method_errno(message, -read, nullptr);
        }
    }
    // Clears error details left by an earlier call; otherwise ReplyFailure could report the old
    // text for this failure.
    automation::SetErrorInfo(std::nullopt);
    Variant result;
    const HResult invoked = m_control->Invoke(member.id, InvokeKind::Method, args, &result);
    if (automation::Failed(invoked)) {
        return ReplyFailure(message, invoked);
    }
    sd_bus_message* reply = nullptr;
    int status = sd_bus_message_new_method_return(message, &reply);
    index = 0;
    for (const ParamInfo& param : member.params) {
        if (status < 0) {
            break;
        }
        // This second walk must count places just as the first did, or the reply would carry the
        // wrong arguments.
        const Variant* value = &result;
        if (param.direction != ParamDirection::RetVal) {
            value = &args[index++];
        }
        if (IsOutput(param)) {
            status = AppendFields(reply, OutputFields(param), *value);
        }
    }
    if (status >= 0) {
        // With a null bus, sd-bus sends on the connection the message belongs to.
        status = sd_bus_send(nullptr, reply, nullptr);
    }
    sd_bus_message_unref(reply);
    return status;
}

// Shared by Get and GetAll, so both connect when needed and start with the error details cleared.
HResult BusControl::ReadProperty(const MemberInfo& member, Variant* value) {
    m_control->InitApi();
    automation::SetErrorInfo(std::nullopt);
    return m_control->Invoke(member.id, InvokeKind::PropertyGet, {}, value);
}

int BusControl::HandleProperties(sd_bus_message* message, const char* member) {
    const char* interface = nullptr;
    // Gives 0 at the end of the message and a negative value on a wrong type, so the test below
    // catches both.
    int status = sd_bus_message_read_basic(message, 's', &interface);
    if (status <= 0) {
        return sd_bus_reply_method_errorf(message, SD_BUS_ERROR_INVALID_ARGS, "No interface");
    }
    if (std::strcmp(interface, kInterfaceName) != 0) {
        return sd_bus_reply_method_errorf(message, SD_BUS_ERROR_UNKNOWN_INTERFACE,
                                          "Unknown interface %s", interface);
    }
    if (std::strcmp(member, "GetAll") == 0) {
        sd_bus_message* reply = nullptr;
        status = sd_bus_message_new_method_return(message, &reply);
        if (status >= 0) {
            status = sd_bus_message_open_container(reply, 'a', "{sv}");
        }
        for (const MemberInfo& property : ControlInterface().members) {
            if (status < 0 || property.kind != MemberKind::PropertyGet) {
                continue;
            }
            Variant value;
            const HResult got = ReadProperty(property, &value);
            // One unreadable property fails the whole GetAll: the half-built reply is dropped and
            // the caller gets the error alone.
            if (automation::Failed(got)) {
                sd_bus_message_unref(reply);
                return ReplyFailure(message, got);
            }
            // sd-bus wants the variant's content type as a string, hence the one type character
            // followed by a terminating zero.
            const char type[2] = {TypeCode(property.params.front().type), 0};
            const std::string name(property.name);
            status = sd_bus_message_open_container(reply, 'e', "sv");
            if (status >= 0) {
                status = sd_bus_message_append_basic(reply, 's', name.c_str());
            }
            if (status >= 0) {
                status = sd_bus_message_open_container(reply, 'v', type);
            }
            if (status >= 0) {
                status = AppendValue(reply, type[0], value);
            }
            if (status >= 0) {
                // Containers close from the inside out: first the variant, then the dictionary
                // entry, and after the loop the array.
                status = sd_bus_message_close_container(reply);
            }
            if (status >= 0) {
                status = sd_bus_message_close_container(reply);
            }
        }
        if (status >= 0) {
            status = sd_bus_message_close_container(reply);
        }
        if (status >= 0) {
            status = sd_bus_send(nullptr, reply, nullptr);
        }
        sd_bus_message_unref(reply);
        return status;
    }
    const char* name = nullptr;
    status = sd_bus_message_read_basic(message, 's', &name);
    if (status <= 0) {
        return sd_bus_reply_method_errorf(message, SD_BUS_ERROR_INVALID_ARGS, "No property");
    }
    const MemberInfo* property = ControlInterface().FindByName(name);
    if (property == nullptr || property->kind != MemberKind::PropertyGet ||
        property->name != name) {
        return sd_bus_reply_method_errorf(message, SD_BUS_ERROR_UNKNOWN_PROPERTY,
                                          "Unknown property %s", name);
    }
    // Tested after the lookup, so an unknown name is reported as unknown and not as read-only. The
    // new value is never read.
    if (std::strcmp(member, "Set") == 0) {
        return sd_bus_reply_method_errorf(message, SD_BUS_ERROR_PROPERTY_READ_ONLY,
                                          "Property %s is read-only", name);
    }
    if (std::strcmp(member, "Get") != 0) {
        return 0;
    }
    Variant value;
    const HResult got = ReadProperty(*property, &value);
    if (automation::Failed(got)) {
        return ReplyFailure(message, got);
    }
    sd_bus_message* reply = nullptr;
    const char type[2] = {TypeCode(property->params.front().type), 0};
    status = sd_bus_message_new_method_return(message, &reply);
    if (status >= 0) {
        status = sd_bus_message_open_container(reply, 'v', type);
    }
    if (status >= 0) {
        status = AppendValue(reply, type[0], value);
    }
    if (status >= 0) {
        status = sd_bus_message_close_container(reply);
    }
    if (status >= 0) {
        status = sd_bus_send(nullptr, reply, nullptr);
    }
    sd_bus_message_unref(reply);
    return status;
}

// Needs both the control's last error code and the error details of the failed call; TakeErrorInfo
// may find none.
int BusControl::ReplyFailure(sd_bus_message* message, HResult result) {
    std::int32_t code = 0;
    m_control->GetLastError(&code);
    const std::optional<automation::ErrorInfo> info = automation::TakeErrorInfo();
    std::string text = info ? info->description : "";
    // A description is used only for an exception that left details; otherwise the text is made
    // from the result code.
    if (result != hr::kDispException || !info) {
        text = "The call failed with " + automation::HResultText(result) + ".";
    }
    // Without details the result is replaced by a plain failure, so even an exception is then
    // named Failed. With them, an exception with code 202 is named after qmzelkErrorNoSuchPort.
    const std::string name = ErrorName(info ? result : hr::kFail, static_cast<std::uint32_t>(code));
    // The text goes through a format of its own, so a percent sign in a description is printed as
    // it stands.
    return sd_bus_reply_method_errorf(message, name.c_str(), "%s", text.c_str());
}

}  // namespace qmzelkax::bus
