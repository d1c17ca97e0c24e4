// The dialogs the main window's commands open: the add-pair and add-loopback dialogs, the property
// sheet of a pair or loopback, the preferences, the about box, and the update check. They are not
// built yet: CShellDialogs is the hook the frame calls, and this base form offers none of them, so
// the frame keeps their commands disabled. A later build gives the frame a CShellDialogs that
// does (CMainFrame::SetDialogs).
#pragma once

#include <cstdint>

#include "src/shell/PortItemData.h"

class QWidget;

namespace zelk {

// The values an add dialog starts with and returns.
struct AddPairValues {
    std::uint32_t PortNo1 = 0;
    std::uint32_t PortNo2 = 0;
    std::uint32_t BitrateEmulation = 0;
    std::uint32_t Pinout = 0;
    std::uint32_t DtrToDcd = 1;
    std::uint32_t DtrToRi = 0;
};

enum class ShellDialog { AddPair, AddLoopback, Properties, Preferences, About, UpdateCheck };

class CShellDialogs {
public:
    virtual ~CShellDialogs() = default;

    // Whether the dialog exists; its commands are disabled while it does not.
    virtual bool Available(ShellDialog) const { return false; }
    // Modal; true when the user pressed OK, with the values filled in.
    virtual bool RunAddPairDialog(QWidget* /*owner*/, AddPairValues* /*values*/) { return false; }
    virtual bool RunAddLoopbackDialog(QWidget* /*owner*/, AddPairValues* /*values*/) {
        return false;
    }
    virtual void ShowProperties(QWidget* /*owner*/, PortItemData /*item*/) {}
    virtual void ShowPreferences(QWidget* /*owner*/) {}
    virtual void ShowAbout(QWidget* /*owner*/) {}
    // The update check, interactive (from the menu) or automatic (at start-up).
    virtual void StartUpdateCheck(bool /*interactive*/) {}
};

}  // namespace zelk
