/*
 * Turns type library members into their bus form: flat field lists, the signature strings built
 * from them, and the introspection XML. Signatures and XML arguments both go through Fields, which
 * gives a plain parameter as one field and walks an object's interface recursively. A method's
 * signature and its listed arguments therefore agree in order and type, which matters because a
 * bus message carries values by position, without names. The functions keep no state of their own
 * and look up object interfaces in the type library on each call.
 */
#include "activex/bus/BusMembers.h"

#include "activex/QMZELKTypeLibrary.h"

namespace qmzelkax::bus {
namespace {

using automation::InterfaceInfo;
using automation::MemberInfo;
using automation::MemberKind;
using automation::ParamDirection;
using automation::ParamInfo;
using automation::ValueType;

// The fields of an object of the interface: its readable (or writable) properties.
void ObjectFields(const InterfaceInfo& info, bool forInput, std::vector<automation::DispId> prefix,
                  std::vector<BusField>* fields) {
    // An input takes only properties that have a setter and an output only those that have a
    // getter, so the same object can have different input and output signatures.
    const MemberKind wanted = forInput ? MemberKind::PropertyPut : MemberKind::PropertyGet;
    for (const MemberInfo& member : info.members) {
        // The first parameter is taken as the property's value for getters and setters alike; a
        // member without one has no type to put on the bus.
        if (member.kind != wanted || member.params.empty()) {
            continue;
        }
        const ParamInfo& value = member.params.front();
        // Copied for each member, so that siblings don't pick up each other's ids. With prefix {2}
        // and member id 3 the path is {2, 3}: read property 2 of the parameter's object, then
        // property 3 of the object found there.
        std::vector<automation::DispId> path = prefix;
        path.push_back(member.id);
        if (value.type == ValueType::Variant) {
            const InterfaceInfo* inner = TypeLibrary().FindInterface(value.objectInterface);
            // An object property adds no field of its own, only those found inside it. If its
            // interface is not in the library, it adds nothing.
            if (inner != nullptr) {
                ObjectFields(*inner, forInput, path, fields);
            }
            continue;
        }
        // The name is the member's own, without the outer property's name, so fields from
        // different depths can share a name; their paths tell them apart.
        fields->push_back({std::string(member.name), TypeCode(value.type), std::move(path)});
    }
}

std::vector<BusField> Fields(const ParamInfo& param, bool forInput) {
    std::vector<BusField> fields;
    if (param.type != ValueType::Variant) {
        fields.push_back({std::string(param.name), TypeCode(param.type), {}});
        return fields;
    }
    const InterfaceInfo* info = TypeLibrary().FindInterface(param.objectInterface);
    // An unknown interface leaves the list empty, so the parameter drops out of signature and XML
    // without an error.
    if (info != nullptr) {
        ObjectFields(*info, forInput, {}, &fields);
    }
    return fields;
}

// Joins the type characters in field order: three long fields give "iii", and no fields give an
// empty string.
std::string Signature(const std::vector<BusField>& fields) {
    std::string signature;
    for (const BusField& field : fields) {
        signature += field.type;
    }
    return signature;
}

// Works in one pass over the source text, so the ampersand that begins each replacement is not
// escaped again. Apostrophes can pass unchanged because the attribute values are written in double
// quotes.
void Escape(std::string_view text, std::string* out) {
    for (char c : text) {
        switch (c) {
            case '<':
                *out += "&lt;";
                break;
            case '>':
                *out += "&gt;";
                break;
            case '&':
                *out += "&amp;";
                break;
            case '"':
                *out += "&quot;";
                break;
            default:
                *out += c;
        }
    }
}

void Arg(const BusField& field, const char* direction, std::string* xml) {
    *xml += "   <arg type=\"";
    *xml += field.type;
    *xml += "\" name=\"";
    Escape(field.name, xml);
    *xml += "\"";
    if (direction != nullptr) {
        *xml += " direction=\"";
        *xml += direction;
        *xml += "\"";
    }
    *xml += "/>\n";
}

// The annotation is a child element, so this must be called while the method, property or signal
// element is still open.
void Help(std::string_view help, std::string* xml) {
    if (help.empty()) {
        return;
    }
    *xml += "   <annotation name=\"com.quillomark.QMZELK.Help\" value=\"";
    Escape(help, xml);
    *xml += "\"/>\n";
}

// Fixed text, not derived from the type information, so a change to these interfaces has to be
// made here by hand.
constexpr const char* kStandardInterfaces =
    " <interface name=\"org.freedesktop.DBus.Peer\">\n"
    "  <method name=\"Ping\"/>\n"
    "  <method name=\"GetMachineId\">\n"
    "   <arg type=\"s\" name=\"machine_uuid\" direction=\"out\"/>\n"
    "  </method>\n"
    " </interface>\n"
    " <interface name=\"org.freedesktop.DBus.Introspectable\">\n"
    "  <method name=\"Introspect\">\n"
    "   <arg name=\"xml_data\" type=\"s\" direction=\"out\"/>\n"
    "  </method>\n"
    " </interface>\n"
    " <interface name=\"org.freedesktop.DBus.Properties\">\n"
    "  <method name=\"Get\">\n"
    "   <arg name=\"interface_name\" direction=\"in\" type=\"s\"/>\n"
    "   <arg name=\"property_name\" direction=\"in\" type=\"s\"/>\n"
    "   <arg name=\"value\" direction=\"out\" type=\"v\"/>\n"
    "  </method>\n"
    "  <method name=\"GetAll\">\n"
    "   <arg name=\"interface_name\" direction=\"in\" type=\"s\"/>\n"
    "   <arg name=\"props\" direction=\"out\" type=\"a{sv}\"/>\n"
    "  </method>\n"
    "  <method name=\"Set\">\n"
    "   <arg name=\"interface_name\" direction=\"in\" type=\"s\"/>\n"
    "   <arg name=\"property_name\" direction=\"in\" type=\"s\"/>\n"
    "   <arg name=\"value\" direction=\"in\" type=\"v\"/>\n"
    "  </method>\n"
    "  <signal name=\"PropertiesChanged\">\n"
    "   <arg type=\"s\" name=\"interface_name\"/>\n"
    "   <arg type=\"a{sv}\" name=\"changed_properties\"/>\n"
    "   <arg type=\"as\" name=\"invalidated_properties\"/>\n"
    "  </signal>\n"
    " </interface>\n";

}  // namespace

char TypeCode(ValueType type) {
    switch (type) {
        case ValueType::Bool:
            return 'b';
        case ValueType::String:
            return 's';
        case ValueType::LongPtr:
            return 'x';
        case ValueType::Long:
        case ValueType::Variant:
        case ValueType::Void:
            return 'i';
    }
    // Reached only by a value that matches none of the cases; it is treated like a long.
    return 'i';
}

// An InOut object counts as output only, so the caller sends none of its fields, while an InOut
// long is both sent and returned.
bool IsInput(const ParamInfo& param) {
    return param.direction == ParamDirection::In ||
           (param.direction == ParamDirection::InOut && param.type != ValueType::Variant);
}

bool IsOutput(const ParamInfo& param) {
    return param.direction != ParamDirection::In;
}

std::vector<BusField> InputFields(const ParamInfo& param) {
    return Fields(param, true);
}

std::vector<BusField> OutputFields(const ParamInfo& param) {
    return Fields(param, false);
}

// Parameters follow each other in declaration order without separators: a text and then a long
// give "si". A method without inputs gives an empty string.
std::string InputSignature(const MemberInfo& member) {
    std::string signature;
    for (const ParamInfo& param : member.params) {
        if (IsInput(param)) {
            signature += Signature(InputFields(param));
        }
    }
    return signature;
}

std::string OutputSignature(const MemberInfo& member) {
    std::string signature;
    for (const ParamInfo& param : member.params) {
        if (IsOutput(param)) {
            signature += Signature(OutputFields(param));
        }
    }
    return signature;
}

std::string SignalSignature(const MemberInfo& event) {
    return OutputSignature(event);
}

std::string IntrospectionXml(const InterfaceInfo& control, const InterfaceInfo& events) {
    std::string xml =
        "<!DOCTYPE node PUBLIC \"-//freedesktop//DTD D-BUS Object Introspection 1.0//EN\"\n"
        "\"http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd\">\n"
        "<node>\n";
    xml += kStandardInterfaces;
    xml += " <interface name=\"";
    xml += kInterfaceName;
    xml += "\">\n";
    // Setters match neither branch and get no element of their own; they only make the getter's
    // property writable.
    for (const MemberInfo& member : control.members) {
        if (member.kind == MemberKind::Method) {
            // Member names go in unescaped, which relies on their being valid D-Bus names:
            // letters, digits and underscores.
            xml += "  <method name=\"" + std::string(member.name) + "\">\n";
            for (const ParamInfo& param : member.params) {
                // A plain InOut parameter passes both tests and is listed twice under one name,
                // first as "in" and then as "out".
                if (IsInput(param)) {
                    for (const BusField& field : InputFields(param)) {
                        Arg(field, "in", &xml);
                    }
                }
                if (IsOutput(param)) {
                    for (const BusField& field : OutputFields(param)) {
                        Arg(field, "out", &xml);
                    }
                }
            }
            Help(member.help, &xml);
            xml += "  </method>\n";
        } else if (member.kind == MemberKind::PropertyGet) {
            // A property's getter and setter share one id and differ only in kind.
            const bool writable = control.Find(member.id, MemberKind::PropertyPut) != nullptr;
            xml += "  <property name=\"" + std::string(member.name) + "\" type=\"";
            xml += TypeCode(member.params.front().type);
            xml += writable ? "\" access=\"readwrite\">\n" : "\" access=\"read\">\n";
            // Tells clients that no PropertiesChanged signal follows a change, so they should read
            // the property again instead of relying on a cached value.
            xml +=
                "   <annotation name=\"org.freedesktop.DBus.Property.EmitsChangedSignal\" "
                "value=\"false\"/>\n";
            Help(member.help, &xml);
            xml += "  </property>\n";
        }
    }
    for (const MemberInfo& event : events.members) {
        xml += "  <signal name=\"" + std::string(event.name) + "\">\n";
        for (const ParamInfo& param : event.params) {
            for (const BusField& field : OutputFields(param)) {
                // The null direction leaves the attribute out, as signal arguments only ever
                // travel from the sender.
                Arg(field, nullptr, &xml);
            }
        }
        Help(event.help, &xml);
        xml += "  </signal>\n";
    }
    xml += " </interface>\n</node>\n";
    return xml;
}

}  // namespace qmzelkax::bus
