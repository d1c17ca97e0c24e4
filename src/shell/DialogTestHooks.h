// The end-to-end test's hooks for the dialogs, served over the instance channel when the test
// hooks are on (requests that start with "dialog "). They act on the open modal dialog:
//   dialog                      its object name, then one line per list, box and picture
//   dialog choose <list> <n>    the user's choice of the item with data n in the named list
//   dialog click <name>         a click on the named button ("ok", "cancel" of a button box too)
//   dialog tab <n>              shows the sheet's page n
//   dialog grab <file>          saves what the X server shows of the dialog as PNG
//   dialog select <p1> <p2>     selects the tree item of the pair (p2 0: a loopback)
// Actions that may open a further modal dialog run after the answer.
#pragma once

#include <QByteArray>

namespace zelk {

class CMainFrame;

QByteArray DialogTestRequest(CMainFrame& frame, const QByteArray& request);

}  // namespace zelk
