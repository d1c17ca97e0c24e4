// CCheckForUpdatesDlg: shown while a check the user asked for runs: a moving progress bar and
// Cancel, which stops the check.
#pragma once

#include <QDialog>

namespace zelk {

class CCheckForUpdatesDlg : public QDialog {
    Q_OBJECT
public:
    explicit CCheckForUpdatesDlg(QWidget* owner);
};

}  // namespace zelk
