// The manager's start-up and end: the switches, the single-instance check, the model, the main
// window, the message loop, and the orderly end.
//
// Order: the logger; the switches "/silent" and "/autorun" are read; "/noupdate" is handled and
// ends the start; "/exit" tells the running instance to end and ends the start; the instance
// channel is claimed (a second start brings the first window forward and ends); only then does
// the model connect to the service. At the end the window goes, then the channel, then the model
// (whose API uninit joins the library's threads), then the logger; the QApplication made in
// main() goes last.
#pragma once

#include <QStringList>
#include <cstdint>

class QCoreApplication;

namespace zelk {

// The switches, found by a case-sensitive substring search in the arguments.
struct ShellSwitches {
    bool silent = false;
    bool autorun = false;
    bool noUpdate = false;
    bool exit = false;
};
ShellSwitches ParseSwitches(const QStringList& arguments);
// The same for main()'s arguments (the program's path is no switch).
ShellSwitches ParseSwitches(int argc, char** argv);
// "/noupdate" and "/exit" need no window (and no display): they run under a QCoreApplication.
bool NeedsWindow(const ShellSwitches& switches);

// Runs the manager; the process's exit code. The QApplication (or, without a window, the
// QCoreApplication) is main()'s.
int RunZelkShell(QCoreApplication& application, const ShellSwitches& switches);

// "/noupdate": switches the update check off machine-wide through the service; with the service
// not running, for this user instead. False when the setting could not be written at all.
bool SwitchUpdateCheckOff();

}  // namespace zelk
