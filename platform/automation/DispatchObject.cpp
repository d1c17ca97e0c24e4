/*
 * Dispatches calls by id using the member table in m_info. GetIdOfName maps a name to an id;
 * Invoke finds the member, checks the argument count, converts inputs to the declared types and
 * passes them to InvokeMember, which therefore receives input arguments already in their declared
 * kinds.
 */
#include "platform/automation/DispatchObject.h"

#include <vector>

namespace automation {

VarKind KindOf(ValueType type) {
    switch (type) {
        case ValueType::Long:
            return VarKind::Int32;
        case ValueType::Bool:
            return VarKind::Bool;
        case ValueType::String:
            return VarKind::String;
        case ValueType::LongPtr:
            return VarKind::Int64;
        case ValueType::Void:
        case ValueType::Variant:
            return VarKind::Empty;
    }
    return VarKind::Empty;
}

bool DispatchObject::Implements(const Guid& iid) const {
    return iid == iid::kDispatch || iid == m_info.iid;
}

HResult DispatchObject::GetIdOfName(std::string_view name, DispId* id) const {
    if (id == nullptr) {
        return hr::kPointer;
    }
    const MemberInfo* member = m_info.FindByName(name);
    if (member == nullptr) {
        return hr::kDispUnknownName;
    }
    *id = member->id;
    return hr::kOk;
}

HResult DispatchObject::Invoke(DispId id, InvokeKind kind, std::span<Variant> args,
                               Variant* result) {
    // The cast relies on InvokeKind and MemberKind using the same values for corresponding kinds.
    const MemberInfo* member = m_info.Find(id, static_cast<MemberKind>(kind));
    // A property read that matches no getter may still name a method with the same id.
    if (member == nullptr && kind == InvokeKind::PropertyGet) {
        member = m_info.Find(id, MemberKind::Method);
    }
    if (member == nullptr) {
        return hr::kDispMemberNotFound;
    }
    if (args.size() != member->ArgumentCount()) {
        return hr::kDispBadParamCount;
    }
    // Counts caller arguments only; a RetVal parameter takes no place in args, so the two
    // positions can differ.
    std::size_t index = 0;
    for (const ParamInfo& param : member->params) {
        if (param.direction == ParamDirection::RetVal) {
            continue;
        }
        Variant& arg = args[index++];
        if (param.direction != ParamDirection::In || param.type == ValueType::Variant) {
            continue;
        }
        Variant converted;
        // Converting into a separate variant leaves this argument unreplaced if the conversion
        // fails.
        const HResult conversion = arg.ChangeType(KindOf(param.type), &converted);
        if (Failed(conversion)) {
            return hr::kDispTypeMismatch;
        }
        arg = std::move(converted);
    }
    // Gives InvokeMember a place for the result when the caller passes null.
    Variant ignored;
    return InvokeMember(*member, args, result != nullptr ? result : &ignored);
}

}  // namespace automation
