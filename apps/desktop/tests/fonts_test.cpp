// The program's font families: their fallback orders after install_fonts,
// the embedded faces behind them, the system faces from a Windows fonts
// folder or from fontconfig, and the theme.
#include <fontconfig/fontconfig.h>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

#include "fonts_install.h"
#include "gui/headless.h"
#include "login.h"
#include "support/temp_home.h"

using namespace brinvel;
using namespace brinvel::gui;
using brinvel::testing::TempDir;
namespace fs = std::filesystem;

namespace {

using Names = std::vector<std::string>;

// Sets or clears WINDIR for one test and puts it back afterwards.
class WindirScope {
 public:
  explicit WindirScope(std::optional<std::string> value) {
    if (const char* v = std::getenv("WINDIR")) saved_ = v;
    if (value) ::setenv("WINDIR", value->c_str(), 1);
    else ::unsetenv("WINDIR");
  }
  ~WindirScope() {
    if (saved_) ::setenv("WINDIR", saved_->c_str(), 1);
    else ::unsetenv("WINDIR");
  }

 private:
  std::optional<std::string> saved_;
};

std::vector<uint8_t> bytes_of(const FontData& f) { return f.bytes ? *f.bytes : std::vector<uint8_t>{}; }
std::vector<uint8_t> bytes_of(std::span<const uint8_t> s) { return {s.begin(), s.end()}; }

// Family and style names as the face itself tells them.
std::pair<std::string, std::string> face_names(std::span<const uint8_t> bytes) {
  FT_Library lib = nullptr;
  FT_Face face = nullptr;
  std::pair<std::string, std::string> out;
  if (FT_Init_FreeType(&lib) != 0) return out;
  if (FT_New_Memory_Face(lib, bytes.data(), static_cast<FT_Long>(bytes.size()), 0, &face) == 0) {
    out = {face->family_name ? face->family_name : "", face->style_name ? face->style_name : ""};
    FT_Done_Face(face);
  }
  FT_Done_FreeType(lib);
  return out;
}

}  // namespace

TEST(FontsTest, EmbeddedFacesAreTheProgramsOwn) {
  struct Case {
    std::span<const uint8_t> bytes;
    std::string family, style;
  };
  const Case cases[] = {
      {ui_face_bytes(), "Manrope", "Medium"},
      {medium_face_bytes(), "Manrope", "SemiBold"},
      {serif_face_bytes(), "Libre Baskerville", "Regular"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family + " " + c.style);
    ASSERT_FALSE(c.bytes.empty());
    const auto [family, style] = face_names(c.bytes);
    EXPECT_EQ(family, c.family);
    EXPECT_EQ(style, c.style);
  }
}

TEST(FontsTest, FamiliesAndFallbackOrders) {
  const WindirScope no_windir(std::nullopt);
  const FontDefinitions defaults = default_font_definitions().value();
  const FontDefinitions defs = program_font_definitions();
  auto with_head = [](std::string head, Names rest) {
    rest.insert(rest.begin(), std::move(head));
    return rest;
  };
  struct Case {
    std::string family;
    Names fonts;
  };
  // Without WINDIR the system faces come from fontconfig; the deps script
  // installs DejaVu, so every pattern finds one.
  const Case cases[] = {
      {"proportional", with_head("Brinvel UI", defaults.families.at("proportional"))},
      {"monospace", with_head("Consolas Bold", defaults.families.at("monospace"))},
      {"Brinvel Medium", {"Brinvel Medium"}},
      {"Brinvel Code", {"Brinvel Code", "Brinvel UI"}},
      {"Brinvel Interface", {"Brinvel Interface", "Brinvel UI"}},
      {"Brinvel Interface Strong", {"Brinvel Interface Strong", "Brinvel UI"}},
      {"Brinvel Serif", {"Brinvel Serif", "Brinvel UI"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family);
    ASSERT_TRUE(defs.families.contains(c.family));
    EXPECT_EQ(defs.families.at(c.family), c.fonts);
    for (const std::string& font : c.fonts) EXPECT_TRUE(defs.fonts.contains(font)) << font;
  }
  struct Face {
    std::string font;
    std::vector<uint8_t> bytes;
  };
  const Face faces[] = {
      {"Brinvel UI", bytes_of(ui_face_bytes())},
      {"Brinvel Medium", bytes_of(medium_face_bytes())},
      {"Brinvel Serif", bytes_of(serif_face_bytes())},
      {"Consolas Bold", bytes_of(load_system_face(SYSTEM_MONO_BOLD).value())},
      {"Brinvel Code", bytes_of(load_system_face(SYSTEM_MONO).value())},
      {"Brinvel Interface", bytes_of(load_system_face(SYSTEM_SANS).value())},
      {"Brinvel Interface Strong", bytes_of(load_system_face(SYSTEM_SANS_SEMIBOLD).value())},
  };
  for (const Face& f : faces) EXPECT_EQ(bytes_of(defs.fonts.at(f.font)), f.bytes) << f.font;
  // The bold monospace face is not the regular one.
  EXPECT_NE(bytes_of(defs.fonts.at("Consolas Bold")), bytes_of(defs.fonts.at("Brinvel Code")));
}

namespace {

// Runs fontconfig on a configuration of the test's own for one scope, then
// goes back to the machine's.
class FontconfigScope {
 public:
  explicit FontconfigScope(const std::string& fonts_conf) {
    const fs::path file = dir_.write("fonts.conf", fonts_conf);
    if (const char* v = std::getenv("FONTCONFIG_FILE")) saved_ = v;
    ::setenv("FONTCONFIG_FILE", file.c_str(), 1);
    FcInitReinitialize();
  }
  ~FontconfigScope() {
    if (saved_) ::setenv("FONTCONFIG_FILE", saved_->c_str(), 1);
    else ::unsetenv("FONTCONFIG_FILE");
    FcInitReinitialize();
  }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::optional<std::string> saved_;
};

std::string fonts_conf(const std::string& font_dir, const std::string& aliases) {
  return "<?xml version=\"1.0\"?>\n<!DOCTYPE fontconfig SYSTEM \"fonts.dtd\">\n<fontconfig>\n<dir>" + font_dir +
         "</dir>\n<cachedir>/var/cache/fontconfig</cachedir>\n" + aliases + "</fontconfig>\n";
}

std::string file_name(const Result<std::string>& path) {
  return path ? fs::path(*path).filename().string() : "(" + path.error() + ")";
}

}  // namespace

// The program asks for its faces by family name: a machine whose fontconfig
// prefers other faces for the generic families still gets the named ones,
// and only a machine without the named family falls back to the generic.
TEST(FontsTest, SystemFacesAreChosenByFamilyName) {
  const WindirScope no_windir(std::nullopt);
  {
    // Generic families that point elsewhere, as on a machine with other fonts.
    const FontconfigScope scope(fonts_conf(
        "/usr/share/fonts", R"(<alias binding="strong"><family>monospace</family><prefer><family>Noto Serif</family></prefer></alias>
<alias binding="strong"><family>sans-serif</family><prefer><family>DejaVu Serif</family></prefer></alias>
<alias binding="strong"><family>serif</family><prefer><family>DejaVu Sans</family></prefer></alias>
)"));
    ASSERT_EQ(file_name(find_system_font("monospace")), "NotoSerif-Regular.ttf") << "the test's configuration is not in force";
    struct Case {
      SystemFaceRequest face;
      std::string file;
    };
    const Case cases[] = {
        {SYSTEM_MONO, "DejaVuSansMono.ttf"},        {SYSTEM_MONO_BOLD, "DejaVuSansMono-Bold.ttf"},
        {SYSTEM_SANS, "NotoSans-Regular.ttf"},      {SYSTEM_SANS_SEMIBOLD, "NotoSans-Bold.ttf"},
        {SYSTEM_SANS_MEDIUM, "NotoSans-Regular.ttf"}, {SYSTEM_SERIF, "NotoSerif-Regular.ttf"},
    };
    for (const Case& c : cases) EXPECT_EQ(file_name(find_system_face(c.face)), c.file) << c.face.family << ":" << c.face.style;
    // What the program installs is those faces' bytes.
    const FontDefinitions defs = program_font_definitions();
    EXPECT_EQ(bytes_of(defs.fonts.at("Brinvel Code")), bytes_of(load_font_file(*find_system_face(SYSTEM_MONO)).value()));
    EXPECT_EQ(bytes_of(defs.fonts.at("Consolas Bold")),
              bytes_of(load_font_file(*find_system_face(SYSTEM_MONO_BOLD)).value()));
    EXPECT_EQ(bytes_of(defs.fonts.at("Brinvel Interface")), bytes_of(load_font_file(*find_system_face(SYSTEM_SANS)).value()));
  }
  {
    // A machine with only one face: every request falls back to it.
    const TempDir fonts;
    fs::copy_file("/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf", fonts.path() / "DejaVuSerif.ttf");
    const FontconfigScope scope(fonts_conf(fonts.path().string(), ""));
    for (const SystemFaceRequest& face : {SYSTEM_MONO, SYSTEM_SANS, SYSTEM_SERIF})
      EXPECT_EQ(file_name(find_system_face(face)), "DejaVuSerif.ttf") << face.family;
  }
}

TEST(FontsTest, WindowsFontsFolderHeadsOnlyTheFamiliesItHas) {
  const TempDir windir;
  const std::vector<uint8_t> mono = bytes_of(load_system_face(SYSTEM_MONO).value());
  windir.write("Fonts/consola.ttf", std::string(mono.begin(), mono.end()));
  // A folder where a font file is expected reads as missing, for root too.
  std::filesystem::create_directories(windir.path() / "Fonts" / "segoeui.ttf");
  const WindirScope scope(windir.path().string());
  const FontDefinitions defaults = default_font_definitions().value();
  const FontDefinitions defs = program_font_definitions();
  struct Case {
    std::string family;
    Names fonts;
  };
  const Case cases[] = {
      {"monospace", defaults.families.at("monospace")},  // no consolab.ttf
      {"Brinvel Code", {"Brinvel Code", "Brinvel UI"}},
      {"Brinvel Interface", {"Brinvel UI"}},
      {"Brinvel Interface Strong", {"Brinvel UI"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.family);
    EXPECT_EQ(defs.families.at(c.family), c.fonts);
  }
  EXPECT_EQ(bytes_of(defs.fonts.at("Brinvel Code")), mono);
  EXPECT_FALSE(defs.fonts.contains("Consolas Bold"));
}

TEST(FontsTest, InstallSetsFontsThemeAndIdleSignIns) {
  const WindirScope no_windir(std::nullopt);
  auto h = Headless::create({.size = {300, 100}, .pixels_per_point = 1, .system_fonts = false}).value();
  LoginState s = install_fonts(h->ctx());
  EXPECT_EQ(h->ctx().theme().selection_background, Color32::grey(72));
  EXPECT_EQ(h->ctx().theme().widget_text, Color32::grey(242));
  EXPECT_EQ(s.chosen_model, std::nullopt);
  EXPECT_EQ(s.key_entry, std::nullopt);
  EXPECT_EQ(s.link->get(), LinkSignIn{});
  EXPECT_EQ(s.chatgpt->get(), ChatgptSignIn{});
  struct Texture {
    const TextureHandle& handle;
    std::string name;
    Vec2 size;
  };
  const Texture textures[] = {
      {s.mark_texture, "brinvel-mark", {96, 96}},   {s.showcase_texture, "login-showcase", {948, 1072}},
      {s.google_texture, "google", {72, 72}},       {s.chatgpt_texture, "chatgpt", {72, 72}},
      {s.claude_texture, "claude", {72, 72}},
  };
  for (const Texture& t : textures) {
    SCOPED_TRACE(t.name);
    ASSERT_TRUE(t.handle);
    EXPECT_EQ(t.handle->name(), t.name);
    EXPECT_EQ(t.handle->size(), t.size);
    EXPECT_NE(t.handle->id().value, 0u);
  }
  // The families draw, the heavier weight setting wider.
  float ui = 0, medium = 0;
  for (int i = 0; i < 2; ++i) h->frame([&](Ui& u) {
    ui = u.painter().text_size("Brinvel desktop", FontId::proportional(20)).x;
    medium = u.painter().text_size("Brinvel desktop", FontId::named(20, "Brinvel Medium")).x;
  });
  EXPECT_GT(ui, 0);
  EXPECT_GT(medium, ui);
}

TEST(FontsDeathTest, UndecodableArtworkStopsTheProgram) {
  Context ctx;  // no renderer: the decoding fails first
  const unsigned char not_png[] = {'n', 'o', 't', ' ', 'p', 'n', 'g'};
  EXPECT_EXIT(load_bundled_texture(ctx, "broken", not_png), ::testing::ExitedWithCode(1),
              "Bundled login artwork");
}
