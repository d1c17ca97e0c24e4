/*
 * Converts between variants and the basic types of sd-bus messages. On the way out, AppendFields
 * follows each field's property path from the given value and appends what it finds. On the way
 * in, ReadParameter has NewObject make an object and sets its properties from values read in turn.
 * Both take order and type from the field lists of BusMembers, since the message itself names
 * nothing.
 */
#include "activex/bus/BusValues.h"

#include "activex/ClassFactory.h"
#include "activex/QMZELKTypeLibrary.h"

namespace qmzelkax::bus {
namespace {

using automation::InvokeKind;
using automation::Variant;
namespace hr = automation::hr;

// A null object pointer and an object of another kind both come out as null, so callers need one
// check. The pointer is good only while the object is kept alive elsewhere.
automation::DispatchObject* AsDispatch(const Variant& value) {
    return dynamic_cast<automation::DispatchObject*>(value.ObjectPtr());
}

// Follows the property path from the object to the field's value.
automation::HResult ReadPath(const Variant& start, const std::vector<automation::DispId>& path,
                             Variant* value) {
    // An empty path skips the loop and yields the start value itself. With {2, 3}, property 2 must
    // hold an object, and property 3 is read from that one.
    Variant current = start;
    for (automation::DispId id : path) {
        automation::DispatchObject* object = AsDispatch(current);
        if (object == nullptr) {
            return hr::kPointer;
        }
        Variant next;
        const automation::HResult got = object->Invoke(id, InvokeKind::PropertyGet, {}, &next);
        if (automation::Failed(got)) {
            return got;
        }
        // Replaced only after Invoke has returned, because the object being called is the one
        // current holds.
        current = std::move(next);
    }
    *value = std::move(current);
    return hr::kOk;
}

}  // namespace

int AppendValue(sd_bus_message* message, char type, const Variant& value) {
    switch (type) {
        case 'b': {
            // sd-bus takes a boolean through a pointer to int, so a bool variable would be too
            // small here.
            const int truth = value.Bool() != automation::kVariantFalse ? 1 : 0;
            return sd_bus_message_append_basic(message, 'b', &truth);
        }
        case 's':
            return sd_bus_message_append_basic(message, 's', value.String().c_str());
        case 'x': {
            const std::int64_t number = value.Int64();
            return sd_bus_message_append_basic(message, 'x', &number);
        }
        // Takes 'i' and any other code, so a new type character needs its own case both here and
        // in ReadValue.
        default: {
            const std::int32_t number = value.Int32();
            return sd_bus_message_append_basic(message, 'i', &number);
        }
    }
}

// The variant is overwritten even when the read fails, with zero, false or an empty text, so the
// result must be checked before the value is used.
int ReadValue(sd_bus_message* message, char type, Variant* value) {
    int result = 0;
    switch (type) {
        case 'b': {
            int truth = 0;
            result = sd_bus_message_read_basic(message, 'b', &truth);
            *value =
                Variant::FromBool(truth ? automation::kVariantTrue : automation::kVariantFalse);
            break;
        }
        case 's': {
            const char* text = nullptr;
            result = sd_bus_message_read_basic(message, 's', &text);
            *value = Variant::FromString(text != nullptr ? text : "");
            break;
        }
        case 'x': {
            std::int64_t number = 0;
            result = sd_bus_message_read_basic(message, 'x', &number);
            *value = Variant::FromInt64(number);
            break;
        }
        default: {
            std::int32_t number = 0;
            result = sd_bus_message_read_basic(message, 'i', &number);
            *value = Variant::FromInt32(number);
            break;
        }
    }
    // sd-bus returns a positive number for a value read and 0 when nothing is left. Callers test
    // only for negatives, so 1 becomes 0, 0 becomes -ENXIO, and an error passes through.
    return result < 0 ? result : (result == 0 ? -ENXIO : 0);
}

int AppendFields(sd_bus_message* message, const std::vector<BusField>& fields,
                 const Variant& value) {
    // Each field is followed from the starting value again. A failure partway leaves the earlier
    // fields in the message, so the message should not be sent then.
    for (const BusField& field : fields) {
        Variant fieldValue;
        if (automation::Failed(ReadPath(value, field.path, &fieldValue))) {
            return -EINVAL;
        }
        const int appended = AppendValue(message, field.type, fieldValue);
        if (appended < 0) {
            return appended;
        }
    }
    return 0;
}

automation::HResult NewObject(std::string_view interface, Variant* value) {
    // The first class with a matching default interface is used; value is left untouched on
    // failure.
    for (const automation::CoClassInfo& info : TypeLibrary().coclasses) {
        if (info.defaultInterface != interface) {
            continue;
        }
        automation::Ref<automation::DispatchObject> object;
        const automation::HResult made = CreateDataObject(info.clsid, &object);
        if (automation::Failed(made)) {
            return made;
        }
        *value = Variant::FromDispatch(object);
        return hr::kOk;
    }
    return hr::kInvalidArg;
}

int ReadParameter(sd_bus_message* message, const automation::ParamInfo& param, Variant* value) {
    if (param.type != automation::ValueType::Variant) {
        return ReadValue(message, TypeCode(param.type), value);
    }
    if (automation::Failed(NewObject(param.objectInterface, value))) {
        return -EINVAL;
    }
    automation::DispatchObject* object = AsDispatch(*value);
    // Fields must be read in exactly this order, because each read moves the message on by one
    // value.
    for (const BusField& field : InputFields(param)) {
        Variant fieldValue;
        const int read = ReadValue(message, field.type, &fieldValue);
        if (read < 0) {
            return read;
        }
        // Only properties of the new object itself can be set: a path of two ids, which leads into
        // a nested object, is refused with -EINVAL.
        if (field.path.size() != 1 || automation::Failed(object->Invoke(
                                          field.path.front(), automation::InvokeKind::PropertyPut,
                                          std::span(&fieldValue, 1), nullptr))) {
            return -EINVAL;
        }
    }
    return 0;
}

}  // namespace qmzelkax::bus
