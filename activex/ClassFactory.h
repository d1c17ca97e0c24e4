// Makes the creatable data objects by class name or class identifier, as a class factory does:
// QMZELKPair, QMZELKPairInfo, QMZELKPortInfo, QMZELKProgramState. The control is made with
// CQMZELKControl::Create, since it needs its apartment.
#pragma once

#include <string_view>

#include "platform/automation/DispatchObject.h"

namespace qmzelkax {

// S_OK and the object; E_INVALIDARG for a class that is not one of the four.
automation::HResult CreateDataObject(std::string_view className,
                                     automation::Ref<automation::DispatchObject>* object);
automation::HResult CreateDataObject(const automation::Guid& clsid,
                                     automation::Ref<automation::DispatchObject>* object);

}  // namespace qmzelkax
