// Raises the control's events (_IQMZELKControlEvents) at every subscribed sink, in the order of
// their connection cookies, with no lock held while a sink runs.
#pragma once

#include "platform/automation/ConnectionPoint.h"

namespace qmzelkax {

class CProxy_IQMZELKControlEvents {
public:
    explicit CProxy_IQMZELKControlEvents(automation::ConnectionPoint& point) : m_point(point) {}

    automation::HResult Fire_OnEventGeneral();
    // portInfo: a QMZELKPortInfo as VT_UNKNOWN.
    automation::HResult Fire_OnEventPortSettings(automation::Variant& portInfo);
    // progState: a QMZELKProgramState as VT_UNKNOWN.
    automation::HResult Fire_OnEventAppState(automation::Variant& progState);

private:
    automation::ConnectionPoint& m_point;
};

}  // namespace qmzelkax
