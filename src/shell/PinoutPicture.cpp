/*
 * Draws the wiring diagrams and the side banner in code, at the display's scale. PinoutPictureId
 * turns a pinout and its options into a picture id; LoadScaledPicture gets the wires for that id
 * from WiringOf, then paints the connector ends and the wires. The order of a wire list matters,
 * since DrawWires gives out lanes and bend positions as it goes. The drawing functions work in
 * unscaled design pixels, and the painter's transform does the enlarging.
 */
#include "src/shell/PinoutPicture.h"

#include <QPainter>
#include <QPainterPath>
#include <array>
#include <vector>

#include "sdk/DLL/API/qmzelkapi.h"
#include "src/shell/DisplayUtils.h"

namespace zelk {

namespace {

// The order is the top-to-bottom order of the pins: a value is both the row for RowY and the index
// into kSignalNames, so the two lists must change together. kSignals is the count.
enum Signal { kDcd, kRxd, kTxd, kDtr, kDsr, kRts, kCts, kRi, kSignals };
constexpr std::array<const char*, kSignals> kSignalNames = {"DCD", "RxD", "TxD", "DTR",
                                                            "DSR", "RTS", "CTS", "RI"};

// The values 0 and 1 also index the lanes array in DrawWires.
enum class End { Left, Right };

// One line of a picture: from a signal of one end to a signal of the same or the other end.
struct Wire {
    End from;
    Signal source;
    End to;
    Signal target;
    bool optional;
};

const QColor kFixedColour(0, 0, 0);
const QColor kOptionalColour(210, 0, 0);
// Where wires meet the ends: 44 pixels in from either edge, leaving room for a box 39 wide.
constexpr int kLeftPin = 44;
constexpr int kRightPin = kPinoutPictureWidth - 44;

// Rows are 15 pixels apart: DCD (0) lies at 11, DTR (3) at 56 and RI (7) at 116.
int RowY(Signal signal) {
    return 11 + static_cast<int>(signal) * 15;
}

int PinX(End end) {
    return end == End::Left ? kLeftPin : kRightPin;
}

// The head takes the pen's colour, so the pen has to be set first. It is 6 pixels long and 6 high;
// with direction -1 its base lies to the right of the tip.
void DrawArrowHead(QPainter& painter, QPointF tip, double direction) {
    // direction: +1 points right, -1 points left.
    QPainterPath head;
    head.moveTo(tip);
    head.lineTo(tip.x() - direction * 6, tip.y() - 3);
    head.lineTo(tip.x() - direction * 6, tip.y() + 3);
    head.closeSubpath();
    painter.fillPath(head, painter.pen().color());
}

void DrawEnd(QPainter& painter, End end) {
    const bool left = end == End::Left;
    // The boxes mirror each other: the left one covers 3 to 42, two pixels short of its pins at
    // 44, and the right one starts two pixels beyond its pins and ends 3 from the picture's edge.
    const QRectF box(left ? 3 : kRightPin + 2, 2, 39, kPinoutPictureHeight - 4);
    painter.setPen(QPen(QColor(90, 90, 90), 1));
    painter.setBrush(QColor(236, 236, 236));
    painter.drawRoundedRect(box, 3, 3);
    QFont font = painter.font();
    font.setPixelSize(9);
    font.setBold(true);
    painter.setFont(font);
    painter.setPen(QColor(30, 30, 30));
    for (int signal = 0; signal < kSignals; ++signal) {
        const int y = RowY(static_cast<Signal>(signal));
        const QRectF text(box.left() + 3, y - 6, box.width() - 8, 12);
        painter.drawText(text, (left ? Qt::AlignRight : Qt::AlignLeft) | Qt::AlignVCenter,
                         QString::fromLatin1(kSignalNames[signal]));
        const double pin = left ? box.right() : box.left();
        painter.fillRect(QRectF(pin - 1.5, y - 1.5, 3, 3), QColor(60, 60, 60));
    }
}

// A line to the other end: a stub, a slant across the middle, a stub with the arrow.
void DrawCrossWire(QPainter& painter, const Wire& wire, int slot) {
    const double direction = wire.from == End::Left ? 1 : -1;
    const double start = PinX(wire.from);
    const double end = PinX(wire.to);
    const double y1 = RowY(wire.source);
    const double y2 = RowY(wire.target);
    // Slots 0, 1 and 2 bend 18, 21 and 24 pixels from the pins, so wires drawn one after another
    // do not turn at the same x. From the left in slot 1, the slant begins at 44 + 21 = 65.
    const double bend1 = start + direction * (18 + 3 * slot);
    const double bend2 = end - direction * (18 + 3 * slot);
    QPainterPath path;
    path.moveTo(start, y1);
    path.lineTo(bend1, y1);
    path.lineTo(bend2, y2);
    // The stroke stops 2 pixels short of the pin and the arrow tip 1 short, so the line's blunt
    // end does not reach past the tip.
    path.lineTo(end - direction * 2, y2);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path);
    DrawArrowHead(painter, QPointF(end - direction * 1, y2), direction);
}

// A line back into the same end: out, along the end, and back in with the arrow.
void DrawOwnWire(QPainter& painter, const Wire& wire, int lane) {
    const double direction = wire.from == End::Left ? 1 : -1;
    const double pin = PinX(wire.from);
    // Lane 0 runs 7 pixels out, just enough for the arrow head, whose base lies at 7 too. Each
    // further lane adds 5, so lane 4 is at 27.
    const double out = pin + direction * (7 + 5 * lane);
    const double y1 = RowY(wire.source);
    const double y2 = RowY(wire.target);
    QPainterPath path;
    path.moveTo(pin, y1);
    path.lineTo(out, y1);
    path.lineTo(out, y2);
    path.lineTo(pin + direction * 2, y2);
    painter.setBrush(Qt::NoBrush);
    painter.drawPath(path);
    DrawArrowHead(painter, QPointF(pin + direction * 1, y2), -direction);
}

void DrawWires(QPainter& painter, const std::vector<Wire>& wires) {
    // Fixed wiring first, the optional red lines over it; each end's own lines get lanes of
    // their own, the shortest nearest the end.
    std::array<int, 2> lanes{0, 0};
    // The counters run on from the fixed pass into the optional one, so an end's red lines get the
    // lanes outside its black ones.
    int slot = 0;
    for (const bool optional : {false, true}) {
        // Lanes are given out in list order: the shortest line is innermost only because the
        // wiring functions below add short ones first.
        for (const Wire& wire : wires) {
            if (wire.optional != optional) {
                continue;
            }
            painter.setPen(QPen(optional ? kOptionalColour : kFixedColour, 1.4, Qt::SolidLine,
                                Qt::FlatCap, Qt::MiterJoin));
            if (wire.from == wire.to) {
                DrawOwnWire(painter, wire, lanes[static_cast<int>(wire.from)]++);
            } else {
                // Lanes keep growing, but slots wrap after three: the fourth crossing wire bends
                // at 18 pixels again.
                DrawCrossWire(painter, wire, (slot++) % 3);
            }
        }
    }
}

// Both directions of a line between the two ends.
void AddCrossed(std::vector<Wire>* wires, Signal source, Signal target, bool optional) {
    wires->push_back({End::Left, source, End::Right, target, optional});
    wires->push_back({End::Right, source, End::Left, target, optional});
}

void AddOwn(std::vector<Wire>* wires, Signal source, Signal target, bool optional, bool bothEnds) {
    wires->push_back({End::Left, source, End::Left, target, optional});
    if (bothEnds) {
        wires->push_back({End::Right, source, End::Right, target, optional});
    }
}

// One painter per wiring.
std::vector<Wire> FullWiring(bool dcd, bool ri) {
    std::vector<Wire> wires;
    AddCrossed(&wires, kTxd, kRxd, false);
    AddCrossed(&wires, kDtr, kDsr, false);
    AddCrossed(&wires, kRts, kCts, false);
    if (dcd) {
        AddCrossed(&wires, kDtr, kDcd, true);
    }
    if (ri) {
        AddCrossed(&wires, kDtr, kRi, true);
    }
    return wires;
}

std::vector<Wire> PartialRtsWiring(bool ri) {
    std::vector<Wire> wires;
    AddCrossed(&wires, kTxd, kRxd, false);
    AddCrossed(&wires, kDtr, kDsr, false);
    AddOwn(&wires, kRts, kCts, false, true);
    // RTS drives the far DCD as fixed wiring, which is why this picture has no DCD option.
    AddCrossed(&wires, kRts, kDcd, false);
    if (ri) {
        AddCrossed(&wires, kDtr, kRi, true);
    }
    return wires;
}

std::vector<Wire> PartialDtrWiring(bool ri) {
    std::vector<Wire> wires;
    AddCrossed(&wires, kTxd, kRxd, false);
    AddCrossed(&wires, kDtr, kDsr, false);
    AddCrossed(&wires, kDtr, kDcd, false);
    AddOwn(&wires, kRts, kCts, false, true);
    if (ri) {
        AddCrossed(&wires, kDtr, kRi, true);
    }
    return wires;
}

std::vector<Wire> LoopbackPairWiring(bool dcd, bool ri) {
    std::vector<Wire> wires;
    AddCrossed(&wires, kTxd, kRxd, false);
    // Only the data lines cross; each end's handshake outputs return to its own inputs.
    AddOwn(&wires, kRts, kCts, false, true);
    AddOwn(&wires, kDtr, kDsr, false, true);
    if (dcd) {
        AddOwn(&wires, kDtr, kDcd, true, true);
    }
    if (ri) {
        AddOwn(&wires, kDtr, kRi, true, true);
    }
    return wires;
}

std::vector<Wire> LoopbackPlugWiring(bool dcd, bool ri) {
    std::vector<Wire> wires;
    AddOwn(&wires, kTxd, kRxd, false, false);
    AddOwn(&wires, kRts, kCts, false, false);
    AddOwn(&wires, kDtr, kDsr, false, false);
    if (dcd) {
        AddOwn(&wires, kDtr, kDcd, true, false);
    }
    if (ri) {
        AddOwn(&wires, kDtr, kRi, true, false);
    }
    return wires;
}

// Returns false for the banner and for a value outside the enum, leaving *wires untouched; *oneEnd
// is written in either case.
bool WiringOf(PictureId id, std::vector<Wire>* wires, bool* oneEnd) {
    *oneEnd = false;
    switch (id) {
        case kPictureFull:
            *wires = FullWiring(false, false);
            return true;
        case kPictureFullDcd:
            *wires = FullWiring(true, false);
            return true;
        case kPictureFullDcdRi:
            *wires = FullWiring(true, true);
            return true;
        case kPictureFullRi:
            *wires = FullWiring(false, true);
            return true;
        case kPicturePartialRts:
            *wires = PartialRtsWiring(false);
            return true;
        case kPicturePartialRtsRi:
            *wires = PartialRtsWiring(true);
            return true;
        case kPicturePartialDtr:
            *wires = PartialDtrWiring(false);
            return true;
        case kPicturePartialDtrRi:
            *wires = PartialDtrWiring(true);
            return true;
        case kPictureLoopbackPair:
            *wires = LoopbackPairWiring(false, false);
            return true;
        case kPictureLoopbackPairDcd:
            *wires = LoopbackPairWiring(true, false);
            return true;
        case kPictureLoopbackPairDcdRi:
            *wires = LoopbackPairWiring(true, true);
            return true;
        case kPictureLoopbackPairRi:
            *wires = LoopbackPairWiring(false, true);
            return true;
        case kPictureLoopbackPlug:
        case kPictureLoopbackPlugDcd:
        case kPictureLoopbackPlugDcdRi:
        case kPictureLoopbackPlugRi:
            *oneEnd = true;
            *wires =
                LoopbackPlugWiring(id == kPictureLoopbackPlugDcd || id == kPictureLoopbackPlugDcdRi,
                                   id == kPictureLoopbackPlugRi || id == kPictureLoopbackPlugDcdRi);
            return true;
        case kPictureSideBanner:
            break;
    }
    return false;
}

void PaintWiring(QPainter& painter, const std::vector<Wire>& wires, bool oneEnd) {
    painter.fillRect(QRectF(0, 0, kPinoutPictureWidth, kPinoutPictureHeight), Qt::white);
    DrawEnd(painter, End::Left);
    if (!oneEnd) {
        DrawEnd(painter, End::Right);
    }
    DrawWires(painter, wires);
}

void PaintSideBanner(QPainter& painter) {
    const QRectF area(0, 0, kSideBannerWidth, kSideBannerHeight);
    QLinearGradient red(area.topLeft(), area.bottomRight());
    red.setColorAt(0, QColor(200, 24, 32));
    red.setColorAt(1, QColor(120, 8, 16));
    painter.fillRect(area, red);
    // The faint outline of a nine-pin connector at the top.
    painter.setPen(QPen(QColor(255, 255, 255, 70), 2));
    painter.setBrush(Qt::NoBrush);
    QPainterPath shell;
    shell.moveTo(14, 30);
    shell.lineTo(88, 30);
    shell.lineTo(80, 62);
    shell.lineTo(22, 62);
    shell.closeSubpath();
    painter.drawPath(shell);
    painter.setBrush(QColor(255, 255, 255, 70));
    painter.setPen(Qt::NoPen);
    // Five holes from 27 to 75 above four from 33 to 69: the same pitch of 12 shifted by half, so
    // both rows centre on 51, the middle of the outline.
    for (int pin = 0; pin < 5; ++pin) {
        painter.drawEllipse(QPointF(27 + pin * 12, 40), 2.5, 2.5);
    }
    for (int pin = 0; pin < 4; ++pin) {
        painter.drawEllipse(QPointF(33 + pin * 12, 52), 2.5, 2.5);
    }
}

}  // namespace

// isLoopback counts only for the loopback pinout, and dtrToDcd is ignored for both partial ones,
// whose DCD is wired already. Any other pinout value, known or not, gives a full picture.
PictureId PinoutPictureId(std::uint32_t pinout, bool isLoopback, bool dtrToDcd, bool dtrToRi) {
    switch (pinout) {
        case qmzelkPinoutPartialRts:
            return dtrToRi ? kPicturePartialRtsRi : kPicturePartialRts;
        case qmzelkPinoutPartialDtr:
            return dtrToRi ? kPicturePartialDtrRi : kPicturePartialDtr;
        case qmzelkPinoutLoopback:
            if (isLoopback) {
                return dtrToDcd ? (dtrToRi ? kPictureLoopbackPlugDcdRi : kPictureLoopbackPlugDcd)
                                : (dtrToRi ? kPictureLoopbackPlugRi : kPictureLoopbackPlug);
            }
            return dtrToDcd ? (dtrToRi ? kPictureLoopbackPairDcdRi : kPictureLoopbackPairDcd)
                            : (dtrToRi ? kPictureLoopbackPairRi : kPictureLoopbackPair);
        default:
            return dtrToDcd ? (dtrToRi ? kPictureFullDcdRi : kPictureFullDcd)
                            : (dtrToRi ? kPictureFullRi : kPictureFull);
    }
}

QPixmap LoadScaledPicture(PictureId id) {
    std::vector<Wire> wires;
    bool oneEnd = false;
    const bool banner = id == kPictureSideBanner;
    // An id without a wiring gives a null pixmap; the banner has none either, so it must skip the
    // lookup.
    if (!banner && !WiringOf(id, &wires, &oneEnd)) {
        return {};
    }
    const int width = banner ? kSideBannerWidth : kPinoutPictureWidth;
    const int height = banner ? kSideBannerHeight : kPinoutPictureHeight;
    const double scale = DisplayScaleFactor();
    // The casts drop fractions: 101 design pixels at a scale of 1.5 give 151, not 152.
    QPixmap picture(static_cast<int>(width * scale), static_cast<int>(height * scale));
    picture.fill(Qt::white);
    QPainter painter(&picture);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setRenderHint(QPainter::TextAntialiasing);
    painter.scale(scale, scale);
    if (banner) {
        PaintSideBanner(painter);
    } else {
        PaintWiring(painter, wires, oneEnd);
    }
    // The painter must let go of the pixmap before it is returned.
    painter.end();
    return picture;
}

}  // namespace zelk
