/*
 * Turns a class name or class identifier into a new data object. The name form only looks up the
 * identifier in the type library and passes it on, so the choice of creatable classes is made in
 * one place.
 */
#include "activex/ClassFactory.h"

#include "activex/CQMZELKPair.h"
#include "activex/CQMZELKPairInfo.h"
#include "activex/CQMZELKPortInfo.h"
#include "activex/CQMZELKProgramState.h"
#include "activex/QMZELKTypeLibrary.h"

namespace qmzelkax {

automation::HResult CreateDataObject(const automation::Guid& clsid,
                                     automation::Ref<automation::DispatchObject>* object) {
    if (object == nullptr) {
        return automation::hr::kPointer;
    }
    if (clsid == guids::kPairClass) {
        *object = automation::MakeObject<CQMZELKPair>();
    } else if (clsid == guids::kPairInfoClass) {
        *object = automation::MakeObject<CQMZELKPairInfo>();
    } else if (clsid == guids::kPortInfoClass) {
        *object = automation::MakeObject<CQMZELKPortInfo>();
    } else if (clsid == guids::kProgramStateClass) {
        *object = automation::MakeObject<CQMZELKProgramState>();
    } else {
        // The control's identifier ends here too, since no branch makes it. *object keeps the
        // value it had before the call.
        return automation::hr::kInvalidArg;
    }
    return automation::hr::kOk;
}

automation::HResult CreateDataObject(std::string_view className,
                                     automation::Ref<automation::DispatchObject>* object) {
    const automation::CoClassInfo* info = TypeLibrary().FindClass(className);
    if (info == nullptr) {
        return automation::hr::kInvalidArg;
    }
    return CreateDataObject(info->clsid, object);
}

}  // namespace qmzelkax
