// Form1, the bootstrapper's one window, as data every UI backend draws from: client area
// 313 x 91 at 96 dpi, a fixed dialog frame with only the system menu, white, centred, the
// "MS Sans Serif" font of height -11, and its controls Label1, Image1, mygauge and Button2 with
// the timer Timer1. The picture (63 x 57, 24 bits) and the icon (32 x 32, 16 colours) are made
// from the small drawings in window_layout.cpp.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/ui.h"

namespace bootleaf {

// Control ids of Form1.
enum TForm1Control : int { Label1 = 1, Image1 = 2, mygauge = 3, Button2 = 4 };

inline constexpr int kTimer1Interval = 2000;  // ms from the window's creation to the flow

TWindowDescription Form1Description();

// The picture as a BMP file image: 63 x 57, 24 bits per pixel, uncompressed, 96 dpi.
std::vector<uint8_t> Form1Picture();
// The program's icon as an ICO file image: one 32 x 32 image with 16 colours.
std::vector<uint8_t> ApplicationIcon();

}  // namespace bootleaf
