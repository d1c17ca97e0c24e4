// The queued events through which the model tells the main window what to redraw. The library's
// threads post them (QCoreApplication::postEvent is safe from any thread) to one CShellEvents
// object that the model owns and that lives as long as the model; it turns them into signals on
// the GUI thread, where the main window is connected. A window that goes away is disconnected by
// Qt, and the model ends the library's threads before it destroys this object.
#pragma once

#include <QEvent>
#include <QObject>
#include <cstdint>

namespace zelk {

// The private messages of the main window, with their event types.
inline constexpr int kRefreshPortsEvent = QEvent::User + 1000;         // 2024: rebuild the tree
inline constexpr int kOpenShellEvent = QEvent::User + 1001;            // 2025: show, bring forward
inline constexpr int kExitShellEvent = QEvent::User + 1002;            // 2026: end the program
inline constexpr int kRefreshPortSettingsEvent = QEvent::User + 1004;  // 2028: one tree item

class CShellEvent : public QEvent {
public:
    CShellEvent(int type, std::uint32_t portNo1 = 0, std::uint32_t portNo2 = 0)
        : QEvent(static_cast<QEvent::Type>(type)), PortNo1(portNo1), PortNo2(portNo2) {}
    const std::uint32_t PortNo1;
    const std::uint32_t PortNo2;
};

class CShellEvents : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // Any thread.
    void Post(int type, std::uint32_t portNo1 = 0, std::uint32_t portNo2 = 0);

signals:
    void RefreshPorts();
    void RefreshPortSettings(std::uint32_t portNo1, std::uint32_t portNo2);
    void OpenShell();
    void ExitShell();

protected:
    bool event(QEvent* event) override;
};

}  // namespace zelk
