// CStaticUrlLink: a text that opens its address when clicked: a hand cursor, underlined while
// the mouse is over it, drawn in a link colour. The address is handed to an opener (by default
// the desktop's: QDesktopServices); a link without an address does nothing.
#pragma once

#include <QColor>
#include <QLabel>
#include <QString>
#include <functional>

namespace zelk {

// Opens an address as the user gave it.
using LinkOpener = std::function<void(const QString& address)>;
// The desktop's opener: an address without a scheme is taken as a web address.
void OpenWithDesktop(const QString& address);

class CStaticUrlLink : public QLabel {
    Q_OBJECT
public:
    explicit CStaticUrlLink(const QString& text = {}, QWidget* parent = nullptr);

    // An empty address is refused (false, nothing changes).
    bool SetUrl(const QString& address);
    QString Url() const { return m_address; }
    void SetColours(const QColor& normal, const QColor& hover);
    // Shows the hand cursor over the link.
    void SetHandCursor();
    void SetOpener(LinkOpener opener);
    bool Hovering() const { return m_hovering; }

    // The click: opens the address, if any.
    void Open();

protected:
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    void ApplyLook();

    QColor m_normal{0, 0, 238};
    QColor m_hover{0, 0, 238};
    QString m_address;
    bool m_hovering = false;
    LinkOpener m_opener;
};

}  // namespace zelk
