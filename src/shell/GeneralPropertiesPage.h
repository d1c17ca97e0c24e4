// CGeneralPropertiesPage: the first page of a pair's or loopback's property sheet: which ports
// the sheet describes, and bitrate emulation. The caller sets the members before the sheet runs
// and reads them after OK.
#pragma once

#include <QString>
#include <QWidget>

class QCheckBox;
class QLabel;

namespace zelk {

class CGeneralPropertiesPage : public QWidget {
    Q_OBJECT
public:
    explicit CGeneralPropertiesPage(QWidget* parent = nullptr);

    bool BitrateEmulation = false;
    QString ConnectionText;

    // Shows the members (false) or reads the controls into them (true).
    void UpdateData(bool save);
    void OnInitDialog();

private:
    QLabel* m_connection;
    QCheckBox* m_bitrateEmulation;
};

}  // namespace zelk
