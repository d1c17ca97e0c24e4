/*
 * Carries notifications from any thread to the thread this object lives in. Post queues an event
 * and returns at once; event later turns it into the matching signal.
 */
#include "src/shell/ShellEvents.h"

#include <QCoreApplication>

namespace zelk {

void CShellEvents::Post(int type, std::uint32_t portNo1, std::uint32_t portNo2) {
    // The event must be on the heap, since the queue takes ownership and deletes it after
    // delivery.
    QCoreApplication::postEvent(this, new CShellEvent(type, portNo1, portNo2));
}

bool CShellEvents::event(QEvent* event) {
    switch (static_cast<int>(event->type())) {
        case kRefreshPortsEvent:
            emit RefreshPorts();
            return true;
        case kRefreshPortSettingsEvent: {
            // The cast relies on events of this type being CShellEvent objects, as Post makes
            // them.
            const auto* shellEvent = static_cast<CShellEvent*>(event);
            emit RefreshPortSettings(shellEvent->PortNo1, shellEvent->PortNo2);
            return true;
        }
        case kOpenShellEvent:
            emit OpenShell();
            return true;
        case kExitShellEvent:
            emit ExitShell();
            return true;
        default:
            return QObject::event(event);
    }
}

}  // namespace zelk
