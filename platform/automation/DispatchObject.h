// An object reached by DISPID or by name through the type information of its interface
// (IDispatch): Invoke checks the member, the number of arguments and converts each [in] argument
// to its parameter's kind before the object's own code sees it.
#pragma once

#include <span>
#include <string_view>

#include "platform/automation/Object.h"
#include "platform/automation/TypeInfo.h"
#include "platform/automation/Variant.h"

namespace automation {

enum class InvokeKind { Method, PropertyGet, PropertyPut };

class DispatchObject : public Object {
public:
    explicit DispatchObject(const InterfaceInfo& info) : m_info(info) {}

    const InterfaceInfo& TypeInformation() const { return m_info; }

    // DISP_E_UNKNOWNNAME when the interface has no member of that name.
    HResult GetIdOfName(std::string_view name, DispId* id) const;

    // Calls a member. args are in the order of the member's parameters (without the [out,
    // retval] one); [out] and [in, out] arguments are written in place. A property get without
    // a property of that DISPID falls back to a method, as scripting hosts expect.
    // DISP_E_MEMBERNOTFOUND, DISP_E_BADPARAMCOUNT, DISP_E_TYPEMISMATCH (before the member
    // runs), or the member's own result; a failure with error information is DISP_E_EXCEPTION.
    HResult Invoke(DispId id, InvokeKind kind, std::span<Variant> args, Variant* result);

protected:
    bool Implements(const Guid& iid) const override;

    // Runs the member with its [in] arguments already of the parameter's kind.
    virtual HResult InvokeMember(const MemberInfo& member, std::span<Variant> args,
                                 Variant* result) = 0;

private:
    const InterfaceInfo& m_info;
};

// The variant kind that carries a parameter of the type.
VarKind KindOf(ValueType type);

}  // namespace automation
