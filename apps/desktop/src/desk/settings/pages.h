// The settings pages the frame hands its content column to. Each draws its
// cards from `top` down and returns where its content ends.
#pragma once
#include <vector>

#include "desk/settings/card.h"
#include "gui/context.h"

namespace brinvel {

struct Desk;

struct PageColumn {
  const gui::Ui& ui;
  gui::Painter p;  // clipped to the content area
  float x = 0, width = 0;
  float top = 0;
  float opacity = 1;
};

float general_page(Desk& desk, const PageColumn& c);
float appearance_page(Desk& desk, const PageColumn& c);
float agents_page(Desk& desk, const PageColumn& c);
float memory_page(Desk& desk, const PageColumn& c);
float keyboard_page(Desk& desk, const PageColumn& c);

// The rows of the cards whose content changes with state beyond one setting.
std::vector<SettingRow> keyboard_rows(const Desk& desk);
// Which optional rows the Dictation card holds: the voice model (row 1) and,
// after it, the downloaded model's Delete.
struct DictationShown {
  bool model = false;
  bool delete_model = false;
};
std::vector<SettingRow> dictation_rows(const Desk& desk, DictationShown& shown);

}  // namespace brinvel
