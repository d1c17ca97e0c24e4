// Small objects for the automation layer's tests: an interface table with methods and a
// property, and an object that records the calls it receives.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "platform/automation/DispatchObject.h"

namespace automation::testing {

// The ID that CalcInterface carries; kOtherId differs from it in the last digit alone, so a test
// has an ID that the table below does not name.
constexpr Guid kCalcId = Guid::Parse("{6F0C1C9A-3C47-4F2E-9C1E-0A5C2D3B4E01}");
constexpr Guid kOtherId = Guid::Parse("{6F0C1C9A-3C47-4F2E-9C1E-0A5C2D3B4E02}");

// Add(long a, long b, [out, retval] long*), Flag([in] VARIANT_BOOL), Name (get and put, text),
// Split(long, [out] long*, [out] long*).
inline const InterfaceInfo& CalcInterface() {
    // Built on the first call and then shared, so a Calc can be given a reference that stays valid
    // after this function returns. The two Name entries have the same ID, 3, which leaves the
    // member kind as the one thing that tells reading from writing.
    static const InterfaceInfo info{
        "ICalc",
        kCalcId,
        InterfaceKind::Dual,
        "test",
        {
            {1,
             "Add",
             MemberKind::Method,
             {{"a", ValueType::Long, ParamDirection::In, "long", {}},
              {"b", ValueType::Long, ParamDirection::In, "long", {}},
              {"sum", ValueType::Long, ParamDirection::RetVal, "long", {}}},
             "add"},
            {2,
             "Flag",
             MemberKind::Method,
             {{"on", ValueType::Bool, ParamDirection::In, "VARIANT_BOOL", {}}},
             "flag"},
            {3,
             "Name",
             MemberKind::PropertyGet,
             {{"v", ValueType::String, ParamDirection::RetVal, "BSTR", {}}},
             "name"},
            {3,
             "Name",
             MemberKind::PropertyPut,
             {{"v", ValueType::String, ParamDirection::In, "BSTR", {}}},
             "name"},
            {4,
             "Split",
             MemberKind::Method,
             {{"n", ValueType::Long, ParamDirection::In, "long", {}},
              {"hi", ValueType::Long, ParamDirection::Out, "long", {}},
              {"lo", ValueType::Long, ParamDirection::Out, "long", {}}},
             "split"},
        }};
    return info;
}

class Calc : public DispatchObject {
public:
    // The flag, when given, has to outlive the object, since FinalRelease writes through the
    // pointer. It is only ever set to true here, so the caller starts it at false.
    explicit Calc(bool* finalReleased = nullptr)
        : DispatchObject(CalcInterface()), m_finalReleased(finalReleased) {}

    std::vector<Variant> lastArgs;
    std::string name;

protected:
    void FinalRelease() override {
        if (m_finalReleased != nullptr) {
            *m_finalReleased = true;
        }
    }
    HResult InvokeMember(const MemberInfo& member, std::span<Variant> args,
                         Variant* result) override {
        // Copied before the switch, so a test sees the arguments as they arrived: the values Split
        // writes later do not show up here, and a call with an unknown ID is recorded too.
        lastArgs.assign(args.begin(), args.end());
        switch (member.id) {
            // The arguments are indexed without a check of the span's size, so the caller must
            // supply the declared ones. The sum, declared as RetVal, goes to *result and not to
            // args[2].
            case 1:
                *result = Variant::FromInt32(args[0].Int32() + args[1].Int32());
                return hr::kOk;
            // Flag leaves *result alone; its trace is the value in lastArgs.
            case 2:
                return hr::kOk;
            case 3:
                if (member.kind == MemberKind::PropertyPut) {
                    name = args[0].String();
                } else {
                    *result = Variant::FromString(name);
                }
                return hr::kOk;
            case 4:
                // Outputs go back through the caller's span: 1234 gives hi 12 and lo 34, and -250
                // gives -2 and -50. args[0] stays unchanged because the next line reads it again.
                args[1] = Variant::FromInt32(args[0].Int32() / 100);
                args[2] = Variant::FromInt32(args[0].Int32() % 100);
                return hr::kOk;
        }
        return hr::kDispMemberNotFound;
    }

private:
    bool* m_finalReleased;
};

}  // namespace automation::testing
