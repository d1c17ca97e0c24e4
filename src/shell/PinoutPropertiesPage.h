// CPinoutPropertiesPage: the second page of a pair's or loopback's property sheet: the handshake
// wiring of the driver, DTR to DCD and DTR to RI, and a picture of the wiring that follows the
// choice. A loopback plug's wiring is fixed (its list is disabled). The caller sets the members
// before the sheet runs and reads them after OK.
#pragma once

#include <QWidget>
#include <cstdint>

#include "src/shell/PinoutPicture.h"

class QCheckBox;
class QComboBox;
class QLabel;

namespace zelk {

class CPinoutPropertiesPage : public QWidget {
    Q_OBJECT
public:
    explicit CPinoutPropertiesPage(QWidget* parent = nullptr);

    std::uint32_t Pinout = 0;
    bool IsLoopback = false;
    bool DtrToDcd = false;
    bool DtrToRi = false;

    void UpdateData(bool save);
    void OnInitDialog();
    // The user changed the handshake or a DTR box: the options and the picture follow.
    void OnPinoutChanged();

    // The picture shown.
    PictureId ShownPicture() const { return m_picture; }
    QComboBox* Handshake() const { return m_handshake; }
    QCheckBox* DtrToDcdBox() const { return m_dtrToDcd; }
    QCheckBox* DtrToRiBox() const { return m_dtrToRi; }
    QLabel* Picture() const { return m_pictureLabel; }

private:
    QComboBox* m_handshake;
    QCheckBox* m_dtrToRi;
    QCheckBox* m_dtrToDcd;
    QLabel* m_pictureLabel;
    PictureId m_picture = kPictureFull;
};

}  // namespace zelk
