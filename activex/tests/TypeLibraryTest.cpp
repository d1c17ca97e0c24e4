// The type library as data, and what the bus program derives from it: signatures, error names
// and the introspection XML.
#include <gtest/gtest.h>

#include <set>

#include "activex/QMZELKTypeLibrary.h"
#include "activex/bus/BusControl.h"
#include "activex/bus/BusMembers.h"

namespace qmzelkax {
namespace {

using automation::MemberKind;

// Checks the type library's tables against fixed names and ids, then checks what the bus functions
// make of the same tables. Signatures, introspection XML and error names are computed from member
// descriptions and codes, so these tests need neither a control nor a running bus. A change to a
// member's id, parameters or name in the tables shows up here first as a broken contract with
// callers.
TEST(TypeLibrary, TheControlsMembersHaveTheirDispids) {
    const std::pair<const char*, automation::DispId> members[] = {{"EnumPhysical", 1},
                                                                  {"EnumPairs", 2},
                                                                  {"GetPhysical", 3},
                                                                  {"GetPair", 4},
                                                                  {"SetPair", 5},
                                                                  {"RemovePair", 6},
                                                                  {"RemoveAll", 7},
                                                                  {"SetLoopback", 8},
                                                                  {"RemoveLoopback", 9},
                                                                  {"Enable", 10},
                                                                  {"IsEnabled", 11},
                                                                  {"GetLastError", 12},
                                                                  {"SetPairEx", 13},
                                                                  {"GetPairInfo", 14},
                                                                  {"Version", 15},
                                                                  {"ApiVersion", 23},
                                                                  {"RequiredApiVersion", 24}};
    for (const auto& [name, id] : members) {
        const automation::MemberInfo* member = ControlInterface().FindByName(name);
        ASSERT_NE(member, nullptr) << name;
        EXPECT_EQ(member->id, id) << name;
    }
    // Each listed name was found with its own id, so an equal count means the interface has no
    // further member missing from this list.
    EXPECT_EQ(ControlInterface().members.size(), std::size(members));
    const char* events[] = {"OnEventGeneral", "OnEventPortSettings", "OnEventAppState"};
    for (int i = 0; i < 3; ++i) {
        // Events are numbered from 1 in the order of the array, so index 0 has id 1.
        EXPECT_EQ(ControlEventsInterface().FindByName(events[i])->id, i + 1);
    }
    EXPECT_EQ(ControlEventsInterface().kind, automation::InterfaceKind::DispInterface);
}

TEST(TypeLibrary, EveryEntryHasItsOwnIdentifier) {
    const automation::TypeLibraryInfo& library = TypeLibrary();
    EXPECT_EQ(library.name, "QMZELK");
    EXPECT_EQ(library.majorVersion, 2);
    // A set drops repeats, so two entries sharing an identifier would leave it smaller than the
    // number of entries.
    std::set<std::string> ids = {library.guid.Text()};
    for (const auto& info : library.interfaces) {
        ids.insert(info.iid.Text());
    }
    for (const auto& info : library.coclasses) {
        ids.insert(info.clsid.Text());
        // A class names its default interface by text, and that name has to resolve within this
        // same library.
        EXPECT_NE(library.FindInterface(info.defaultInterface), nullptr) << info.name;
    }
    for (const auto& info : library.enums) {
        ids.insert(info.aliasGuid.Text());
    }
    // One library, six interfaces, five classes and three enumerations give 15 identifiers if none
    // is used twice.
    EXPECT_EQ(ids.size(), 1 + 6 + 5 + 3);
    // An entry whose identifier was left at its default would put this value in the set.
    EXPECT_EQ(ids.count(automation::Guid().Text()), 0u);
    EXPECT_EQ(library.FindClass("QMZELKControl")->progId, "QMZELK.QMZELKControl.2");
    EXPECT_EQ(library.FindClass("QMZELKControl")->sourceInterface, "_IQMZELKControlEvents");
}

TEST(BusMembers, SignaturesSpreadObjectsIntoTheirFields) {
    // The letters are D-Bus type codes: i is a signed 32-bit integer and b a boolean.
    struct Case {
        const char* member;
        const char* in;
        const char* out;
    };
    // An object parameter is spread into its fields. SetPairEx takes the pair's six as iibibb,
    // that is two ports, a flag, the pinout and two flags. GetPairInfo takes just the two ports
    // and returns the info's thirteen fields, starting with those same six.
    const Case cases[] = {
        {"EnumPhysical", "", "i"},
        {"GetPhysical", "i", "i"},
        {"GetPair", "i", "ii"},
        {"SetPair", "ii", ""},
        {"Enable", "b", ""},
        {"IsEnabled", "", "b"},
        {"GetLastError", "", "i"},
        {"SetPairEx", "iibibb", ""},
        {"GetPairInfo", "ii", "iibibbbbbiibb"},
    };
    for (const Case& c : cases) {
        const automation::MemberInfo* member = ControlInterface().FindByName(c.member);
        ASSERT_NE(member, nullptr);
        EXPECT_EQ(bus::InputSignature(*member), c.in) << c.member;
        EXPECT_EQ(bus::OutputSignature(*member), c.out) << c.member;
    }
    const auto& events = ControlEventsInterface();
    EXPECT_EQ(bus::SignalSignature(*events.FindByName("OnEventGeneral")), "");
    // The event's argument object is spread in the same way: two port numbers and the port type
    // become three integers.
    EXPECT_EQ(bus::SignalSignature(*events.FindByName("OnEventPortSettings")), "iii");
    EXPECT_EQ(bus::SignalSignature(*events.FindByName("OnEventAppState")), "b");
}

TEST(BusMembers, TheIntrospectionComesFromTheTables) {
    const std::string xml = bus::IntrospectionXml(ControlInterface(), ControlEventsInterface());
    for (const auto& member : ControlInterface().members) {
        // Methods and properties have different elements, so the member's kind decides which one
        // is searched for.
        const std::string tag =
            member.kind == MemberKind::Method ? "<method name=\"" : "<property name=\"";
        // The closing quote belongs to the search text; without it SetPair would also be found
        // inside SetPairEx.
        EXPECT_NE(xml.find(tag + std::string(member.name) + "\""), std::string::npos)
            << member.name;
    }
    for (const auto& event : ControlEventsInterface().members) {
        EXPECT_NE(xml.find("<signal name=\"" + std::string(event.name) + "\""), std::string::npos);
    }
    EXPECT_NE(xml.find("<interface name=\"com.quillomark.QMZELK.IQMZELKControl\">"),
              std::string::npos);
    EXPECT_NE(xml.find("<property name=\"Version\" type=\"s\" access=\"read\">"),
              std::string::npos);
    // The argument carries the field's name, showing that the spread fields stay recognisable to a
    // bus client.
    EXPECT_NE(xml.find("<arg type=\"i\" name=\"PortType\"/>"), std::string::npos);
    // The whole-record copies are absent here just as they are from dispatch, so a bus client
    // cannot call them.
    EXPECT_EQ(xml.find("set_data"), std::string::npos);
    EXPECT_EQ(xml.find("get_data"), std::string::npos);
}

TEST(BusMembers, ErrorNamesFollowTheApiCode) {
    EXPECT_EQ(bus::ErrorName(automation::hr::kDispException, 201),
              "com.quillomark.QMZELK.Error.qmzelkErrorPortAlreadyExists");
    // An API code without a name of its own, such as 77, maps to the general Unknown error.
    EXPECT_EQ(bus::ErrorName(automation::hr::kDispException, 77),
              "com.quillomark.QMZELK.Error.Unknown");
    // The API code counts only with a dispatch exception: with an invalid argument even 201, which
    // has a name, gives Failed.
    EXPECT_EQ(bus::ErrorName(automation::hr::kInvalidArg, 201),
              "com.quillomark.QMZELK.Error.Failed");
}

}  // namespace
}  // namespace qmzelkax
