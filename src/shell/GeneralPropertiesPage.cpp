/*
 * Shows a connection text and a check box for bitrate emulation, and moves their values between
 * the controls and the public members. OnInitDialog does the first copy to the controls, so the
 * members must be set before it.
 */
#include "src/shell/GeneralPropertiesPage.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QLabel>

#include "src/shell/DialogTexts.h"
#include "src/shell/DisplayUtils.h"

namespace zelk {

CGeneralPropertiesPage::CGeneralPropertiesPage(QWidget* parent)
    : QWidget(parent),
      m_connection(new QLabel(DialogText(kTextVirtualConnectionLabel), this)),
      m_bitrateEmulation(new QCheckBox(DialogText(kTextBitrateEmulation), this)) {
    setObjectName(QStringLiteral("generalPage"));
    m_connection->setObjectName(QStringLiteral("connection"));
    m_bitrateEmulation->setObjectName(QStringLiteral("bitrateEmulation"));
    auto* icon = new QLabel(this);
    // LoadScaledIcon scales the design size itself, while pixmap() expects final pixels, hence
    // ScaledSize in the second call only.
    icon->setPixmap(LoadScaledIcon(kIconEdit, 32, 32).pixmap(ScaledSize(32), ScaledSize(32)));
    auto* layout = new QGridLayout(this);
    layout->addWidget(icon, 0, 0, 2, 1, Qt::AlignTop);
    layout->addWidget(m_connection, 0, 1);
    layout->addWidget(m_bitrateEmulation, 1, 1);
    layout->setColumnStretch(1, 1);
    // The empty third row takes the spare height and keeps the controls at the top.
    layout->setRowStretch(2, 1);
    layout->setHorizontalSpacing(ScaledSize(16));
}

void CGeneralPropertiesPage::UpdateData(bool save) {
    // Only the check box is read back, as the label cannot be edited.
    if (save) {
        BitrateEmulation = m_bitrateEmulation->isChecked();
        return;
    }
    m_bitrateEmulation->setChecked(BitrateEmulation);
    m_connection->setText(ConnectionText);
}

void CGeneralPropertiesPage::OnInitDialog() {
    UpdateData(false);
}

}  // namespace zelk
