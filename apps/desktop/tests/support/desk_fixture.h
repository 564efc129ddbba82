// A desk in a temporary home with the account service pointed at a closed
// loopback port, and a headless driver with the program's fonts that draws
// whole desk frames 50 ms apart.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "desk/mod/desk.h"
#include "gui/headless.h"
#include "support/temp_home.h"

namespace brinvel::testing {

// Sessions are move-only, so lists are built by moving each in.
template <class... S>
std::vector<DeskSession> session_list(S&&... s) {
  std::vector<DeskSession> v;
  (v.push_back(std::forward<S>(s)), ...);
  return v;
}

class DeskFixture : public TempHomeTest {
 protected:
  void SetUp() override;
  void TearDown() override;

  // A chat or code session titled `title`, with an id when `id` is not empty.
  static DeskSession session(std::string title, std::string id = {}, bool code = false);
  void headless(gui::Vec2 size = {1280, 800});
  const gui::FrameOutput& frame(double dt = 0.05);
  // Clicks the labelled widget (the first whose centre lies in `within`, when
  // given) and draws one more frame, so the widget list shows the outcome.
  bool click(std::string_view label, gui::PointerButton b = gui::PointerButton::Primary,
             std::optional<gui::Rect> within = std::nullopt);
  // Presses and releases at `pos` over two frames.
  void click_at(gui::Vec2 pos, gui::PointerButton b = gui::PointerButton::Primary);
  std::optional<gui::WidgetInfo> find(std::string_view label, std::optional<gui::Rect> within = std::nullopt) const;
  gui::Rect widget(std::string_view label, std::optional<gui::Rect> within = std::nullopt) const;
  bool has_widget(std::string_view label, std::optional<gui::Rect> within = std::nullopt) const;
  void save_picture(const std::string& name) const;

  std::unique_ptr<Desk> desk;
  std::unique_ptr<gui::Headless> h;
  gui::Headless::App app;
};

}  // namespace brinvel::testing
