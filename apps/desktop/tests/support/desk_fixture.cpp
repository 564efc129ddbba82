/*
 * Runs whole desk frames against a temporary home and finds, clicks and checks widgets by their
 * labels. SetUp makes the desk and the frame function but no window, so a test calls headless()
 * before anything that draws, clicks or searches. Input is queued on the driver and takes effect
 * in the next frame.
 */
#include "support/desk_fixture.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "desk/mod/frame.h"
#include "gui/image.h"
#include "support/program_fonts.h"

namespace brinvel::testing {

void DeskFixture::SetUp() {
  TempHomeTest::SetUp();
  ::setenv("BRINVEL_URL", "http://127.0.0.1:9", 1);
  desk = std::make_unique<Desk>(new_desk());
  desk->settings.sky = false;
  app = [this](gui::Ui& ui) {
    desk->window_buttons_width = 112;
    desk_ui(*desk, ui);
  };
}

void DeskFixture::TearDown() {
  // Sessions are retired while the desk that owns them still exists; only then are the desk and
  // the driver destroyed.
  for (auto* list : {&desk->chats, &desk->code_sessions})
    for (DeskSession& s : *list) retire_session(s);
  desk.reset();
  h.reset();
  ::unsetenv("BRINVEL_URL");
  TempHomeTest::TearDown();
}

DeskSession DeskFixture::session(std::string title, std::string id, bool code) {
  DeskSession s;
  s.title = std::move(title);
  s.code = code;
  if (!id.empty()) s.id = std::move(id);
  return s;
}

void DeskFixture::headless(gui::Vec2 size) {
  auto created = headless_with_program_fonts({.size = size});
  ASSERT_TRUE(created) << created.error();
  h = std::move(*created);
}

const gui::FrameOutput& DeskFixture::frame(double dt) {
  // Moves the driver's clock before drawing, so the frame sees `dt` seconds as passed.
  h->advance(dt);
  return h->frame(app);
}

bool DeskFixture::click(std::string_view label, gui::PointerButton b, std::optional<gui::Rect> within) {
  const auto w = find(label, within);
  if (!w) return false;
  click_at(w->rect.center(), b);
  return true;
}

void DeskFixture::click_at(gui::Vec2 pos, gui::PointerButton b) {
  h->move(pos);
  h->press(b);
  // Press and release need a frame each to be seen as separate events.
  frame();
  h->release(b);
  frame();
  frame();
}

std::optional<gui::WidgetInfo> DeskFixture::find(std::string_view label, std::optional<gui::Rect> within) const {
  for (const gui::WidgetInfo& w : h->widgets())
    if (w.label == label && (!within || within->contains(w.rect.center()))) return w;
  return std::nullopt;
}

gui::Rect DeskFixture::widget(std::string_view label, std::optional<gui::Rect> within) const {
  auto w = find(label, within);
  EXPECT_TRUE(w) << "no widget " << label;
  // A missing widget fails the test but still gives an empty rectangle, so the caller goes on
  // without reading an empty optional.
  return w ? w->rect : gui::Rect::nothing();
}

bool DeskFixture::has_widget(std::string_view label, std::optional<gui::Rect> within) const {
  return find(label, within).has_value();
}

void DeskFixture::save_picture(const std::string& name) const {
  auto ok = gui::write_png(name, h->screenshot());
  EXPECT_TRUE(ok) << ok.error();
}

}  // namespace brinvel::testing
