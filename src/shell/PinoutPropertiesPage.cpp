/*
 * Keeps a pinout and its two DTR options in step with a handshake list, two check boxes and a
 * wiring picture. The public members are the shared state: OnInitDialog fills the controls from
 * them, so they must be set before it runs. UpdateData moves the DTR options out of the boxes when
 * save is true and into them when it is false. Initialisation and the user's choices both end in
 * OnPinoutChanged, which settles the options first and then picks the picture from them.
 */
#include "src/shell/PinoutPropertiesPage.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <array>

#include "sdk/DLL/API/qmzelkapi.h"
#include "src/shell/DialogTexts.h"
#include "src/shell/DisplayUtils.h"

namespace zelk {

namespace {

// Ties a text number for DialogText to the pinout value stored as the row's item data; the handler
// reads that value and not the row index.
struct HandshakeItem {
    std::uint32_t text;
    std::uint32_t pinout;
};

// Display order; the item data is the pinout value.
constexpr std::array<HandshakeItem, 4> kHandshakeItems = {{
    {kTextPinoutFull, qmzelkPinoutFull},
    {kTextPinoutPartial1, qmzelkPinoutPartialDtr},
    {kTextPinoutPartial2, qmzelkPinoutPartialRts},
    {kTextPinoutLoopback, qmzelkPinoutLoopback},
}};

}  // namespace

CPinoutPropertiesPage::CPinoutPropertiesPage(QWidget* parent)
    : QWidget(parent),
      m_handshake(new QComboBox(this)),
      m_dtrToRi(new QCheckBox(DialogText(kTextDtrToRi), this)),
      m_dtrToDcd(new QCheckBox(DialogText(kTextDtrToDcd), this)),
      m_pictureLabel(new QLabel(this)) {
    setObjectName(QStringLiteral("pinoutPage"));
    m_handshake->setObjectName(QStringLiteral("handshake"));
    m_dtrToRi->setObjectName(QStringLiteral("dtrToRi"));
    m_dtrToDcd->setObjectName(QStringLiteral("dtrToDcd"));
    m_pictureLabel->setObjectName(QStringLiteral("picture"));
    m_pictureLabel->setFixedSize(ScaledSize(kPinoutPictureWidth), ScaledSize(kPinoutPictureHeight));
    m_pictureLabel->setFrameShape(QFrame::StyledPanel);

    auto* layout = new QGridLayout(this);
    layout->addWidget(new QLabel(DialogText(kTextHandshake), this), 0, 0);
    layout->addWidget(m_handshake, 1, 0);
    layout->addWidget(m_dtrToRi, 2, 0);
    layout->addWidget(m_dtrToDcd, 3, 0);
    // The picture spans rows 0 to 4, and the otherwise empty row 4 takes the spare height, which
    // keeps the controls together at the top.
    layout->addWidget(m_pictureLabel, 0, 1, 5, 1, Qt::AlignTop);
    layout->setRowStretch(4, 1);

    // Only the user's own choices run the handler: a programmatic fill never re-enters it.
    connect(m_handshake, &QComboBox::activated, this, [this] { OnPinoutChanged(); });
    connect(m_dtrToRi, &QCheckBox::clicked, this, [this] { OnPinoutChanged(); });
    connect(m_dtrToDcd, &QCheckBox::clicked, this, [this] { OnPinoutChanged(); });
}

void CPinoutPropertiesPage::UpdateData(bool save) {
    if (save) {
        DtrToDcd = m_dtrToDcd->isChecked();
        DtrToRi = m_dtrToRi->isChecked();
        return;
    }
    const QSignalBlocker dcd(m_dtrToDcd);
    const QSignalBlocker ri(m_dtrToRi);
    m_dtrToDcd->setChecked(DtrToDcd);
    m_dtrToRi->setChecked(DtrToRi);
}

void CPinoutPropertiesPage::OnInitDialog() {
    // Set before the list is filled, so the loopback row is selected and OnPinoutChanged sees no
    // change that would reset the caller's DTR options.
    if (IsLoopback) {
        Pinout = qmzelkPinoutLoopback;
    }
    {
        const QSignalBlocker blocker(m_handshake);
        m_handshake->clear();
        for (const HandshakeItem& item : kHandshakeItems) {
            m_handshake->addItem(DialogText(item.text), item.pinout);
            // A Pinout that matches no row leaves the first one, the full handshake, current;
            // OnPinoutChanged then adopts it with DCD on and RI off.
            if (item.pinout == Pinout) {
                m_handshake->setCurrentIndex(m_handshake->count() - 1);
            }
        }
    }
    // Must come before OnPinoutChanged, which starts by reading the boxes and would otherwise
    // overwrite the caller's options with their old state.
    UpdateData(false);
    OnPinoutChanged();
    if (IsLoopback) {
        m_handshake->setEnabled(false);
    }
}

void CPinoutPropertiesPage::OnPinoutChanged() {
    UpdateData(true);
    const std::uint32_t value = m_handshake->currentData().toUInt();
    // Only a real change resets the options: going from full with both boxes checked to Partial 1
    // clears both, while choosing the current row again keeps them.
    if (value != Pinout) {
        // A new handshake starts from its own defaults.
        DtrToDcd = value == qmzelkPinoutFull;
        DtrToRi = false;
        UpdateData(false);
    }
    Pinout = value;
    if (value == qmzelkPinoutPartialRts || value == qmzelkPinoutPartialDtr) {
        m_dtrToDcd->setVisible(false);
    } else if (value != qmzelkPinoutLoopback || !IsLoopback) {
        m_dtrToDcd->setVisible(true);
    }
    m_picture = PinoutPictureId(value, IsLoopback, DtrToDcd, DtrToRi);
    m_pictureLabel->setPixmap(LoadScaledPicture(m_picture));
}

}  // namespace zelk
