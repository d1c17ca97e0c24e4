/*
 * Builds a small waiting dialog with two lines of text, a busy bar and Cancel. The constructor
 * starts no check itself; it only wires the way out.
 */
#include "src/shell/CheckForUpdatesDlg.h"

#include <QDialogButtonBox>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>

#include "src/shell/DisplayUtils.h"
#include "src/shell/ShellTexts.h"

namespace zelk {

CCheckForUpdatesDlg::CCheckForUpdatesDlg(QWidget* owner) : QDialog(owner) {
    setObjectName(QStringLiteral("checkForUpdatesDlg"));
    setWindowTitle(QString::fromLatin1(kProductName));
    // The icon is asked for at 32 by 32, while the bar's width below goes through ScaledSize.
    setWindowIcon(LoadScaledIcon(kIconProgram, 32, 32));
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(new QLabel(QStringLiteral("Program is checking for new version."), this));
    layout->addWidget(new QLabel(QStringLiteral("Please wait..."), this));
    auto* progress = new QProgressBar(this);
    progress->setObjectName(QStringLiteral("ctl2036"));
    progress->setRange(0, 0);  // moves without a known end
    progress->setTextVisible(false);
    progress->setMinimumWidth(ScaledSize(260));
    layout->addWidget(progress);
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Cancel, this);
    // Cancel closes the dialog with the Rejected result, by which a caller can tell that the user
    // stopped waiting.
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    layout->addWidget(buttons);
}

}  // namespace zelk
