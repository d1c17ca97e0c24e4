// CPortPropertySheet: the modal two-page sheet of a pair or a loopback plug (general, pinout)
// with OK and Cancel. The caller fills the pages' members before Run and reads them after it
// returned true; Cancel leaves them as they were set.
#pragma once

#include <QDialog>
#include <cstdint>

class QTabWidget;

namespace zelk {

class CGeneralPropertiesPage;
class CPinoutPropertiesPage;

class CPortPropertySheet : public QDialog {
    Q_OBJECT
public:
    // caption: string 61242 for a pair, 61260 for a loopback.
    CPortPropertySheet(std::uint32_t caption, QWidget* owner);

    CGeneralPropertiesPage* General() const { return m_general; }
    CPinoutPropertiesPage* Pinout() const { return m_pinout; }
    QTabWidget* Tabs() const { return m_tabs; }

    // Initialises the pages from their members, runs the sheet modally; true after OK, with the
    // members read back from the pages.
    bool Run();

    void accept() override;

private:
    QTabWidget* m_tabs;
    CGeneralPropertiesPage* m_general;
    CPinoutPropertiesPage* m_pinout;
};

}  // namespace zelk
