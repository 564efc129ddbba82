// Shared painters: the card and chip backgrounds, a text painter and its
// measures, the product mark with its pop-in, the animated busy mark, and
// the geometry primitives the mark and the icon fallbacks are built on.
// Everything draws through the painter it is given, in points; nothing keeps
// state between calls.
#pragma once
#include <array>
#include <span>
#include <string_view>
#include <vector>

#include "gui/painter.h"

namespace brinvel {

// The product mark: eight convex quadrilaterals in design units on a nominal
// 102-unit square (y downward). 0 and 1 are the slanted bars, 2 to 4 the lower
// crossbar's pieces from left to right, 5 to 7 the upper crossbar's.
// The palette the views share.
namespace palette {
inline constexpr gui::Color32 MAIN_TEXT = gui::Color32::grey(237);
inline constexpr gui::Color32 SECONDARY_TEXT = gui::Color32::rgb(205, 205, 212);
inline constexpr gui::Color32 MUTED_TEXT = gui::Color32::grey(150);
inline constexpr gui::Color32 FAINT_TEXT = gui::Color32::grey(105);
inline constexpr gui::Color32 BORDER = gui::Color32::grey(52);
inline constexpr gui::Color32 ACCENT = gui::Color32::rgb(150, 172, 255);
inline constexpr gui::Color32 SUCCESS = gui::Color32::rgb(74, 222, 128);
inline constexpr gui::Color32 FAILURE = gui::Color32::rgb(248, 113, 113);
}  // namespace palette

inline constexpr std::array<std::array<gui::Vec2, 4>, 8> MARK_QUADS = {{
    {{{15, 100}, {33.88f, 84}, {49, 0}, {30.12f, 16}}},
    {{{51, 100}, {69.88f, 84}, {85, 0}, {66.12f, 16}}},
    {{{-4.32f, 74}, {13.68f, 74}, {16.56f, 58}, {14.56f, 58}}},
    {{{41.68f, 74}, {49.68f, 74}, {52.56f, 58}, {44.56f, 58}}},
    {{{77.68f, 74}, {79.68f, 74}, {98.56f, 58}, {80.56f, 58}}},
    {{{1.44f, 42}, {19.44f, 42}, {22.32f, 26}, {20.32f, 26}}},
    {{{47.44f, 42}, {55.44f, 42}, {58.32f, 26}, {50.32f, 26}}},
    {{{83.44f, 42}, {85.44f, 42}, {104.32f, 26}, {86.32f, 26}}},
}};

// One piece of the mark as drawn: its corners in points and the factor its
// colour is multiplied by.
struct MarkPiece {
  int index = 0;
  std::array<gui::Vec2, 4> corners;
  float factor = 1;
};
// The pieces `paint_brand_mark` fills for this appear value, in order.
std::vector<MarkPiece> brand_mark_pieces(gui::Vec2 center, float size, float appear);
// The colour factor of each piece of the busy mark at `time` seconds.
std::array<float, 8> busy_mark_factors(float time);

// Radius in points made whole: rounded, clamped to 0..255.
float whole_radius(float radius);

void paint_card(const gui::Painter& p, const gui::Rect& rect, float radius, float opacity);
void paint_chip(const gui::Painter& p, const gui::Rect& rect, float radius, gui::Color32 base, float hover,
                float opacity);
// Draws the text laid out with the wrap width; returns the block's width.
float paint_text(const gui::Painter& p, gui::Vec2 top_left, std::string_view text, const gui::FontId& font,
                 gui::Color32 color, float wrap_width);
float text_width(const gui::Painter& p, std::string_view text, const gui::FontId& font);
float text_width_wrapped(const gui::Painter& p, std::string_view text, const gui::FontId& font, float wrap_width);
void paint_brand_mark(const gui::Painter& p, gui::Vec2 center, float size, gui::Color32 color, float appear);
// Draws the mark lit piece by piece for `time` and asks for another frame.
void paint_busy_mark(const gui::Painter& p, gui::Vec2 center, float size, float time, gui::Color32 color);
void fill_convex_polygon(const gui::Painter& p, std::span<const gui::Vec2> points, gui::Color32 color);
void stroke_polyline(const gui::Painter& p, std::span<const gui::Vec2> points, float width, gui::Color32 color);
// Segments of an arc: one per 3 points of length, at least 6.
int arc_segment_count(float radius, float start, float end);
void stroke_arc(const gui::Painter& p, gui::Vec2 center, float radius, float start, float end, gui::Color32 color);
// Points of an arc of `sweep` radians from `start`: 128 segments a full turn,
// at least 4.
std::vector<gui::Vec2> arc_points(gui::Vec2 center, float radius, float start, float sweep);
// An arc with round ends; angles grow clockwise on screen.
void paint_arc(const gui::Painter& p, gui::Vec2 center, float radius, float width, float start, float sweep,
               gui::Color32 color);
// A faint full circle and, above a fraction of 0.002, a coloured arc
// clockwise from the top.
void paint_ring(const gui::Painter& p, gui::Vec2 center, float radius, float width, float fraction,
                gui::Color32 color);

}  // namespace brinvel
