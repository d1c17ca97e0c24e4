/*
 * Turns each kind of API event into one call of the connection point under that event's dispatch
 * id, handing over the caller's own variant as a one-element span.
 */
#include "activex/CProxy_IQMZELKControlEvents.h"

#include "activex/QMZELKTypeLibrary.h"

namespace qmzelkax {

automation::HResult CProxy_IQMZELKControlEvents::Fire_OnEventGeneral() {
    return m_point.Fire(dispid::kOnEventGeneral, {});
}

automation::HResult CProxy_IQMZELKControlEvents::Fire_OnEventPortSettings(
    automation::Variant& portInfo) {
    return m_point.Fire(dispid::kOnEventPortSettings, std::span(&portInfo, 1));
}

automation::HResult CProxy_IQMZELKControlEvents::Fire_OnEventAppState(
    automation::Variant& progState) {
    return m_point.Fire(dispid::kOnEventAppState, std::span(&progState, 1));
}

}  // namespace qmzelkax
