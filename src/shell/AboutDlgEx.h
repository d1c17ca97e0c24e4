// CAboutDlgEx: the about box: the product name in a large font, the product icon, the version,
// three links (the product's web site, the support page, the maker's web site), the copyright
// line, and "Check for New Version", which ends the box with kCheckNewVersionResult.
#pragma once

#include <QDialog>
#include <QString>

#include "src/shell/StaticUrlLink.h"

class QLabel;
class QPushButton;

namespace zelk {

class CAboutDlgEx : public QDialog {
    Q_OBJECT
public:
    static constexpr int kCheckNewVersionResult = 2045;

    explicit CAboutDlgEx(QWidget* owner);

    // Filled before OnInitDialog.
    QString ProductName;
    QString VersionText;
    QString ProductWebAddress;
    QString SupportAddress;
    QString MakerName;
    QString MakerWebAddress;

    void OnInitDialog();
    int exec() override;
    // Every link's address goes to this opener.
    void SetOpener(const LinkOpener& opener);
    // Without an update check the button is disabled.
    void SetUpdateCheckAvailable(bool available);

    CStaticUrlLink* ProductLink() const { return m_productLink; }
    CStaticUrlLink* SupportLink() const { return m_supportLink; }
    CStaticUrlLink* MakerLink() const { return m_makerLink; }
    QPushButton* CheckButton() const { return m_check; }

private:
    QLabel* m_icon;
    QLabel* m_title;
    QLabel* m_version;
    QLabel* m_copyright;
    QLabel* m_rights;
    CStaticUrlLink* m_productLink;
    CStaticUrlLink* m_supportLink;
    CStaticUrlLink* m_makerLink;
    QPushButton* m_check;
    QPushButton* m_ok;
    bool m_initialised = false;
};

}  // namespace zelk
