// zelk: the desktop manager of Tandemix.
#include <QApplication>
#include <QCoreApplication>

#include "src/shell/ZelkShellApp.h"

int main(int argc, char** argv) {
    // The application is made first and destroyed last: everything of the manager lives inside
    // RunZelkShell. "/noupdate" and "/exit" open no window and need no display.
    const zelk::ShellSwitches switches = zelk::ParseSwitches(argc, argv);
    if (!zelk::NeedsWindow(switches)) {
        QCoreApplication application(argc, argv);
        return zelk::RunZelkShell(application, switches);
    }
    QApplication application(argc, argv);
    return zelk::RunZelkShell(application, switches);
}
