// Serif headlines: the document written for a headline, its cache and
// texture, the plain-painter fallback, and the face librsvg really draws.
// Leaves serif.png in the working folder.
#include "desk/serif.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/files.h"
#include "base/text.h"
#include "desk/chat/serif_title.h"
#include "desk/glass.h"
#include "fonts_install.h"
#include "gui/headless.h"
#include "gui/image.h"
#include "support/pixels.h"
#include "support/program_fonts.h"

using namespace brinvel;
using namespace brinvel::gui;

namespace {

constexpr Color32 BACKGROUND = Color32::grey(90);

// One driver for the whole program: the headline cache lives as long as the
// process, and its textures belong to the context that made them.
class SerifTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    for (float ppp : {1.0f, 1.25f}) {
      auto created = brinvel::testing::headless_with_program_fonts({.size = {640, 200}, .pixels_per_point = ppp});
      ASSERT_TRUE(created) << created.error();
      (ppp == 1 ? h1 : h125) = std::move(*created).release();
    }
  }
  // Paints over the grey background and returns the headline's rect.
  static Rect paint(Headless* h, std::string_view text, float x, float y, float size, float opacity = 1) {
    Rect r;
    serif_width(h, text, size);  // the serif face at this size is ready from the next frame on
    for (int i = 0; i < 2; ++i)
      h->frame([&](Ui& ui) {
        ui.painter().rect_filled(ui.screen_rect(), 0, BACKGROUND);
        r = paint_display_text(ui.painter(), text, x, y, size, opacity);
      });
    return r;
  }
  static float serif_width(Headless* h, std::string_view text, float size) {
    float w = 0;
    for (int i = 0; i < 2; ++i)
      h->frame([&](Ui& ui) { w = text_width(ui.painter(), text, FontId::named(size, "Brinvel Serif")); });
    return w;
  }
  static inline Headless* h1 = nullptr;
  static inline Headless* h125 = nullptr;
};

// The pen extent of the ink of `text` set in a face at `px` pixels, without
// kerning: from the first glyph's left bearing to the last glyph's right edge.
float ink_width_in_face(std::span<const uint8_t> bytes, std::string_view text, uint32_t px) {
  FT_Library lib = nullptr;
  FT_Face face = nullptr;
  EXPECT_EQ(FT_Init_FreeType(&lib), 0);
  EXPECT_EQ(FT_New_Memory_Face(lib, bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &face), 0);
  FT_Set_Pixel_Sizes(face, 0, px);
  float pen = 0, left = 0, right = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    FT_Load_Char(face, static_cast<unsigned char>(text[i]), FT_LOAD_NO_HINTING);
    const FT_Glyph_Metrics& m = face->glyph->metrics;
    if (i == 0) left = m.horiBearingX / 64.0f;
    right = pen + (m.horiBearingX + m.width) / 64.0f;
    pen += face->glyph->advance.x / 64.0f;
  }
  FT_Done_Face(face);
  FT_Done_FreeType(lib);
  return right - left;
}

// Columns holding face ink (light pixels) in a rendered headline.
float rendered_ink_width(const ImageRgba& img) {
  int first = img.width, last = -1;
  for (int y = 0; y < img.height; ++y)
    for (int x = 0; x < img.width; ++x)
      if (img.at(x, y).r >= 128) first = std::min(first, x), last = std::max(last, x);
  return last < first ? 0 : static_cast<float>(last - first + 1);
}

}  // namespace

TEST_F(SerifTest, DocumentForTheHeadline) {
  const DisplayDocument d = display_document("Good evening", 300, 36, 1);
  EXPECT_EQ(d.svg,
            R"svg(<svg xmlns="http://www.w3.org/2000/svg" width="318" height="58">)svg"
            R"svg(<defs><filter id="b" x="-10%" y="-30%" width="120%" height="160%">)svg"
            R"svg(<feGaussianBlur stdDeviation="1.8"/></filter></defs>)svg"
            R"svg(<text x="9" y="39.36" font-family="Libre Baskerville" font-size="36" fill="#000" fill-opacity="0.32" filter="url(#b)">Good evening</text>)svg"
            R"svg(<text x="9" y="38.28" font-family="Libre Baskerville" font-size="36" fill="#fff">Good evening</text>)svg"
            R"svg(</svg>)svg");
}

TEST_F(SerifTest, CanvasFollowsThePixelSize) {
  struct Case {
    float size, ppp, width;
    uint32_t px, pad, w, h;
    std::string_view blur;
  };
  const Case cases[] = {
      {36, 1, 300, 36, 9, 318, 58, "1.8"},
      {36, 1.25f, 300, 45, 12, 399, 72, "2.25"},
      {36, 1, 0, 36, 9, 18, 58, "1.8"},       // empty text: twice the inset
      {0.3f, 1, 1, 0, 0, 1, 0, "0"},          // under half a pixel: no canvas
      {13, 2, 10.2f, 26, 7, 35, 42, "1.3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.size * c.ppp);
    const DisplayDocument d = display_document("x", c.width, c.size, c.ppp);
    EXPECT_EQ(d.px, c.px);
    EXPECT_EQ(d.pad, c.pad);
    EXPECT_EQ(d.width, c.w);
    EXPECT_EQ(d.height, c.h);
    EXPECT_NE(d.svg.find(fmt::format("stdDeviation=\"{}\"", c.blur)), std::string::npos) << d.svg;
  }
}

TEST_F(SerifTest, MarkupIsEscapedInTheDocumentOnly) {
  const std::string text = "R&D <beta> & more";
  EXPECT_EQ(escape_markup(text), "R&amp;D &lt;beta&gt; &amp; more");
  EXPECT_EQ(escape_markup("&lt;"), "&amp;lt;");  // "&" first, so entities are not doubled the other way
  const DisplayDocument d = display_document(text, 100, 36, 1);
  EXPECT_NE(d.svg.find(">R&amp;D &lt;beta&gt; &amp; more</text>"), std::string::npos);
  EXPECT_EQ(d.svg.find("<beta>"), std::string::npos);

  paint(h1, text, 20, 60, 36);
  auto entry = cached_display_texture(text, 36);
  ASSERT_TRUE(entry && entry->texture);
  EXPECT_EQ(entry->texture->name(), "display_36_" + text);
  EXPECT_FALSE(cached_display_texture(escape_markup(text), 36));
}

TEST_F(SerifTest, OneRasterisationPerTextAndPixelSize) {
  const uint64_t before = display_text_renders();
  const Rect a = paint(h1, "Once only", 20, 60, 36);
  const Rect b = paint(h1, "Once only", 20, 60, 36);
  EXPECT_EQ(display_text_renders(), before + 1);
  EXPECT_EQ(a, b);
  // Another pixel size is another texture.
  paint(h125, "Once only", 20, 60, 36);
  EXPECT_EQ(display_text_renders(), before + 2);
  auto at45 = cached_display_texture("Once only", 45);
  ASSERT_TRUE(at45 && at45->texture);
  EXPECT_EQ(at45->height, 72u);
  EXPECT_EQ(at45->texture->size(), Vec2(static_cast<float>(at45->width), 72));
}

TEST_F(SerifTest, ANewContextRendersAgain) {
  // The textures of a gone context must not be drawn by the next one, which
  // may hand out the same GL names.
  const uint64_t before = display_text_renders();
  paint(h1, "Per context", 20, 60, 36);
  auto other = brinvel::testing::headless_with_program_fonts({.size = {640, 200}});
  ASSERT_TRUE(other) << other.error();
  paint(other->get(), "Per context", 20, 60, 36);
  EXPECT_EQ(display_text_renders(), before + 2);
}

TEST_F(SerifTest, RectIsTheTextWithoutTheInsets) {
  struct Case {
    Headless* h;
    std::string_view text;
    float x, y;
  };
  const Case cases[] = {{h1, "Hello there", 30, 80}, {h125, "Hello there", 30.3f, 80.1f}, {h1, "", 50, 90}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const Rect r = paint(c.h, c.text, c.x, c.y, 36);
    const float ppp = c.h->ctx().pixels_per_point();
    const uint32_t px = display_pixel_size(36, ppp);
    auto entry = cached_display_texture(c.text, px);
    ASSERT_TRUE(entry && entry->texture);
    const float pad = std::ceil(0.25f * px) / ppp;
    // The face starts at x, snapped to a whole physical pixel.
    EXPECT_NEAR(r.left(), c.x, 0.5f / ppp + 1e-4f);
    EXPECT_FLOAT_EQ(std::round((r.left() - pad) * ppp), (r.left() - pad) * ppp);
    EXPECT_FLOAT_EQ(std::round(r.top() * ppp), r.top() * ppp);
    EXPECT_NEAR(r.width(), entry->width / ppp - 2 * pad, 1e-3f);
    EXPECT_FLOAT_EQ(r.height(), entry->height / ppp);
    EXPECT_NEAR(r.center().y, c.y, 0.5f / ppp + 1e-4f);
    if (c.text.empty()) {
      EXPECT_EQ(entry->width, 2 * static_cast<uint32_t>(std::ceil(0.25f * px)));
      EXPECT_EQ(r.width(), 0);
    }
  }
}

TEST_F(SerifTest, UnderHalfAPixelThePlainPainterDraws) {
  const uint64_t before = display_text_renders();
  const Rect r = paint(h1, "tiny", 20, 60, 0.4f);
  EXPECT_EQ(display_text_renders(), before);  // no canvas to render
  auto entry = cached_display_texture("tiny", 0);
  ASSERT_TRUE(entry);
  EXPECT_EQ(entry->texture, nullptr);
  // The plain painter's rect: left-centre at (x, y).
  EXPECT_FLOAT_EQ(r.left(), 20);
  EXPECT_NEAR(r.center().y, 60, 0.01f);
}

TEST_F(SerifTest, FaceIsTheEmbeddedSerifWithItsShadow) {
  // The face the document names resolves to the embedded face, whatever the
  // machine has: its ink spans the embedded face's advances, not DejaVu's.
  const std::string word = "Hamburgefonstiv";
  const uint32_t px = 48;
  // A canvas wide enough for either face, whatever the toolkit measures.
  const DisplayDocument d = display_document(word, 2 * serif_width(h1, word, 48), 48, 1);
  auto img = render_display_svg(d.svg, d.width, d.height);
  ASSERT_TRUE(img) << img.error();
  const float ink = rendered_ink_width(*img);
  const float embedded = ink_width_in_face(serif_face_bytes(), word, px);
  EXPECT_NEAR(ink, embedded, 2.0f);
  auto dejavu = read_file_bytes(find_system_font("DejaVu Serif").value_or(""));
  ASSERT_TRUE(dejavu) << "fonts-dejavu-core is installed by scripts/install-deps";
  const std::span<const uint8_t> dejavu_bytes(reinterpret_cast<const uint8_t*>(dejavu->data()), dejavu->size());
  EXPECT_GT(std::abs(ink - ink_width_in_face(dejavu_bytes, word, px)), 2.0f);
  // The rest of the program keeps the machine's fontconfig: the embedded face
  // is not among its fonts.
  EXPECT_EQ(find_system_font("Libre Baskerville").value_or("").find("/proc/"), std::string::npos);

  // The headline on the screen holds the whole word, whatever the toolkit
  // measures for the serif family.
  const Rect whole = paint(h1, word, 20, 60, 48);
  EXPECT_GE(whole.width() + 1, embedded);

  // On the screen: a near-white stem, and shadow below the baseline darker
  // than the background.
  Rect r;
  serif_width(h1, "Hill", 72);
  for (int i = 0; i < 2; ++i)
    h1->frame([&](Ui& ui) {
      ui.painter().rect_filled(ui.screen_rect(), 0, BACKGROUND);
      r = paint_display_text(ui.painter(), "Hill", 40, 100, 72, 1);
      paint_display_text(ui.painter(), "Good evening, Ada", 260, 60, 36, 1);
      paint_display_text(ui.painter(), "R&D <beta>", 260, 140, 36, 1);
    });
  ASSERT_TRUE(write_png("serif.png", h1->screenshot()));
  const float baseline = r.top() + 0.66f * r.height();
  int brightest = 0;
  for (float x = r.left(); x < r.left() + 20; x += 1) brightest = std::max<int>(brightest, h1->pixel({x, baseline - 20}).r);
  EXPECT_GE(brightest, 235);
  int darkest = 255;
  for (float x = r.left(); x < r.right(); x += 1)
    for (float dy = 1; dy <= 4; dy += 1) darkest = std::min<int>(darkest, h1->pixel({x, baseline + dy}).r);
  EXPECT_LT(darkest, BACKGROUND.r - 8);
}

TEST_F(SerifTest, TitleGroupIsCentredOnTheDrawnHeadline) {
  // The mark and the headline's light ink sit evenly about the centre x, at
  // both pixel densities, for the two headlines the home screens show.
  for (Headless* h : {h1, h125}) {
    for (std::string_view text : {"What shall we work on?", "What should we build?"}) {
      SCOPED_TRACE(fmt::format("{} at {}", text, h->ctx().pixels_per_point()));
      for (int i = 0; i < 3; ++i)
        h->frame([&](Ui& ui) {
          ui.painter().rect_filled(ui.screen_rect(), 0, BACKGROUND);
          serif_title(ui.painter(), {320, 100}, text, 1);
        });
      float first = 1e9f, last = -1;
      for (float y = 60; y < 140; y += 1)
        for (float x = 0.5f; x < 640; x += 1)
          if (h->pixel({x, y}).r >= 180) first = std::min(first, x), last = std::max(last, x);
      ASSERT_LT(first, last);
      EXPECT_NEAR((first + last) / 2, 320, 3.0f) << first << " .. " << last;
    }
  }
  (void)write_png("serif-title.png", h1->screenshot());
}
