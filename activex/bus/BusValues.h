// Moves values between bus messages and the automation layer, field by field (see BusMembers).
#pragma once

#include <systemd/sd-bus.h>

#include <vector>

#include "activex/bus/BusMembers.h"
#include "platform/automation/DispatchObject.h"

namespace qmzelkax::bus {

// Appends the value as the field's type; a negative errno on failure.
int AppendValue(sd_bus_message* message, char type, const automation::Variant& value);
// Reads one value of the field's type.
int ReadValue(sd_bus_message* message, char type, automation::Variant* value);

// Appends every output field of an object (or the plain value) read through its properties.
int AppendFields(sd_bus_message* message, const std::vector<BusField>& fields,
                 const automation::Variant& value);
// Reads an input parameter from the message: a plain value, or a new object of the parameter's
// interface whose properties are set from the fields. A negative errno, or -EINVAL when the
// object's class is unknown.
int ReadParameter(sd_bus_message* message, const automation::ParamInfo& param,
                  automation::Variant* value);
// A new object of the class whose default interface is the one named.
automation::HResult NewObject(std::string_view interface, automation::Variant* value);

}  // namespace qmzelkax::bus
