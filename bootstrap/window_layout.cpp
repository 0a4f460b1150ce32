/*
 * Builds the window description and its two images as bytes in memory, with no resource files. One
 * geometric function, LeafAt, decides which part of the drawing a point falls on; the picture
 * samples it once per pixel and the icon samples it at scaled coordinates, so a change to the
 * shape shows in both. The headers are written field by field in file order, so the order of the
 * Put calls is the file format. Form1Description then attaches both images to the controls and
 * timer settings.
 */
#include "bootstrap/window_layout.h"

namespace bootleaf {
namespace {

// Low byte first, as BMP and ICO files need on any host. Bits above the 16th are dropped, so Put32
// can pass halves: 0x12345678 comes out as 78 56 34 12.
void Put16(std::vector<uint8_t>& out, uint32_t v) {
  out.push_back(static_cast<uint8_t>(v));
  out.push_back(static_cast<uint8_t>(v >> 8));
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  Put16(out, v & 0xFFFF);
  Put16(out, v >> 16);
}

// BITMAPINFOHEADER with no compression.
void PutInfoHeader(std::vector<uint8_t>& out, int width, int height, int bits, uint32_t image_size,
                   uint32_t pixels_per_metre) {
  // The header's own size, which readers use to find what follows it. A positive height means the
  // rows run from the bottom up, so the callers' row loops must count downwards. The two closing
  // zeros leave the palette at its full size for the bit depth.
  Put32(out, 40);
  Put32(out, static_cast<uint32_t>(width));
  Put32(out, static_cast<uint32_t>(height));
  Put16(out, 1);
  Put16(out, static_cast<uint32_t>(bits));
  Put32(out, 0);  // BI_RGB
  Put32(out, image_size);
  Put32(out, pixels_per_metre);
  Put32(out, pixels_per_metre);
  Put32(out, 0);
  Put32(out, 0);
}

enum class TLeafPart { Background, Body, Vein, Stem };

// The drawing: a leaf from the bottom left to the top right of a 63 x 57 area, the overlap of
// two circles, with a midrib and a short stem. x and y in picture pixels, y downwards.
TLeafPart LeafAt(double x, double y) {
  const double ax = 8, ay = 50, bx = 56, by = 6;  // the two tips
  const double dx = bx - ax, dy = by - ay;
  const double length2 = dx * dx + dy * dy;
  // Circles of radius r through both tips; centres 34.3 pixels either side of the axis leave
  // the leaf 26 pixels wide.
  const double c1x = 55.2, c1y = 53.3, c2x = 8.8, c2y = 2.7, r2 = 47.3 * 47.3;
  // Position relative to the axis between the tips. The centre (32, 28) gives along = 2120 / 4240
  // = 0.5 and cross = 0. Dividing the squared cross product by the squared length gives the
  // squared distance from the axis, so no square root is needed.
  const double px = x - ax, py = y - ay;
  const double along = (px * dx + py * dy) / length2;  // 0 at the lower tip, 1 at the upper
  const double cross = px * dy - py * dx;
  const double off_axis2 = cross * cross / length2;
  // Tested before the circles, because the stem lies beyond the lower tip, where the circle test
  // would call it background. 1.44 is 1.2 squared, so the stem is 2.4 pixels wide.
  if (along < 0 && along > -0.12 && off_axis2 < 1.44) return TLeafPart::Stem;
  const double d1 = (x - c1x) * (x - c1x) + (y - c1y) * (y - c1y);
  const double d2 = (x - c2x) * (x - c2x) + (y - c2y) * (y - c2y);
  if (d1 >= r2 || d2 >= r2) return TLeafPart::Background;
  // Comes after the circle test so the midrib stays inside the leaf; it is 1.6 pixels wide and
  // stops short of the upper tip.
  if (off_axis2 < 0.64 && along < 0.92) return TLeafPart::Vein;
  return TLeafPart::Body;
}

}  // namespace

std::vector<uint8_t> Form1Picture() {
  constexpr int kWidth = 63, kHeight = 57;
  // 63 pixels take 189 bytes, rounded up to 192, so each row ends with 3 padding bytes and the
  // pixels take 192 * 57 = 10944 bytes.
  constexpr int kRowBytes = (kWidth * 3 + 3) / 4 * 4;  // rows are padded to 4 bytes
  constexpr uint32_t kImageSize = kRowBytes * kHeight;
  std::vector<uint8_t> out;
  out.reserve(54 + kImageSize);
  out.push_back('B');
  out.push_back('M');
  Put32(out, 54 + kImageSize);
  Put32(out, 0);
  // Offset of the pixels: 14 bytes of file header and 40 of info header, with no palette at 24
  // bits.
  Put32(out, 54);
  PutInfoHeader(out, kWidth, kHeight, 24, kImageSize, 3780);  // 96 dpi
  for (int row = kHeight - 1; row >= 0; --row) {              // bottom-up
    for (int x = 0; x < kWidth; ++x) {
      uint8_t r = 255, g = 255, b = 255;
      switch (LeafAt(x, row)) {
        case TLeafPart::Background:
          break;
        case TLeafPart::Body: {
          // Lighter towards the upper tip, as if lit from there.
          const int shade = (x + (kHeight - row)) / 3;
          // shade runs from 0 to 39 over the picture, so green peaks at 159 and the casts lose
          // nothing.
          r = static_cast<uint8_t>(30 + shade / 2);
          g = static_cast<uint8_t>(120 + shade);
          b = static_cast<uint8_t>(40 + shade / 3);
          break;
        }
        case TLeafPart::Vein:
          r = 20, g = 80, b = 25;
          break;
        case TLeafPart::Stem:
          r = 110, g = 80, b = 40;
          break;
      }
      // BMP stores a pixel as blue, green, red.
      out.push_back(b);
      out.push_back(g);
      out.push_back(r);
    }
    for (int pad = kWidth * 3; pad < kRowBytes; ++pad) out.push_back(0);
  }
  return out;
}

std::vector<uint8_t> ApplicationIcon() {
  constexpr int kSize = 32;
  constexpr uint32_t kXorSize = kSize * kSize / 2, kAndSize = kSize * kSize / 8;
  // 40 + 64 + 512 + 128 = 744 bytes. Rows of 16 bytes of colour and 4 bytes of mask are already
  // multiples of 4, so neither needs padding.
  constexpr uint32_t kImageBytes = 40 + 16 * 4 + kXorSize + kAndSize;
  // The 16 colours of the standard VGA palette.
  static constexpr uint8_t kPalette[16][3] = {
      {0, 0, 0},     {128, 0, 0},     {0, 128, 0},     {128, 128, 0},  {0, 0, 128}, {128, 0, 128},
      {0, 128, 128}, {192, 192, 192}, {128, 128, 128}, {255, 0, 0},    {0, 255, 0}, {255, 255, 0},
      {0, 0, 255},   {255, 0, 255},   {0, 255, 255},   {255, 255, 255}};
  std::vector<uint8_t> out;
  Put16(out, 0);  // ICONDIR
  Put16(out, 1);
  Put16(out, 1);
  out.push_back(kSize);  // ICONDIRENTRY
  out.push_back(kSize);
  out.push_back(16);
  out.push_back(0);
  Put16(out, 1);
  Put16(out, 4);
  Put32(out, kImageBytes);
  // The image starts after the 6-byte directory and its single 16-byte entry.
  Put32(out, 22);
  PutInfoHeader(out, kSize, 2 * kSize, 4, kXorSize + kAndSize, 0);  // height counts both masks
  for (const auto& c : kPalette) {
    out.push_back(c[2]);
    out.push_back(c[1]);
    out.push_back(c[0]);
    out.push_back(0);
  }
  // Gathered apart from the colours because the format wants the whole mask after the last colour
  // row.
  std::vector<uint8_t> and_mask;
  for (int row = kSize - 1; row >= 0; --row) {
    uint32_t mask_bits = 0;
    for (int x = 0; x < kSize; x += 2) {
      uint8_t pair = 0;
      for (int half = 0; half < 2; ++half) {
        // The picture's drawing, scaled to the icon.
        const TLeafPart part = LeafAt((x + half) * 63.0 / kSize, row * 57.0 / kSize);
        int colour = 0;  // palette index; background pixels are left to the mask
        switch (part) {
          case TLeafPart::Background:
            // A set mask bit makes the pixel transparent, and colour 0 beside it leaves the screen
            // unchanged. The leftmost pixel is the top bit, which matches writing mask_bits high
            // byte first below.
            mask_bits |= 0x80000000u >> (x + half);
            break;
          case TLeafPart::Body:
            // Reduces to x + half > row: bright green above the diagonal, dark green on and below
            // it. Column 20 in row 10 gives 42 > 32, so index 10.
            colour = (x + half) + (kSize - row) > kSize ? 10 : 2;
            break;
          case TLeafPart::Vein:
            // Black like the background's index, but its mask bit stays clear, so it is drawn.
            colour = 0;
            break;
          case TLeafPart::Stem:
            colour = 3;
            break;
        }
        // Two pixels share a byte, the left one in the high four bits.
        pair = static_cast<uint8_t>(pair | colour << (half == 0 ? 4 : 0));
      }
      out.push_back(pair);
    }
    for (int i = 3; i >= 0; --i) and_mask.push_back(static_cast<uint8_t>(mask_bits >> (8 * i)));
  }
  out.insert(out.end(), and_mask.begin(), and_mask.end());
  return out;
}

TWindowDescription Form1Description() {
  TWindowDescription d;
  d.name = "Form1";
  d.caption = "Bootleaf";
  d.client_width = 313;
  d.client_height = 91;
  d.pixels_per_inch = 96;
  d.text_height = 13;
  d.fixed_dialog_frame = true;
  d.system_menu = true;
  d.minimize_box = false;
  d.maximize_box = false;
  d.centered = true;
  d.background = kColorWhite;
  d.font = {"MS Sans Serif", -11, kColorBlack, false, false};

  TControlDescription label;
  label.id = Label1;
  label.kind = TControlKind::Label;
  label.name = "Label1";
  label.left = 63, label.top = 7, label.width = 245, label.height = 38;
  label.transparent = true;
  label.word_wrap = true;
  label.auto_size = false;

  TControlDescription image;
  image.id = Image1;
  image.kind = TControlKind::Picture;
  image.name = "Image1";
  // The size equals that of Form1Picture, and the label starts where the image ends, at 63.
  image.left = 0, image.top = 3, image.width = 63, image.height = 57;
  image.auto_size = true;

  TControlDescription gauge;
  gauge.id = mygauge;
  gauge.kind = TControlKind::Gauge;
  gauge.name = "mygauge";
  gauge.left = 64, gauge.top = 48, gauge.width = 236, gauge.height = 10;
  gauge.min = 0, gauge.max = 100, gauge.position = 0;
  gauge.show_text = false;
  gauge.fore_color = kColorActiveCaption;

  TControlDescription button;
  button.id = Button2;
  button.kind = TControlKind::Button;
  button.name = "Button2";
  button.left = 123, button.top = 63, button.width = 85, button.height = 23;
  button.text = "Abbr";
  button.tab_order = 0;

  // The controls are copied here, so settings made on the local variables after this line would
  // not reach the window.
  d.controls = {label, image, gauge, button};
  d.picture = Form1Picture();
  d.icon = ApplicationIcon();
  d.timer_name = "Timer1";
  d.timer_interval_ms = kTimer1Interval;
  d.timer_enabled = true;
  return d;
}

}  // namespace bootleaf
