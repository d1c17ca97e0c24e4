/*
 * Hosts one options page in a modal dialog and routes both OK and Apply through the same storing
 * step. The page reports an edit with its Modified signal, which enables the Apply button, and
 * Apply disables it again once OnApply has succeeded. Run initialises the page before it enters
 * the dialog's event loop.
 */
#include "src/shell/PreferencesSheet.h"

#include <QDialogButtonBox>
#include <QPushButton>
#include <QTabWidget>
#include <QVBoxLayout>

#include "src/shell/DialogTexts.h"
#include "src/shell/GeneralOptionsPage.h"

namespace zelk {

CPreferencesSheet::CPreferencesSheet(CQmShellSettings& settings, QWidget* owner)
    : QDialog(owner),
      m_tabs(new QTabWidget(this)),
      m_page(new CGeneralOptionsPage(settings)),
      m_buttons(new QDialogButtonBox(
          QDialogButtonBox::Ok | QDialogButtonBox::Cancel | QDialogButtonBox::Apply, this)) {
    setObjectName(QStringLiteral("preferencesSheet"));
    setWindowTitle(DialogText(kTextPreferences));
    m_tabs->addTab(m_page, DialogText(kTextGeneralPage));
    m_buttons->setObjectName(QStringLiteral("buttons"));
    QPushButton* apply = m_buttons->button(QDialogButtonBox::Apply);
    apply->setEnabled(false);
    connect(m_buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    // Cancel only closes the sheet: a choice already stored with Apply stays stored.
    connect(m_buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(apply, &QPushButton::clicked, this, [this] { Apply(); });
    // The button is the connection's context object, so the connection ends with it and the
    // captured pointer is not used after that.
    connect(m_page, &CGeneralOptionsPage::Modified, apply, [apply] { apply->setEnabled(true); });
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(m_tabs);
    layout->addWidget(m_buttons);
}

void CPreferencesSheet::OnInitDialog() {
    m_page->OnInitDialog();
    m_tabs->setCurrentIndex(0);
}

int CPreferencesSheet::Run() {
    OnInitDialog();
    return exec();
}

bool CPreferencesSheet::Apply() {
    // On failure the button keeps its state, so the user can try again.
    if (!m_page->OnApply()) {
        return false;
    }
    m_buttons->button(QDialogButtonBox::Apply)->setEnabled(false);
    return true;
}

void CPreferencesSheet::accept() {
    if (!Apply()) {
        return;  // the page says why; the choice stays on screen
    }
    QDialog::accept();
}

}  // namespace zelk
