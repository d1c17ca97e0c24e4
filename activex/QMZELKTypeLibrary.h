// The type library of the control as data: the event interface, the control's interface, the
// data objects' interfaces, their classes and the enumerations, with their fixed identifiers.
// Dispatch, the bus program's methods, signals and introspection all read these tables.
#pragma once

#include "platform/automation/TypeInfo.h"

namespace qmzelkax {

using automation::DispId;
using automation::Guid;

namespace guids {
constexpr Guid kLibrary = Guid::Parse("{DD04CD81-9606-4272-ACD8-904A237BF66B}");
constexpr Guid kAppId = Guid::Parse("{2AC7E39E-396C-4EF2-9482-E189E01314FD}");
constexpr Guid kControlEvents = Guid::Parse("{8F6B809A-A776-48B0-94C0-A9880469DDB5}");
constexpr Guid kControlClass = Guid::Parse("{77203041-96DF-4AE4-A717-EB2159A09BF6}");
constexpr Guid kIControl = Guid::Parse("{023EA558-87DE-46B3-946D-8AEB9199443E}");
constexpr Guid kErrorCodeAlias = Guid::Parse("{11B8106A-9E82-43F9-8776-7C7354D79CED}");
constexpr Guid kPairClass = Guid::Parse("{EA58E4FF-0D35-47B0-BCCC-7F8FC9845C24}");
constexpr Guid kIPair = Guid::Parse("{4C48362F-C9DA-4881-952E-4DAC982F4A2F}");
constexpr Guid kPinoutAlias = Guid::Parse("{F3B4439C-449D-41E8-8BFB-13A4E10C883F}");
constexpr Guid kPairInfoClass = Guid::Parse("{B78684F4-EB40-41F9-BFD3-963BB692C304}");
constexpr Guid kIPairInfo = Guid::Parse("{214B4EF1-DE52-4907-904D-6349E2DDE5F7}");
constexpr Guid kProgramStateClass = Guid::Parse("{3B5DEB99-15EE-4563-B28A-A382510D221B}");
constexpr Guid kIProgramState = Guid::Parse("{7E267941-A328-4CE8-B470-15D63916CD2D}");
constexpr Guid kPortInfoClass = Guid::Parse("{6B3F932D-98C7-4685-9830-103D3DA01C7A}");
constexpr Guid kIPortInfo = Guid::Parse("{9F88EC6B-B9F6-47E8-B379-A6A6BEB7B9F1}");
constexpr Guid kPortTypeAlias = Guid::Parse("{704575A3-4970-4A2E-8E38-1EC32616ADA1}");
}  // namespace guids

// DISPIDs of the control's members.
namespace dispid {
constexpr DispId kEnumPhysical = 1;
constexpr DispId kEnumPairs = 2;
constexpr DispId kGetPhysical = 3;
constexpr DispId kGetPair = 4;
constexpr DispId kSetPair = 5;
constexpr DispId kRemovePair = 6;
constexpr DispId kRemoveAll = 7;
constexpr DispId kSetLoopback = 8;
constexpr DispId kRemoveLoopback = 9;
constexpr DispId kEnable = 10;
constexpr DispId kIsEnabled = 11;
constexpr DispId kGetLastError = 12;
constexpr DispId kSetPairEx = 13;
constexpr DispId kGetPairInfo = 14;
constexpr DispId kVersion = 15;
constexpr DispId kApiVersion = 23;
constexpr DispId kRequiredApiVersion = 24;

// The events.
constexpr DispId kOnEventGeneral = 1;
constexpr DispId kOnEventPortSettings = 2;
constexpr DispId kOnEventAppState = 3;
}  // namespace dispid

const automation::TypeLibraryInfo& TypeLibrary();

const automation::InterfaceInfo& ControlEventsInterface();  // _IQMZELKControlEvents
const automation::InterfaceInfo& ControlInterface();        // IQMZELKControl
const automation::InterfaceInfo& PairInterface();           // IQMZELKPair
const automation::InterfaceInfo& PairInfoInterface();       // IQMZELKPairInfo
const automation::InterfaceInfo& PortInfoInterface();       // IQMZELKPortInfo
const automation::InterfaceInfo& ProgramStateInterface();   // IQMZELKProgramState

}  // namespace qmzelkax
