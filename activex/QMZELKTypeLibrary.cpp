/*
 * Builds the description of the control's interfaces, classes and enumerations and hands out
 * references to it. Small helpers make single parameters and members, the Make functions group
 * them into interfaces, and MakeLibrary joins those with the classes and enumerations. TypeLibrary
 * does this once, on its first call, and the accessors at the end find their interface in that
 * shared copy by name. Ids, parameter order and name strings are what callers key on, so an edit
 * here changes how calls are matched and answered.
 */
#include "activex/QMZELKTypeLibrary.h"

namespace qmzelkax {
namespace {

using automation::CoClassInfo;
using automation::EnumInfo;
using automation::InterfaceInfo;
using automation::InterfaceKind;
using automation::MemberInfo;
using automation::MemberKind;
using automation::ParamDirection;
using automation::ParamInfo;
using automation::TypeLibraryInfo;
using automation::ValueType;

// The empty last field is the interface name, which an object parameter needs and a plain value
// does not.
ParamInfo In(std::string_view name, ValueType type, std::string_view typeName) {
    return {name, type, ParamDirection::In, typeName, {}};
}
ParamInfo Out(std::string_view name, ValueType type, std::string_view typeName) {
    return {name, type, ParamDirection::Out, typeName, {}};
}
// A RetVal takes no place among the call's arguments: HandleMethod skips it when it fills them and
// reads the value from the call's result instead.
ParamInfo RetVal(std::string_view name, ValueType type, std::string_view typeName) {
    return {name, type, ParamDirection::RetVal, typeName, {}};
}
// Objects are declared as VARIANT whatever they hold, so the interface name is what tells the bus
// code which kind of object to make for an output parameter.
ParamInfo Object(std::string_view name, ParamDirection direction, std::string_view interface) {
    return {name, ValueType::Variant, direction, "VARIANT", interface};
}

MemberInfo Method(DispId id, std::string_view name, std::vector<ParamInfo> params,
                  std::string_view help) {
    return {id, name, MemberKind::Method, std::move(params), help};
}

// A read-only property, or a read-write one (a get and a put under one DISPID).
void Property(std::vector<MemberInfo>& members, DispId id, std::string_view name, ValueType type,
              std::string_view typeName, std::string_view help, bool writable) {
    // The get's one parameter is the returned value; the bus code reads the property's type from
    // it with params.front().
    members.push_back({id, name, MemberKind::PropertyGet, {RetVal("pVal", type, typeName)}, help});
    // The put repeats the id and name of the get, so the kind is what tells the two entries apart.
    if (writable) {
        members.push_back(
            {id, name, MemberKind::PropertyPut, {In("newVal", type, typeName)}, help});
    }
}

// BusEventSink pairs these parameters with the event's arguments by position, so their order is
// also the order of the signal's fields. Ids 1 to 3 are used by the control's own methods as well;
// they do not clash because the events form a separate interface.
InterfaceInfo MakeEvents() {
    return {"_IQMZELKControlEvents",
            guids::kControlEvents,
            InterfaceKind::DispInterface,
            "_IQMZELKControlEvents Interface",
            {
                Method(dispid::kOnEventGeneral, "OnEventGeneral", {}, "method OnEventGeneral"),
                Method(dispid::kOnEventPortSettings, "OnEventPortSettings",
                       {Object("portInfo", ParamDirection::Out, "IQMZELKPortInfo")},
                       "method OnEventPortSettings"),
                Method(dispid::kOnEventAppState, "OnEventAppState",
                       {Object("progState", ParamDirection::Out, "IQMZELKProgramState")},
                       "method OnEventAppState"),
            }};
}

// Parameter order is the order of the dispatch arguments and of the values in a bus call and its
// reply. GetPair, for example, has three argument places: the index is read from the message, the
// two port numbers are filled by the call, and the reply carries those two in the same order.
InterfaceInfo MakeControl() {
    const ValueType L = ValueType::Long;
    InterfaceInfo info{
        "IQMZELKControl",
        guids::kIControl,
        InterfaceKind::Dual,
        "IQMZELKControl Interface",
        {
            Method(dispid::kEnumPhysical, "EnumPhysical", {RetVal("count", L, "long")},
                   "method EnumPhysical"),
            Method(dispid::kEnumPairs, "EnumPairs", {RetVal("count", L, "long")},
                   "method EnumPairs"),
            Method(dispid::kGetPhysical, "GetPhysical",
                   {In("unIndex", L, "long"), RetVal("lpunPortNo", L, "long")},
                   "method GetPhysical"),
            Method(dispid::kGetPair, "GetPair",
                   {In("unIndex", L, "long"), Out("lpunPortNo1", L, "long"),
                    Out("lpunPortNo2", L, "long")},
                   "method GetPair"),
            Method(dispid::kSetPair, "SetPair",
                   {In("unPortNo1", L, "long"), In("unPortNo2", L, "long")}, "method SetPair"),
            Method(dispid::kRemovePair, "RemovePair",
                   {In("unPortNo1", L, "long"), In("unPortNo2", L, "long")}, "method RemovePair"),
            Method(dispid::kRemoveAll, "RemoveAll", {}, "method RemoveAll"),
            Method(dispid::kSetLoopback, "SetLoopback", {In("unPortNo", L, "long")},
                   "method SetLoopback"),
            Method(dispid::kRemoveLoopback, "RemoveLoopback", {In("unPortNo", L, "long")},
                   "method RemoveLoopback"),
            Method(dispid::kEnable, "Enable", {In("isEnable", ValueType::Bool, "VARIANT_BOOL")},
                   "method Enable"),
            Method(dispid::kIsEnabled, "IsEnabled",
                   {RetVal("res", ValueType::Bool, "VARIANT_BOOL")}, "method IsEnabled"),
            Method(dispid::kGetLastError, "GetLastError", {RetVal("error", L, "QMZELKErrorCode")},
                   "method GetLastError"),
            Method(dispid::kSetPairEx, "SetPairEx",
                   {Object("Pair", ParamDirection::In, "IQMZELKPair")}, "method SetPairEx"),
            Method(dispid::kGetPairInfo, "GetPairInfo",
                   {In("unPortNo1", L, "long"), In("unPortNo2", L, "long"),
                    Object("lpPairInfo", ParamDirection::InOut, "IQMZELKPairInfo")},
                   "method GetPairInfo"),
        }};
    // Version and the two entries after it get no put, which is why the bus code can answer every
    // Set of a known property as read-only.
    Property(info.members, dispid::kVersion, "Version", ValueType::String, "BSTR",
             "property Version", false);
    // The ids jump from 15 for Version to 23 here. Dispatch callers may hold on to ids, so the gap
    // must not be closed by renumbering.
    Property(info.members, dispid::kApiVersion, "ApiVersion", ValueType::String, "BSTR",
             "String containing API version number.", false);
    Property(info.members, dispid::kRequiredApiVersion, "RequiredApiVersion", ValueType::String,
             "BSTR", "String containing API version number, which is required service.", false);
    return info;
}

// All six properties are writable, so the six calls leave twelve entries, a get and a put for each
// id from 1 to 6.
InterfaceInfo MakePair() {
    InterfaceInfo info{
        "IQMZELKPair", guids::kIPair, InterfaceKind::Dual, "IQMZELKPair Interface", {}};
    auto& m = info.members;
    Property(m, 1, "PortNo1", ValueType::Long, "long", "property PortNo1", true);
    Property(m, 2, "PortNo2", ValueType::Long, "long", "property PortNo2", true);
    Property(m, 3, "BitrateEmulation", ValueType::Bool, "VARIANT_BOOL", "property BitrateEmulation",
             true);
    // The value travels as a plain long; the type name alone ties it to the enumeration, and this
    // entry does not limit it to 0 to 3.
    Property(m, 4, "Pinout", ValueType::Long, "QMZELKSerialPinout", "property Pinout", true);
    Property(m, 5, "DtrToDcd", ValueType::Bool, "VARIANT_BOOL", "property DtrToDcd", true);
    Property(m, 6, "DtrToRi", ValueType::Bool, "VARIANT_BOOL", "property DtrToRi", true);
    return info;
}

InterfaceInfo MakePairInfo() {
    InterfaceInfo info{
        "IQMZELKPairInfo", guids::kIPairInfo, InterfaceKind::Dual, "IQMZELKPairInfo Interface", {}};
    auto& m = info.members;
    // Written out by hand because Property makes plain values with no interface name, while this
    // getter returns an object and has to name IQMZELKPair.
    m.push_back({1,
                 "Pair",
                 MemberKind::PropertyGet,
                 {Object("pVal", ParamDirection::RetVal, "IQMZELKPair")},
                 "read-only property Pair"});
    const ValueType B = ValueType::Bool;
    Property(m, 2, "Enabled", B, "VARIANT_BOOL", "read-only property Enabled", false);
    Property(m, 3, "PortOpened1", B, "VARIANT_BOOL", "read-only property PortOpened1", false);
    Property(m, 4, "PortOpened2", B, "VARIANT_BOOL", "read-only property PortOpened2", false);
    Property(m, 5, "Pid1", ValueType::Long, "long", "read-only property Pid1", false);
    Property(m, 6, "Pid2", ValueType::Long, "long", "read-only property Pid2", false);
    Property(m, 7, "Overlapped1", B, "VARIANT_BOOL", "read-only property Overlapped1", false);
    Property(m, 8, "Overlapped2", B, "VARIANT_BOOL", "read-only property Overlapped2", false);
    return info;
}

// CQMZELKProgramState compares the requested id with its own constant, so the id here and that
// constant must change together.
InterfaceInfo MakeProgramState() {
    InterfaceInfo info{"IQMZELKProgramState",
                       guids::kIProgramState,
                       InterfaceKind::Dual,
                       "IQMZELKProgramState Interface",
                       {}};
    Property(info.members, 1, "Enabled", ValueType::Bool, "VARIANT_BOOL",
             "If TRUE, the program is enable.", false);
    return info;
}

InterfaceInfo MakePortInfo() {
    InterfaceInfo info{
        "IQMZELKPortInfo", guids::kIPortInfo, InterfaceKind::Dual, "IQMZELKPortInfo Interface", {}};
    auto& m = info.members;
    Property(m, 1, "PortNo1", ValueType::Long, "long",
             "Number of the first virtual serial port of the pair.", false);
    Property(m, 2, "PortNo2", ValueType::Long, "long",
             "Number of the second virtual serial port of the pair.", false);
    Property(m, 3, "PortType", ValueType::Long, "QMZELKPortType", "Type of serial port.", false);
    return info;
}

// Sets what the control and the data objects have in common; program ids, and the control's event
// interface and flag, are added by the caller. Four of the arguments are strings, so the compiler
// does not notice two that are swapped.
CoClassInfo Class(std::string_view name, Guid clsid, std::string_view help,
                  std::string_view interface, std::string_view description) {
    CoClassInfo info;
    info.name = name;
    info.clsid = clsid;
    info.help = help;
    info.defaultInterface = interface;
    info.description = description;
    return info;
}

// Classes refer to their interfaces by name, so each default or source interface string must be
// spelled exactly as in the matching Make function.
TypeLibraryInfo MakeLibrary() {
    TypeLibraryInfo library;
    library.name = "QMZELK";
    library.guid = guids::kLibrary;
    // The versioned program ids below end in this major number, while the version-independent ones
    // leave it out; a new major version touches both places.
    library.majorVersion = 2;
    library.minorVersion = 0;
    library.locale = 1033;
    library.help = "Quillomark Tandemix";
    library.interfaces = {MakeEvents(),   MakeControl(),      MakePair(),
                          MakePairInfo(), MakeProgramState(), MakePortInfo()};

    CoClassInfo control =
        Class("QMZELKControl", guids::kControlClass, "Quillomark QMZELKControl Class",
              "IQMZELKControl", "Quillomark ZELK Control Class");
    control.sourceInterface = "_IQMZELKControlEvents";
    control.control = true;
    control.progId = "QMZELK.QMZELKControl.2";
    control.versionIndependentProgId = "QMZELK.QMZELKControl";
    CoClassInfo pair = Class("QMZELKPair", guids::kPairClass, "Quillomark QMZELKPair Class",
                             "IQMZELKPair", "Quillomark ZELK Pair Class");
    pair.progId = "QMZELK.QMZELKPair.2";
    pair.versionIndependentProgId = "QMZELK.QMZELKPair";
    CoClassInfo pairInfo =
        Class("QMZELKPairInfo", guids::kPairInfoClass, "Quillomark QMZELKPairInfo Class",
              "IQMZELKPairInfo", "Quillomark ZELK PairInfo Class");
    pairInfo.progId = "QMZELK.QMZELKPairInfo.2";
    pairInfo.versionIndependentProgId = "QMZELK.QMZELKPairInfo";
    CoClassInfo state = Class("QMZELKProgramState", guids::kProgramStateClass,
                              "Quillomark QMZELKProgramState Class", "IQMZELKProgramState",
                              "QMZELKProgramState Class");
    state.progId = "QMZELK.QMZELKProgramState.2";
    state.versionIndependentProgId = "QMZELK.QMZELKProgramState";
    CoClassInfo port =
        Class("QMZELKPortInfo", guids::kPortInfoClass, "Quillomark QMZELKPortInfo Class",
              "IQMZELKPortInfo", "QMZELKPortInfo Class");
    port.progId = "QMZELK.QMZELKPortInfo.2";
    port.versionIndependentProgId = "QMZELK.QMZELKPortInfo";
    // The list takes copies, so each class must be complete by now: a field set on a local after
    // this would not reach the library.
    library.coclasses = {control, pair, pairInfo, state, port};

    // The bus code finds the error constants by the alias QMZELKErrorCode and puts their names
    // into its error names. Renaming one therefore changes what bus clients see: code 202 is
    // reported with qmzelkErrorNoSuchPort at the end.
    library.enums = {
        EnumInfo{"_QmZelk_ErrorCode",
                 "QMZELKErrorCode",
                 guids::kErrorCodeAlias,
                 "Quillomark QMZELK error constants",
                 {{"qmzelkErrorOk", 0},
                  {"qmzelkErrorServiceUnavailable", 1},
                  {"qmzelkErrorServiceInternalError", 2},
                  {"qmzelkErrorApiInternalError", 3},
                  {"qmzelkErrorInvalidParameter", 4},
                  {"qmzelkErrorAlreadyInitialized", 5},
                  {"qmzelkErrorNoMoreItems", 200},
                  {"qmzelkErrorPortAlreadyExists", 201},
                  {"qmzelkErrorNoSuchPort", 202},
                  {"qmzelkErrorIncompatibleApiVersion", 203}}},
        EnumInfo{"_QmZelk_SerialPinout",
                 "QMZELKSerialPinout",
                 guids::kPinoutAlias,
                 "Quillomark QMZELK serial pinouts constants",
                 {{"qmzelkPinoutFull", 0},
                  {"qmzelkPinoutPartialRts", 1},
                  {"qmzelkPinoutPartialDtr", 2},
                  {"qmzelkPinoutLoopback", 3}}},
        EnumInfo{"_QMZELK_PORTTYPE",
                 "QMZELKPortType",
                 guids::kPortTypeAlias,
                 {},
                 {{"qmzelkPortTypePhysical", 0}, {"qmzelkPortTypePair", 1}}},
    };
    return library;
}

}  // namespace

// The local static is built on the first call, once even when threads race, and the reference
// stays good until the program's static objects are destroyed. MakeLibrary must not call this or
// an accessor below, since entering the initialization again from within is undefined.
const TypeLibraryInfo& TypeLibrary() {
    static const TypeLibraryInfo library = MakeLibrary();
    return library;
}

// The lookup result is dereferenced at once, here and in the accessors below, so the string must
// name an interface that MakeLibrary lists.
const InterfaceInfo& ControlEventsInterface() {
    return *TypeLibrary().FindInterface("_IQMZELKControlEvents");
}
const InterfaceInfo& ControlInterface() {
    return *TypeLibrary().FindInterface("IQMZELKControl");
}
const InterfaceInfo& PairInterface() {
    return *TypeLibrary().FindInterface("IQMZELKPair");
}
const InterfaceInfo& PairInfoInterface() {
    return *TypeLibrary().FindInterface("IQMZELKPairInfo");
}
// The data object's constructor passes this to its base, so making the first such object can be
// what builds the whole library.
const InterfaceInfo& PortInfoInterface() {
    return *TypeLibrary().FindInterface("IQMZELKPortInfo");
}
const InterfaceInfo& ProgramStateInterface() {
    return *TypeLibrary().FindInterface("IQMZELKProgramState");
}

}  // namespace qmzelkax
