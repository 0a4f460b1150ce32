// Form1 as the backends draw it: places and settings, and the picture and icon file images.
#include "bootstrap/window_layout.h"

#include <gtest/gtest.h>

namespace bootleaf {
namespace {

// Reads four bytes lowest first. Each byte is widened to 32 bits before its shift, so a top byte
// of 0x80 or more does not land in the sign bit of an int. Nothing checks the range: the caller
// needs at + 3 < b.size().
uint32_t U32(const std::vector<uint8_t>& b, std::size_t at) {
  return uint32_t{b[at]} | uint32_t{b[at + 1]} << 8 | uint32_t{b[at + 2]} << 16 |
         uint32_t{b[at + 3]} << 24;
}
uint16_t U16(const std::vector<uint8_t>& b, std::size_t at) {
  return static_cast<uint16_t>(b[at] | b[at + 1] << 8);
}

TEST(WindowLayout, Form1AsStored) {
  const TWindowDescription d = Form1Description();
  EXPECT_EQ(d.caption, "Bootleaf");
  EXPECT_EQ(d.client_width, 313);
  EXPECT_EQ(d.client_height, 91);
  EXPECT_TRUE(d.fixed_dialog_frame && d.system_menu && d.centered);
  EXPECT_FALSE(d.minimize_box || d.maximize_box);
  EXPECT_EQ(d.background, kColorWhite);
  EXPECT_EQ(d.font.name, "MS Sans Serif");
  EXPECT_EQ(d.font.height, -11);
  EXPECT_EQ(d.timer_interval_ms, 2000);
  EXPECT_TRUE(d.timer_enabled);
  struct Place {
    const char* name;
    int id, left, top, width, height;
  };
  const Place places[] = {{"Label1", Label1, 63, 7, 245, 38},
                          {"Image1", Image1, 0, 3, 63, 57},
                          {"mygauge", mygauge, 64, 48, 236, 10},
                          {"Button2", Button2, 123, 63, 85, 23}};
  // An assertion, not an expectation, because the loop below indexes four controls.
  ASSERT_EQ(d.controls.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    const TControlDescription& c = d.controls[i];
    const Place& p = places[i];
    EXPECT_EQ(c.name, p.name);
    EXPECT_EQ(c.id, p.id);
    EXPECT_EQ(c.left, p.left) << p.name;
    EXPECT_EQ(c.top, p.top) << p.name;
    EXPECT_EQ(c.width, p.width) << p.name;
    EXPECT_EQ(c.height, p.height) << p.name;
  }
  EXPECT_TRUE(d.controls[0].transparent && d.controls[0].word_wrap);
  EXPECT_EQ(d.controls[0].text, "");
  EXPECT_EQ(d.controls[2].fore_color, kColorActiveCaption);
  EXPECT_FALSE(d.controls[2].show_text);
  EXPECT_EQ(d.controls[3].text, "Abbr");
  EXPECT_EQ(d.controls[3].tab_order, 0);
}

TEST(WindowLayout, PictureIs63By57With24BitsAt96Dpi) {
  const std::vector<uint8_t> bmp = Form1Picture();
  // Stops here on a short image, since the header reads below go up to byte 41.
  ASSERT_GE(bmp.size(), 54u);
  EXPECT_EQ(bmp[0], 'B');
  EXPECT_EQ(bmp[1], 'M');
  EXPECT_EQ(U32(bmp, 2), bmp.size());
  // The pixels start after a 14-byte file header and a 40-byte info header.
  EXPECT_EQ(U32(bmp, 10), 54u);
  EXPECT_EQ(U32(bmp, 14), 40u);
  EXPECT_EQ(U32(bmp, 18), 63u);
  EXPECT_EQ(U32(bmp, 22), 57u);
  EXPECT_EQ(U16(bmp, 28), 24);
  EXPECT_EQ(U32(bmp, 30), 0u);              // uncompressed
  EXPECT_EQ(U32(bmp, 38), 3780u);           // 96 pixels per inch in pixels per metre
  EXPECT_EQ(bmp.size(), 54u + 57u * 192u);  // rows of 189 bytes padded to 192
  // Something is drawn on the white.
  int coloured = 0;
  // Steps by pixel and looks at the green byte, so a pixel with full green counts as white. A row
  // of 192 bytes is 64 triples, the last one padding; the 57 padding triples alone cannot reach
  // the 500 asked for.
  for (std::size_t i = 54; i + 2 < bmp.size(); i += 3) coloured += bmp[i + 1] != 255;
  EXPECT_GT(coloured, 500);
}

TEST(WindowLayout, IconIs32By32With16Colours) {
  const std::vector<uint8_t> ico = ApplicationIcon();
  // A 6-byte directory, one 16-byte entry and a 40-byte bitmap header.
  ASSERT_GE(ico.size(), 22u + 40u);
  EXPECT_EQ(U16(ico, 0), 0);
  EXPECT_EQ(U16(ico, 2), 1);  // icon
  EXPECT_EQ(U16(ico, 4), 1);  // one image
  EXPECT_EQ(ico[6], 32);
  EXPECT_EQ(ico[7], 32);
  EXPECT_EQ(ico[8], 16);
  EXPECT_EQ(U16(ico, 12), 4);  // bits per pixel
  EXPECT_EQ(U32(ico, 14), ico.size() - 22);
  EXPECT_EQ(U32(ico, 18), 22u);
  EXPECT_EQ(U32(ico, 22 + 4), 32u);
  EXPECT_EQ(U32(ico, 22 + 8), 64u);  // the colour image and the mask
  // Sixteen palette entries of 4 bytes, 32 rows at 4 bits per pixel (16 bytes) and 32 mask rows at
  // 1 bit (4 bytes): 22 + 40 + 64 + 512 + 128 = 766.
  EXPECT_EQ(ico.size(), 22u + 40u + 16u * 4u + 32u * 16u + 32u * 4u);
}

}  // namespace
}  // namespace bootleaf
