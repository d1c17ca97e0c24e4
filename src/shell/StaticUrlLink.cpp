/*
 * Turns a label into a link by pairing a hover look with a click that hands the address to a
 * replaceable opener. Enter and leave events flip one flag, and ApplyLook turns that flag and the
 * two colours into font and palette, so a change to either must be followed by a call to it. A
 * left click runs from mouseReleaseEvent through Open to the opener.
 */
#include "src/shell/StaticUrlLink.h"

#include <QDesktopServices>
#include <QMouseEvent>
#include <QUrl>

#include "src/shell/ShellLog.h"

namespace zelk {

void OpenWithDesktop(const QString& address) {
    const QUrl url = QUrl::fromUserInput(address);
    if (!url.isValid() || !QDesktopServices::openUrl(url)) {
        ShellLog(IQmLogger::kError, "CStaticUrlLink: cannot open %s", address.toUtf8().constData());
    }
}

CStaticUrlLink::CStaticUrlLink(const QString& text, QWidget* parent)
    : QLabel(text, parent), m_opener(&OpenWithDesktop) {
    setTextFormat(Qt::PlainText);
    setAttribute(Qt::WA_Hover);
    ApplyLook();
}

bool CStaticUrlLink::SetUrl(const QString& address) {
    if (address.isEmpty()) {
        return false;
    }
    m_address = address;
    return true;
}

void CStaticUrlLink::SetColours(const QColor& normal, const QColor& hover) {
    m_normal = normal;
    m_hover = hover;
    ApplyLook();
}

void CStaticUrlLink::SetHandCursor() {
    setCursor(Qt::PointingHandCursor);
}

void CStaticUrlLink::SetOpener(LinkOpener opener) {
    // An empty function brings the desktop's opener back, so Open can call m_opener without
    // testing it.
    m_opener = opener ? std::move(opener) : LinkOpener(&OpenWithDesktop);
}

void CStaticUrlLink::Open() {
    if (m_address.isEmpty()) {
        return;
    }
    m_opener(m_address);
}

void CStaticUrlLink::enterEvent(QEnterEvent* event) {
    QLabel::enterEvent(event);
    if (!m_hovering) {
        m_hovering = true;
        ApplyLook();
    }
}

void CStaticUrlLink::leaveEvent(QEvent* event) {
    QLabel::leaveEvent(event);
    if (m_hovering) {
        m_hovering = false;
        ApplyLook();
    }
}

void CStaticUrlLink::mouseReleaseEvent(QMouseEvent* event) {
    QLabel::mouseReleaseEvent(event);
    // Letting go outside the label opens nothing, so the user can still drag off the link to
    // abandon a click.
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint())) {
        Open();
    }
}

void CStaticUrlLink::ApplyLook() {
    QFont look = font();
    look.setUnderline(m_hovering);
    setFont(look);
    QPalette colours = palette();
    colours.setColor(QPalette::WindowText, m_hovering ? m_hover : m_normal);
    setPalette(colours);
}

}  // namespace zelk
