// The dialogs the main window's commands open: the add-pair and add-loopback dialogs, the property
// sheet of a pair or loopback, the preferences, the about box, and the update check. CShellDialogs
// is the hook the frame calls; the program gives the frame CZelkDialogs wrapped in
// CUpdateCheckDialogs (CMainFrame::SetDialogs), and this base form, which opens nothing, stands in
// until then and in tests. Whether a command is enabled never depends on the hook.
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

class CShellDialogs {
public:
    virtual ~CShellDialogs() = default;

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
