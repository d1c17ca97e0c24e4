// How the control's type information appears on the session bus: each method of the control's
// interface is a bus method and each read-only property a bus property; each event is a signal.
// A long is "i", a truth value "b", a text "s", a 64-bit integer "x"; an object argument is
// spread into the fields of its interface's properties (those it can be given for an input,
// those it can be read for an output), in DISPID order, an object property inside it likewise.
#pragma once

#include <string>
#include <vector>

#include "platform/automation/TypeInfo.h"

namespace qmzelkax::bus {

constexpr const char* kBusName = "com.quillomark.QMZELK";
constexpr const char* kObjectPath = "/com/quillomark/QMZELK/QMZELKControl";
constexpr const char* kInterfaceName = "com.quillomark.QMZELK.IQMZELKControl";
constexpr const char* kErrorPrefix = "com.quillomark.QMZELK.Error.";

// One value on the bus: its name, its type character and the properties that lead to it from
// the parameter's object (empty for a plain parameter).
struct BusField {
    std::string name;
    char type = 'i';
    std::vector<automation::DispId> path;
};

// The fields of one parameter: for an input, or for an output.
std::vector<BusField> InputFields(const automation::ParamInfo& param);
std::vector<BusField> OutputFields(const automation::ParamInfo& param);

bool IsInput(const automation::ParamInfo& param);   // In and InOut read from the caller
bool IsOutput(const automation::ParamInfo& param);  // Out, InOut and RetVal answered

// The signatures of a method's input and output, and an event's signal.
std::string InputSignature(const automation::MemberInfo& member);
std::string OutputSignature(const automation::MemberInfo& member);
std::string SignalSignature(const automation::MemberInfo& event);

char TypeCode(automation::ValueType type);

// The introspection XML of the control's object.
std::string IntrospectionXml(const automation::InterfaceInfo& control,
                             const automation::InterfaceInfo& events);

}  // namespace qmzelkax::bus
