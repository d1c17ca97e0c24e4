/*
 * Builds the about box in two stages. The constructor creates the widgets, wires the buttons and
 * arranges the layouts, while OnInitDialog copies the caller's public members into the labels and
 * links. The caller fills those members first and then calls exec, which runs the fill if it has
 * not happened yet. The box ends with the usual accept or reject result, or with a separate code
 * when the user asks for a version check, so the caller has to look at what exec returns.
 */
#include "src/shell/AboutDlgEx.h"

#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "src/shell/DialogTexts.h"
#include "src/shell/DisplayUtils.h"

namespace zelk {

namespace {

// Passed for both colour arguments of SetColours, so the two never differ.
const QColor kLinkColour(0, 120, 215);

}  // namespace

// The public members are still empty here, so widgets that show them start without text. Only the
// fixed texts are set now.
CAboutDlgEx::CAboutDlgEx(QWidget* owner)
    : QDialog(owner),
      m_icon(new QLabel(this)),
      m_title(new QLabel(this)),
      m_version(new QLabel(this)),
      m_copyright(new QLabel(this)),
      m_rights(new QLabel(DialogText(kTextAllRightsReserved), this)),
      m_productLink(new CStaticUrlLink({}, this)),
      m_supportLink(new CStaticUrlLink(DialogText(kTextSupportCenter), this)),
      m_makerLink(new CStaticUrlLink({}, this)),
      m_check(new QPushButton(DialogText(kTextCheckNewVersionButton), this)),
      m_ok(new QPushButton(QStringLiteral("OK"), this)) {
    setObjectName(QStringLiteral("aboutDlgEx"));
    m_title->setObjectName(QStringLiteral("title"));
    m_version->setObjectName(QStringLiteral("version"));
    m_productLink->setObjectName(QStringLiteral("productLink"));
    m_supportLink->setObjectName(QStringLiteral("supportLink"));
    m_makerLink->setObjectName(QStringLiteral("makerLink"));
    m_check->setObjectName(QStringLiteral("checkNewVersion"));
    m_ok->setObjectName(QStringLiteral("ok"));
    m_ok->setDefault(true);
    connect(m_ok, &QPushButton::clicked, this, &QDialog::accept);
    // done ends the modal loop and makes exec return 2045, which differs from QDialog's Accepted
    // (1) and Rejected (0).
    connect(m_check, &QPushButton::clicked, this, [this] { done(kCheckNewVersionResult); });

    // The copyright line reads as one: copyright text, maker name, "All rights reserved."
    auto* copyrightLine = new QHBoxLayout;
    // No gap between the three parts, because the maker link's text brings its own spaces.
    copyrightLine->setSpacing(0);
    copyrightLine->addWidget(m_copyright);
    copyrightLine->addWidget(m_makerLink);
    copyrightLine->addWidget(m_rights);
    copyrightLine->addStretch(1);
    auto* versionLine = new QHBoxLayout;
    versionLine->addWidget(new QLabel(DialogText(kTextVersionLabel), this));
    versionLine->addWidget(m_version);
    versionLine->addStretch(1);

    auto* text = new QVBoxLayout;
    text->addWidget(m_title);
    text->addLayout(versionLine);
    text->addLayout(copyrightLine);
    text->addSpacing(ScaledSize(18));
    text->addWidget(m_productLink, 0, Qt::AlignLeft);
    text->addWidget(m_supportLink, 0, Qt::AlignLeft);
    text->addStretch(1);

    auto* top = new QHBoxLayout;
    top->setContentsMargins(ScaledSize(30), ScaledSize(20), ScaledSize(12), 0);
    top->addWidget(m_icon, 0, Qt::AlignTop);
    top->addSpacing(ScaledSize(24));
    top->addLayout(text, 1);

    auto* buttons = new QHBoxLayout;
    buttons->addStretch(1);
    buttons->addWidget(m_check);
    buttons->addWidget(m_ok);
    auto* layout = new QVBoxLayout(this);
    layout->addLayout(top, 1);
    layout->addLayout(buttons);
}

// Reads the public members once. A member changed later shows only if this is called again.
void CAboutDlgEx::OnInitDialog() {
    m_initialised = true;
    setWindowTitle(DialogText(kTextAboutCaption) + ProductName);
    // The loader gets the unscaled 256, the pixmap and label the scaled side. The fixed size holds
    // the layout steady even if the icon yields a smaller pixmap.
    const int iconSize = ScaledSize(256);
    m_icon->setPixmap(LoadScaledIcon(kIconProgram, 256, 256).pixmap(iconSize, iconSize));
    m_icon->setFixedSize(iconSize, iconSize);
    m_title->setFont(DialogTitleFont(25, QFont::Medium));
    m_title->setText(ProductName);
    m_version->setText(VersionText);
    m_copyright->setText(DialogText(kTextCopyright));
    m_makerLink->setText(QStringLiteral(" %1. ").arg(MakerName));
    m_productLink->setText(ProductWebAddress);
    m_productLink->SetUrl(ProductWebAddress);
    m_supportLink->SetUrl(SupportAddress);
    m_makerLink->SetUrl(MakerWebAddress);
    for (CStaticUrlLink* link : {m_productLink, m_supportLink, m_makerLink}) {
        link->SetHandCursor();
        link->SetColours(kLinkColour, kLinkColour);
    }
    // A long product name widens the box rather than being cut.
    adjustSize();
}

// Fills the box before the modal loop starts, unless the caller has already done so.
int CAboutDlgEx::exec() {
    if (!m_initialised) {
        OnInitDialog();
    }
    return QDialog::exec();
}

void CAboutDlgEx::SetOpener(const LinkOpener& opener) {
    for (CStaticUrlLink* link : {m_productLink, m_supportLink, m_makerLink}) {
        link->SetOpener(opener);
    }
}

void CAboutDlgEx::SetUpdateCheckAvailable(bool available) {
    m_check->setEnabled(available);
}

}  // namespace zelk
