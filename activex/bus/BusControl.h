// Publishes one control on a bus connection: its methods and properties at the control's object
// path, its events as signals, and the object's introspection, all read from the type library.
// A member that fails is answered with a bus error: for an API failure the error is named after
// the API's error code and carries the text of the control's error information.
// Everything here runs on the thread of the bus's event loop, which is the control's apartment.
#pragma once

#include <systemd/sd-bus.h>

#include <string>

#include "activex/CQMZELKControl.h"
#include "platform/automation/Apartment.h"

namespace qmzelkax::bus {

class BusControl {
public:
    // The control is made here, in the apartment; Publish puts it on the bus.
    BusControl(sd_bus* bus, automation::Apartment& apartment);
    ~BusControl();
    BusControl(const BusControl&) = delete;
    BusControl& operator=(const BusControl&) = delete;

    // Registers the object and subscribes to the control's events; a negative errno on failure.
    int Publish();

    CQMZELKControl& Control() { return *m_control; }

private:
    static int OnMessage(sd_bus_message* message, void* userdata, sd_bus_error* error);
    int HandleMethod(sd_bus_message* message, const automation::MemberInfo& member);
    int HandleProperties(sd_bus_message* message, const char* member);
    int ReplyFailure(sd_bus_message* message, automation::HResult result);
    // Reads the property into a variant; the failure's result otherwise.
    automation::HResult ReadProperty(const automation::MemberInfo& member,
                                     automation::Variant* value);

    sd_bus* m_bus;
    automation::Ref<CQMZELKControl> m_control;
    automation::Ref<automation::DispatchObject> m_sink;
    std::uint32_t m_cookie = 0;
    sd_bus_slot* m_slot = nullptr;
};

// The bus error name for a failed member: "com.quillomark.QMZELK.Error.<API code name>" after
// an API failure, "com.quillomark.QMZELK.Error.Failed" for any other failure.
std::string ErrorName(automation::HResult result, std::uint32_t apiCode);

}  // namespace qmzelkax::bus
