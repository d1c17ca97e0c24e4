// Shared by the dialogs' Qt tests: the registry values they set, and a runner that acts on the
// next modal dialog of a given name once it is open (the dialogs run modally, as in the program).
#pragma once

#include <QApplication>
#include <QCoreApplication>
#include <QDialog>
#include <QObject>
#include <QPointer>
#include <QTest>
#include <QTimer>
#include <cstdint>
#include <functional>
#include <vector>

#include "platform/registry/Registry.h"

namespace zelk::testing {

inline constexpr char kSettingsKey[] = "Software\\Quillomark\\Tandemix";

// Removes the manager's values the dialogs read, under both roots.
inline void ClearDialogValues() {
    namespace reg = platform::registry;
    for (reg::HKEY root : {reg::HKEY_LOCAL_MACHINE, reg::HKEY_CURRENT_USER}) {
        reg::HKEY key = nullptr;
        if (reg::OpenKey(root, kSettingsKey, reg::KEY_READ | reg::KEY_WRITE, &key) != 0) {
            continue;
        }
        for (const char* name : {"CheckForNewVersion", "MaxPortNo"}) {
            reg::DeleteValue(key, name);
        }
        reg::CloseKey(key);
    }
}

inline bool WriteSettingsDword(platform::registry::HKEY root, const char* name,
                               std::uint32_t value) {
    namespace reg = platform::registry;
    reg::HKEY key = nullptr;
    if (reg::CreateKey(root, kSettingsKey, 0, reg::KEY_READ | reg::KEY_WRITE, &key) != 0) {
        return false;
    }
    const bool written =
        reg::SetValue(key, name, reg::REG_DWORD, reinterpret_cast<const std::uint8_t*>(&value),
                      sizeof value) == 0;
    reg::CloseKey(key);
    return written;
}

// Runs each step on the modal dialog of its name as soon as that dialog is the active modal
// widget, in order; a step runs once. A step on a dialog that stays open (a refused OK) is
// followed by the next step on it at the next poll.
class ModalSteps : public QObject {
public:
    using Step = std::function<void(QDialog*)>;
    ModalSteps() {
        connect(&m_timer, &QTimer::timeout, this, [this] { Poll(); });
        m_timer.start(5);
    }
    void Add(const char* dialogName, Step step) {
        m_steps.push_back({dialogName, std::move(step)});
    }
    bool Done() const { return m_next == m_steps.size(); }

private:
    void Poll() {
        if (Done() || m_scheduled) {
            return;
        }
        auto* dialog = qobject_cast<QDialog*>(QApplication::activeModalWidget());
        if (dialog == nullptr || dialog->objectName() != QLatin1String(m_steps[m_next].first)) {
            return;
        }
        // The step runs from a timer of its own: a step that opens a further dialog returns
        // only when that one closed, and this poll (a timer is not re-entered) must go on
        // meanwhile to serve the next steps.
        Step step = m_steps[m_next].second;
        ++m_next;
        m_scheduled = true;
        QTimer::singleShot(0, this, [this, step, target = QPointer<QDialog>(dialog)] {
            m_scheduled = false;
            if (target.isNull()) {
                return;
            }
            step(target.data());
            if (QTest::currentTestFailed()) {
                // A failed check left its dialog open: close every modal dialog so the test
                // ends.
                m_next = m_steps.size();
                while (auto* open = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
                    open->reject();
                    QCoreApplication::processEvents();
                }
            }
        });
    }
    std::vector<std::pair<const char*, Step>> m_steps;
    std::size_t m_next = 0;
    bool m_scheduled = false;
    QTimer m_timer;
};

}  // namespace zelk::testing
