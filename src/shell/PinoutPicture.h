// The wiring pictures of the pinout page and the side banner of the add dialogs, drawn in code.
// A wiring picture shows the eight signals of each end (one end for a loopback plug) top to
// bottom, black arrowed lines for the wiring the pinout fixes and red ones for the optional DTR
// wiring. Pictures are designed at 182 by 127 pixels and drawn at the display scale factor.
#pragma once

#include <QPixmap>
#include <cstdint>

namespace zelk {

// The pictures by resource number.
enum PictureId : std::uint32_t {
    kPictureSideBanner = 131,
    kPicturePartialRts = 173,  // Partial 2
    kPictureFull = 174,
    kPictureFullDcd = 175,
    kPictureFullDcdRi = 176,
    kPictureFullRi = 177,
    kPictureLoopbackPair = 178,
    kPictureLoopbackPairDcd = 179,
    kPictureLoopbackPairDcdRi = 180,
    kPictureLoopbackPairRi = 181,
    kPicturePartialDtr = 182,  // Partial 1
    kPicturePartialRtsRi = 183,
    kPicturePartialDtrRi = 184,
    kPictureLoopbackPlugRi = 190,
    kPictureLoopbackPlug = 191,
    kPictureLoopbackPlugDcd = 192,
    kPictureLoopbackPlugDcdRi = 193,
};

inline constexpr int kPinoutPictureWidth = 182;
inline constexpr int kPinoutPictureHeight = 127;
inline constexpr int kSideBannerWidth = 102;
inline constexpr int kSideBannerHeight = 350;

// The picture of a pinout (the Pinout value of a pair) with its DTR options; a loopback plug's
// sheet shows the one-end pictures.
PictureId PinoutPictureId(std::uint32_t pinout, bool isLoopback, bool dtrToDcd, bool dtrToRi);

// The picture drawn at its design size times the display scale factor; a null pixmap for an id
// that is not a picture.
QPixmap LoadScaledPicture(PictureId id);

}  // namespace zelk
