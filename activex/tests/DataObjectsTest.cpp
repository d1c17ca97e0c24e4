// The data objects: their defaults, the truth-value conversions, the whole-record copies and
// their refusals, and what dispatch reaches of them.
#include <gtest/gtest.h>

#include <cstring>

#include "activex/CQMZELKPair.h"
#include "activex/CQMZELKPairInfo.h"
#include "activex/CQMZELKPortInfo.h"
#include "activex/CQMZELKProgramState.h"
#include "activex/ClassFactory.h"
#include "activex/QMZELKTypeLibrary.h"

namespace qmzelkax {
namespace {

using automation::InvokeKind;
using automation::kVariantFalse;
using automation::kVariantTrue;
using automation::MakeObject;
using automation::Variant;
namespace hr = automation::hr;

// Moves values in and out of the data objects by two routes, whole records through set_data and
// get_data and single properties through dispatch, and compares what the two show. Get and Put
// turn a property name into its id and invoke it, so a test can store a record by one route and
// read its fields by the other. That is how the tests pin down what a stored 32-bit word looks
// like as a property value. The objects are used on their own, with no control or service behind
// them.
Variant Get(automation::DispatchObject& object, const char* name) {
    automation::DispId id = 0;
    EXPECT_EQ(object.GetIdOfName(name, &id), hr::kOk) << name;
    Variant value;
    EXPECT_EQ(object.Invoke(id, InvokeKind::PropertyGet, {}, &value), hr::kOk) << name;
    return value;
}

// Returns the outcome of the invoke instead of checking it, leaving that to the caller. The value
// is taken as a copy, and the one-element span over it is the argument list.
HResult Put(automation::DispatchObject& object, const char* name, Variant value) {
    automation::DispId id = 0;
    EXPECT_EQ(object.GetIdOfName(name, &id), hr::kOk) << name;
    return object.Invoke(id, InvokeKind::PropertyPut, std::span(&value, 1), nullptr);
}

TEST(DataObjects, ANewPairHasTheDefaultSettings) {
    auto pair = MakeObject<CQMZELKPair>();
    QmZelkPair record{};
    ASSERT_EQ(pair->get_data(&record, sizeof(record)), hr::kOk);
    // The fields run first port, second port, BitrateEmulation, Pinout, DtrToDcd, DtrToRi, so the
    // single 1 is DtrToDcd, the one default that is not zero.
    const QmZelkPair expected{0, 0, 0, 0, 1, 0};
    EXPECT_EQ(std::memcmp(&record, &expected, sizeof(record)), 0);
    EXPECT_EQ(Get(*pair, "PortNo1"), Variant::FromInt32(0));
    EXPECT_EQ(Get(*pair, "Pinout"), Variant::FromInt32(0));
    EXPECT_EQ(Get(*pair, "DtrToDcd"), Variant::FromBool(1));  // the word 1 reads as 1
    EXPECT_EQ(Get(*pair, "DtrToRi"), Variant::FromBool(0));
    EXPECT_EQ(Get(*pair, "BitrateEmulation"), Variant::FromBool(0));
}

TEST(DataObjects, TruthValuesAreStoredSignExtendedAndReadAsTheirLow16Bits) {
    // Follows one value through the object: what dispatch puts, the 32-bit word the record then
    // holds, and what a get returns.
    struct Case {
        const char* property;
        Variant put;
        std::uint32_t word;
        automation::VariantBool read;
    };
    // True is the 16-bit value -1, and extending its sign fills the word with ones, giving
    // 0xFFFFFFFF. The number 5 becomes that same true value before it is stored, so the word is
    // not 5.
    const Case cases[] = {
        {"DtrToDcd", Variant::FromBool(kVariantTrue), 0xFFFFFFFFu, kVariantTrue},
        {"DtrToRi", Variant::FromBool(kVariantFalse), 0u, kVariantFalse},
        {"BitrateEmulation", Variant::FromInt32(5), 0xFFFFFFFFu, kVariantTrue},  // any non-zero
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.property);
        auto pair = MakeObject<CQMZELKPair>();
        ASSERT_EQ(Put(*pair, c.property, c.put), hr::kOk);
        QmZelkPair record{};
        pair->get_data(&record, sizeof(record));
        // Picks the record field that belongs to the property; a name that is neither of the two
        // compared here is read as BitrateEmulation.
        const std::uint32_t word = std::strcmp(c.property, "DtrToDcd") == 0 ? record.DtrToDcd
                                   : std::strcmp(c.property, "DtrToRi") == 0
                                       ? record.DtrToRi
                                       : record.BitrateEmulation;
        EXPECT_EQ(word, c.word);
        EXPECT_EQ(Get(*pair, c.property), Variant::FromBool(c.read));
    }
    // Stored words other than 0 and -1 read back as their low 16 bits.
    auto pair = MakeObject<CQMZELKPair>();
    // set_data stores words as they are, so it can hold values a put does not produce. 0x00010000
    // is not zero but its low half is, so it reads as false; 2 stays 2, and 0x12345678 reads as
    // 0x5678.
    const QmZelkPair odd{1, 2, 0x00010000u, 3, 2, 0x12345678u};
    ASSERT_EQ(pair->set_data(&odd, sizeof(odd)), hr::kOk);
    EXPECT_EQ(Get(*pair, "BitrateEmulation"), Variant::FromBool(0));
    EXPECT_EQ(Get(*pair, "DtrToDcd"), Variant::FromBool(2));
    EXPECT_EQ(Get(*pair, "DtrToRi"), Variant::FromBool(0x5678));
    automation::VariantBool typed = 0;
    // The typed getter is checked beside dispatch, as both have to cut the word down in the same
    // way.
    EXPECT_EQ(pair->get_DtrToRi(&typed), hr::kOk);
    EXPECT_EQ(typed, 0x5678);
    EXPECT_EQ(Get(*pair, "Pinout"), Variant::FromInt32(3));
}

// Each object refuses a size one below and one above its record and keeps its record.
template <typename Object, typename Record>
void ExpectSizeRefusals(const char* name) {
    // Works for a class whose get_data and set_data use the given record type. It first keeps a
    // copy of the default record, then tries the wrong sizes, and last the right one.
    SCOPED_TRACE(name);
    auto object = MakeObject<Object>();
    Record before{};
    ASSERT_EQ(object->get_data(&before, sizeof(Record)), hr::kOk);
    // One byte longer than the record, so that a call with the size one too large still names
    // memory inside the array.
    unsigned char bytes[sizeof(Record) + 1];
    // A fill that differs from the default record makes a wrongly accepted set_data visible in the
    // comparison below, and a get_data that wrote despite its refusal visible in the first byte.
    std::memset(bytes, 0x5A, sizeof(bytes));
    const int size = static_cast<int>(sizeof(Record));
    EXPECT_EQ(object->set_data(bytes, size - 1), hr::kFalse);
    EXPECT_EQ(object->set_data(bytes, size + 1), hr::kFalse);
    EXPECT_EQ(object->get_data(bytes, size - 1), hr::kFalse);
    EXPECT_EQ(object->get_data(bytes, size + 1), hr::kFalse);
    Record after{};
    ASSERT_EQ(object->get_data(&after, size), hr::kOk);
    EXPECT_EQ(std::memcmp(&before, &after, sizeof(Record)), 0);
    EXPECT_EQ(bytes[0], 0x5A);  // a refused get_data wrote nothing
    // With the exact size the same bytes are accepted and come back unchanged: the size is what
    // was refused, not the content.
    ASSERT_EQ(object->set_data(bytes, size), hr::kOk);
    ASSERT_EQ(object->get_data(&after, size), hr::kOk);
    EXPECT_EQ(std::memcmp(bytes, &after, sizeof(Record)), 0);
}

TEST(DataObjects, RecordCopiesOfAnotherSizeAreRefused) {
    ExpectSizeRefusals<CQMZELKPair, QmZelkPair>("QMZELKPair");
    ExpectSizeRefusals<CQMZELKPairInfo, QmZelkPairInfo>("QMZELKPairInfo");
    ExpectSizeRefusals<CQMZELKPortInfo, QmZelkPortInfo>("QMZELKPortInfo");
    ExpectSizeRefusals<CQMZELKProgramState, QmZelkProgramState>("QMZELKProgramState");
}

TEST(DataObjects, TheRecordCopiesAreNotReachedByDispatch) {
    // Held through the common dispatch base, so these checks see the objects as a script would, by
    // names and ids alone.
    automation::Ref<automation::DispatchObject> objects[4];
    const char* classes[] = {"QMZELKPair", "QMZELKPairInfo", "QMZELKPortInfo",
                             "QMZELKProgramState"};
    for (int i = 0; i < 4; ++i) {
        ASSERT_EQ(CreateDataObject(classes[i], &objects[i]), hr::kOk) << classes[i];
        automation::DispId id = 0;
        EXPECT_EQ(objects[i]->GetIdOfName("set_data", &id), hr::kDispUnknownName);
        EXPECT_EQ(objects[i]->GetIdOfName("get_data", &id), hr::kDispUnknownName);
        // The next DISPIDs after the properties name nothing.
        for (automation::DispId next = 7; next < 12; ++next) {
            EXPECT_EQ(objects[i]->Invoke(next, InvokeKind::Method, {}, nullptr),
                      hr::kDispMemberNotFound);
        }
    }
    automation::Ref<automation::DispatchObject> none;
    // The control is a class of the same library but not a data object, so this factory function
    // refuses its name.
    EXPECT_EQ(CreateDataObject("QMZELKControl", &none), hr::kInvalidArg);
}

TEST(DataObjects, PairInfoStartsAtZeroAndShowsItsRecordAndItsPair) {
    auto info = MakeObject<CQMZELKPairInfo>();
    for (const char* name :
         {"Enabled", "PortOpened1", "PortOpened2", "Pid1", "Pid2", "Overlapped1", "Overlapped2"}) {
        // Int32 reads truth values and process ids alike, so one loop covers both kinds.
        EXPECT_EQ(Get(*info, name).Int32(), 0) << name;
    }
    // The first six words are the pair's settings in the order of its own record. Then come
    // Enabled, the two opened flags, the two process ids and the two overlapped flags, so 4242 is
    // Pid1 and 0xFFFFFFFF after it is Pid2.
    const QmZelkPairInfo record{5, 6, 1, 2, 0xFFFFFFFFu, 0, 1, 1, 0, 4242, 0xFFFFFFFFu, 0, 1};
    ASSERT_EQ(info->set_data(&record, sizeof(record)), hr::kOk);
    EXPECT_EQ(Get(*info, "Enabled"), Variant::FromBool(1));  // 1, not VARIANT_TRUE
    EXPECT_EQ(Get(*info, "PortOpened1"), Variant::FromBool(1));
    EXPECT_EQ(Get(*info, "PortOpened2"), Variant::FromBool(0));
    EXPECT_EQ(Get(*info, "Pid1"), Variant::FromInt32(4242));
    // The unsigned word with all bits set is shown as a signed 32-bit number, hence -1.
    EXPECT_EQ(Get(*info, "Pid2"), Variant::FromInt32(-1));
    EXPECT_EQ(Get(*info, "Overlapped2"), Variant::FromBool(1));

    const Variant pairValue = Get(*info, "Pair");
    ASSERT_EQ(pairValue.Kind(), automation::VarKind::Dispatch);
    auto* pair = dynamic_cast<CQMZELKPair*>(pairValue.ObjectPtr());
    ASSERT_NE(pair, nullptr);
    QmZelkPair settings{};
    pair->get_data(&settings, sizeof(settings));
    // Equal to the first six words of the record above, which shows that the pair object is filled
    // from there.
    const QmZelkPair expected{5, 6, 1, 2, 0xFFFFFFFFu, 0};
    EXPECT_EQ(std::memcmp(&settings, &expected, sizeof(settings)), 0);

    // The same object each time, its changes written over by the record's values.
    ASSERT_EQ(Put(*pair, "PortNo1", Variant::FromInt32(9)), hr::kOk);
    // This second read is what restores the pair: the 9 just put into its first port is replaced
    // by the record's 5, so a change to the pair does not reach the info's record.
    const Variant again = Get(*info, "Pair");
    EXPECT_EQ(again.ObjectPtr(), pairValue.ObjectPtr());
    EXPECT_EQ(Get(*pair, "PortNo1"), Variant::FromInt32(5));
    // Read-only: no put.
    EXPECT_EQ(info->Invoke(2, InvokeKind::PropertyPut, {}, nullptr), hr::kDispMemberNotFound);
}

TEST(DataObjects, PortInfoAndProgramStateShowTheirRecords) {
    auto port = MakeObject<CQMZELKPortInfo>();
    EXPECT_EQ(Get(*port, "PortType"), Variant::FromInt32(0));
    const QmZelkPortInfo record{5, 6, qmzelkPortTypePair};
    ASSERT_EQ(port->set_data(&record, sizeof(record)), hr::kOk);
    EXPECT_EQ(Get(*port, "PortNo1"), Variant::FromInt32(5));
    EXPECT_EQ(Get(*port, "PortNo2"), Variant::FromInt32(6));
    EXPECT_EQ(Get(*port, "PortType"), Variant::FromInt32(1));

    struct Case {
        std::uint32_t word;
        automation::VariantBool enabled;
    };
    // Enabled is true for the word 1 alone. 2 and 0xFFFFFFFF read as false here, unlike the pair's
    // truth values, where a word of all ones reads as true.
    for (const Case& c : {Case{0, kVariantFalse}, Case{1, kVariantTrue}, Case{2, kVariantFalse},
                          Case{0xFFFFFFFFu, kVariantFalse}}) {
        // A new object for each word lets the default be checked again before the record is
        // stored.
        auto state = MakeObject<CQMZELKProgramState>();
        EXPECT_EQ(Get(*state, "Enabled"), Variant::FromBool(kVariantFalse));
        // The second word is 7 in each case, so the differing results come from the first word.
        const QmZelkProgramState stored{c.word, 7};
        ASSERT_EQ(state->set_data(&stored, sizeof(stored)), hr::kOk);
        EXPECT_EQ(Get(*state, "Enabled"), Variant::FromBool(c.enabled)) << c.word;
    }
}

}  // namespace
}  // namespace qmzelkax
