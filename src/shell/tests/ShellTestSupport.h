// Shared by the manager's Qt tests: a recorder of the model's queued events, and a watcher that
// answers the message boxes a command opens.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QObject>
#include <QStringList>
#include <QTimer>
#include <cstdint>
#include <utility>
#include <vector>

#include "src/shell/ShellEvents.h"

namespace zelk::testing {

class EventRecorder : public QObject {
public:
    explicit EventRecorder(CShellEvents* events) {
        connect(events, &CShellEvents::RefreshPorts, this, [this] { ++refreshPorts; });
        connect(events, &CShellEvents::RefreshPortSettings, this,
                [this](std::uint32_t p1, std::uint32_t p2) { portSettings.emplace_back(p1, p2); });
    }
    int refreshPorts = 0;
    std::vector<std::pair<std::uint32_t, std::uint32_t>> portSettings;
};

// Answers every message box that opens while it exists with `answer` and keeps its text.
class BoxAnswerer : public QObject {
public:
    explicit BoxAnswerer(QMessageBox::StandardButton answer = QMessageBox::Ok) : m_answer(answer) {
        connect(&m_timer, &QTimer::timeout, this, [this] { Poll(); });
        m_timer.start(5);
    }
    QStringList texts;

private:
    void Poll() {
        auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
        if (box == nullptr) {
            return;
        }
        texts << box->text();
        QAbstractButton* button = box->button(m_answer);
        if (button == nullptr) {
            button = box->buttons().value(0);
        }
        button->click();
    }
    QTimer m_timer;
    QMessageBox::StandardButton m_answer;
};

}  // namespace zelk::testing
