// The intro's state, its data table, the flower's geometry and the per-frame
// splat into the glyph grid and the pixel buffer.
#include "bloom.h"

#include <fmt/core.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <numbers>

// Turns an intro time in seconds into one finished frame of pixels. bloom_new decodes the table
// once and sizes the buffers; bloom_frame then rebuilds the flower's shape while it still changes,
// projects its vertices into the cell grid, chooses a glyph per lit cell and blits it, and draws
// the prompt last so that it lies on top. The steps hand their results on through BloomIntro, so
// their order matters: positions before cells, cells before glyphs. The glyph atlas is all zero
// after bloom_new, and until it is filled the blits leave the pixels black.
extern "C" const uint8_t brinvel_bloom_data[];

namespace brinvel {

// The array is declared without a bound, so the length comes from the header's constant. bloom_new
// aborts unless its reads consume exactly this many bytes: 21 * 72 + 63,080 * 28 + 12,160 * 8 =
// 1,865,032.
const std::span<const uint8_t> BLOOM_DATA{brinvel_bloom_data, BLOOM_DATA_SIZE};

namespace {

constexpr double INF = std::numeric_limits<double>::infinity();
constexpr double C35 = 0.8191520442889918, S35 = 0.573576436351046;  // the camera's 35 degree tilt
constexpr double LIGHT[3] = {-0.3585685828003181, -0.5976143046671968, 0.7171371656006362};
// The unit vector halfway between LIGHT and the view direction (0, -S35, C35). It is precomputed,
// so a change to the light or to the camera tilt needs a new value here too.
constexpr double HALF[3] = {-0.18249611441435573, -0.5960861317092215, 0.7819056796107821};
constexpr double CLOSED_TILT = 0.10471975511965978;  // 6 degrees: a closed petal
constexpr uint32_t OPAQUE_BLACK = 0xff000000u;
// Vertices are numbered petal by petal, row by row, with the disc after them: 21 * 2880 = 60,480
// is the first disc index. Positions, normals and the table share this numbering.
constexpr int DISC_FIRST = BLOOM_PETALS * BLOOM_PETAL_VERTICES;

[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "bloom: %s\n", what);
  std::abort();
}

// Reads the table front to back; running past its end is a programming error.
class TableCursor {
 public:
  explicit TableCursor(std::span<const uint8_t> table) : table_(table) {}
  // Assembles the value byte by byte, lowest first, so the result depends neither on the host's
  // byte order nor on the alignment of the packed table.
  double f64() {
    uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits |= static_cast<uint64_t>(take()) << (8 * i);
    return std::bit_cast<double>(bits);
  }
  int32_t i32() {
    uint32_t bits = 0;
    for (int i = 0; i < 4; ++i) bits |= static_cast<uint32_t>(take()) << (8 * i);
    return static_cast<int32_t>(bits);
  }
  size_t position() const { return pos_; }

 private:
  uint8_t take() {
    if (pos_ >= table_.size()) fatal("data table read past its end");
    return table_[pos_++];
  }
  std::span<const uint8_t> table_;
  size_t pos_ = 0;
};

// The cursor only moves forward, so this must run after the petal rows and the vertex records have
// been read.
std::vector<double> read_scramble_times(TableCursor& cursor) {
  std::vector<double> out(BLOOM_CELLS);
  for (double& d : out) d = cursor.f64();
  return out;
}

double clamp01(double x) { return std::clamp(x, 0.0, 1.0); }

// x^24 by squaring: the highlight's exponent, without pow in the hot loop.
double pow24(double x) {
  const double x2 = x * x, x4 = x2 * x2, x8 = x4 * x4;
  return x8 * x8 * x8;
}

// Computes positions and normals in the flower's own frame, at full size and without rotation;
// splat applies the turn, the growth and the drift. That lets bloom_frame keep the result once the
// petals are open.
void build_geometry(BloomIntro& s, double t) {
  double* pos = s.positions.data();
  for (int p = 0; p < BLOOM_PETALS; ++p) {
    const PetalRow& row = s.petals[p];
    const double e = bloom_smoothstep((t - row.open_start) / (row.open_end - row.open_start));
    const double tilt = CLOSED_TILT + (row.open_tilt - CLOSED_TILT) * e;
    const double cphi = std::cos(row.azimuth), sphi = std::sin(row.azimuth);
    double rho = 0, z = 0;
    // Walks up the petal's midrib, adding one short step per row in the direction alpha, measured
    // from the vertical. The base leans by a quarter of the tilt, the tip by all of it plus the
    // curl, so a row depends on the sums of the rows before it.
    for (int k = 0; k < BLOOM_PETAL_ROWS; ++k) {
      const double sk = k / 63.0;
      const double alpha = row.curl * e * sk * sk + (0.75 * sk + 0.25) * tilt;
      const double sa = std::sin(alpha), ca = std::cos(alpha);
      rho += row.length * sa / 63;
      z += row.length * ca / 63;
      const double r0 = rho + 0.04;
      // The half width is zero at the base, widest near sk = 0.65 and practically zero at the tip.
      // The max keeps a slightly negative sine from rounding out of pow, which would return NaN
      // for it.
      const double w =
          std::pow(std::max(std::sin(std::numbers::pi * std::pow(sk, 1.6)), 0.0), 0.7) * row.half_width;
      double* out = pos + 3 * (p * BLOOM_PETAL_VERTICES + k * BLOOM_PETAL_COLUMNS);
      for (int c = 0; c < BLOOM_PETAL_COLUMNS; ++c) {
        const double o = 2.0 * c / 44 - 1;
        // Bends the petal into a trough: the offset is zero on the midrib (o = 0) and grows with
        // the square towards both rims (o = -1 and 1). It is applied along (-ca, sa), at right
        // angles to the midrib's direction (sa, ca).
        const double cup = 0.55 * o * o * w;
        const double r = r0 - cup * ca, l = o * w;
        out[3 * c + 0] = r * cphi - l * sphi;
        out[3 * c + 1] = r * sphi + l * cphi;
        out[3 * c + 2] = z + cup * sa;
      }
    }
    // Normals from the lattice: one-sided differences at the borders.
    for (int k = 0; k < BLOOM_PETAL_ROWS; ++k) {
      const int k0 = std::max(k - 1, 0), k1 = std::min(k + 1, BLOOM_PETAL_ROWS - 1);
      const double ks = (k == 0 || k == BLOOM_PETAL_ROWS - 1) ? 1.0 : 0.5;
      for (int c = 0; c < BLOOM_PETAL_COLUMNS; ++c) {
        const int c0 = std::max(c - 1, 0), c1 = std::min(c + 1, BLOOM_PETAL_COLUMNS - 1);
        const double cs = (c == 0 || c == BLOOM_PETAL_COLUMNS - 1) ? 1.0 : 0.5;
        auto at = [&](int kk, int cc) { return pos + 3 * (p * BLOOM_PETAL_VERTICES + kk * BLOOM_PETAL_COLUMNS + cc); };
        const double* a0 = at(k0, c);
        const double* a1 = at(k1, c);
        const double* b0 = at(k, c0);
        const double* b1 = at(k, c1);
        const double T[3] = {(a1[0] - a0[0]) * ks, (a1[1] - a0[1]) * ks, (a1[2] - a0[2]) * ks};
        const double B[3] = {(b1[0] - b0[0]) * cs, (b1[1] - b0[1]) * cs, (b1[2] - b0[2]) * cs};
        const double n[3] = {T[1] * B[2] - T[2] * B[1], T[2] * B[0] - T[0] * B[2], T[0] * B[1] - T[1] * B[0]};
        // The base row has no width, so its columns coincide and the cross product is zero. The
        // small term turns that into a zero normal instead of a division by zero.
        const double len = std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]) + 1e-9;
        double* out = s.normals.data() + 3 * (p * BLOOM_PETAL_VERTICES + k * BLOOM_PETAL_COLUMNS + c);
        out[0] = n[0] / len;
        out[1] = n[1] / len;
        out[2] = n[2] / len;
      }
    }
  }
  const double e = bloom_smoothstep((t - 3) / 2.5);
  for (int i = 0; i < BLOOM_DISC_VERTICES; ++i) {
    // The square root spreads the seeds evenly by area; without it they would crowd at the centre.
    // The disc widens from 3 s to 5.5 s, and before that its seeds all sit on the axis.
    const double g = std::sqrt((i + 0.5) / BLOOM_DISC_VERTICES);
    const double angle = i * 2.39996323;  // the golden angle
    const double ca = std::cos(angle), sa = std::sin(angle);
    const double radius = 0.17 * g * e;
    double* p = pos + 3 * (DISC_FIRST + i);
    p[0] = radius * ca;
    p[1] = radius * sa;
    p[2] = 0.1 + 0.1 * e * (1 - g * g);
    const double n[3] = {0.7 * g * ca, 0.7 * g * sa, 1};
    const double len = std::max(std::sqrt(n[0] * n[0] + n[1] * n[1] + n[2] * n[2]), 1e-20);
    double* out = s.normals.data() + 3 * (DISC_FIRST + i);
    out[0] = n[0] / len;
    out[1] = n[1] / len;
    out[2] = n[2] / len;
  }
}

// Splats every live vertex into the grid, nearest vertex winning a cell.
void splat(BloomIntro& s, double t, double a) {
  const double r = 0.32 * t + 0.4, C = std::cos(r), S = std::sin(r);
  for (int i = 0; i < BLOOM_VERTICES; ++i) {
    const BloomVertex& vx = s.vertices[i];
    // e is the time since release and b the time since free drift began, 0.3 s later. At that
    // moment the vertices whose seed is not a multiple of 9 vanish, and the others fade out until
    // e = 1.5.
    const double e = std::max(t - vx.release_time, 0.0);
    const double b = std::max(e - 0.3, 0.0);
    double g = clamp01(1 - e / 1.5);
    if (vx.seed % 9 != 0 && b > 0) g = 0;
    if (g <= 0) continue;
    const double* q = &s.positions[3 * i];
    const double U = 0.9 * b * std::sqrt(b), k = 1.5 * e * e;
    const double X = vx.drift[0] * U + (C * q[0] - S * q[1]) * a + 1.7 * k;
    const double Y = vx.drift[1] * U + (S * q[0] + C * q[1]) * a;
    double Z = vx.drift[2] * U + q[2] * a + 0.75 * k;
    if (b > 0) Z += 0.1 * b * std::sin((vx.seed % 7) + 5 * e);
    // V is the distance towards the camera, so larger is nearer, and W is the perspective factor
    // for a camera 5 units away. The flower's origin has V = 0 and W = 1 and lands at 480 / 6 =
    // column 80 and 425.6 / 10 = row 42.
    const double V = Z * C35 - Y * S35;
    const double W = 5 / (5 - V);
    // Near V = 5 the factor W can become huge or infinite, and a plain cast of such a value is
    // undefined. Saturating gives an index that the range check below can reject.
    const int32_t column = saturate_i32((X * W * 265 + 480) / 6);
    const int32_t row = saturate_i32((425.6 - (Z * S35 + Y * C35) * W * 265) / 10);
    if (column < 0 || column >= BLOOM_COLUMNS || row < 0 || row >= BLOOM_ROWS) continue;
    BloomCell& cell = s.cells[row * BLOOM_COLUMNS + column];
    // On equal depth the earlier vertex keeps the cell. The coverage test lets the first vertex in
    // whatever its depth, even one behind the empty value of -3.
    if (cell.coverage > 0 && !(V > cell.depth)) continue;

    const double* n = &s.normals[3 * i];
    double nr[3] = {C * n[0] - S * n[1], S * n[0] + C * n[1], n[2]};
    const double f = nr[2] * C35 - nr[1] * S35;
    // Petals are seen from both sides, so a normal pointing away from the camera is flipped before
    // lighting. The rim term uses the absolute value of f and is not affected.
    if (f < 0) nr[0] = -nr[0], nr[1] = -nr[1], nr[2] = -nr[2];
    const double nh = nr[0] * HALF[0] + nr[1] * HALF[1] + nr[2] * HALF[2];
    const double nl = nr[0] * LIGHT[0] + nr[1] * LIGHT[1] + nr[2] * LIGHT[2];
    const double spec = 0.45 * pow24(std::max(nh, 0.0));
    const double rim = 1 - std::abs(f);
    const double light = (vx.shade * 0.65 + 0.35) * (0.3 * rim * rim + 0.95 * std::max(nl, 0.0) + 0.25);
    const double u = clamp01((V + 0.8) / 1.6) * 0.45 + 0.55;
    cell.coverage = clamp01((spec + light) * u * g);
    for (int c = 0; c < 3; ++c) cell.colour[c] = g * u * (vx.colour[c] * 1.2 * light + spec);
    cell.depth = V;
    cell.seed = static_cast<uint32_t>(vx.seed);
    cell.drifting = b > 0;
  }
}

// Picks the stroke that runs along a depth step, at right angles to the depth gradient; -6 and -10
// account for the cell's shape. With right = -3, left = 0.2 and equal values above and below, the
// angle is 90 degrees and gives '|'. Folding to 180 degrees makes both directions of a step look
// the same.
char edge_glyph(double right, double left, double below, double above) {
  double theta = std::atan2((right - left) / -6, (below - above) / -10) * (180 / std::numbers::pi);
  theta = std::fmod(theta, 180.0);
  if (theta < 0) theta += 180;
  if (theta < 22.5 || theta >= 157.5) return '-';
  if (theta < 67.5) return '/';
  if (theta < 112.5) return '|';
  return '\\';
}

uint32_t tint_of(const double colour[3]) {
  uint32_t tint = 0;
  for (int c = 0; c < 3; ++c) {
    uint32_t v = static_cast<uint32_t>(clamp01(colour[c]) * 255);
    // Rounds each channel down to a multiple of 10, which leaves few distinct tints: 0.5 gives 127
    // and then 120, and full brightness gives 250.
    tint |= (v - v % 10) << (8 * c);
  }
  return tint;
}

void draw_cells(BloomIntro& s, double t, uint32_t P) {
  for (int i = 0; i < BLOOM_CELLS; ++i) {
    const BloomCell& cell = s.cells[i];
    if (cell.coverage <= 0.03) {
      // Forgetting the time here makes a cell that goes dark and lights up again before 5.5 s
      // start its scramble afresh.
      s.first_lit[i] = INF;
      s.glyphs[i] = BloomGlyph{};
      continue;
    }
    const int column = i % BLOOM_COLUMNS, row = i / BLOOM_COLUMNS;
    auto depth_at = [&](bool inside, int j) {
      // Dark cells and places off the grid count as depth -3, so the flower's outline shows as a
      // large step. The flag is tested first because j may lie outside the array.
      return inside && s.cells[j].coverage > 0.03 ? s.cells[j].depth : -3.0;
    };
    const double right = depth_at(column < BLOOM_COLUMNS - 1, i + 1);
    const double left = depth_at(column > 0, i - 1);
    const double below = depth_at(row < BLOOM_ROWS - 1, i + BLOOM_COLUMNS);
    const double above = depth_at(row > 0, i - BLOOM_COLUMNS);
    const double d = cell.depth;
    const double m = std::max({std::abs(d - right), std::abs(d - left), std::abs(d - below), std::abs(d - above), 0.0});
    // A step above 2 is an outline and is enough by itself. A smaller one, above 0.35, marks a
    // petal in front of another, and only a cell at least as near as its four neighbours gets the
    // stroke, which keeps the line one-sided.
    const bool edge = m > 0.35 && !cell.drifting &&
                      (m > 2 || (d >= right && d >= left && d >= below && d >= above));
    char glyph;
    if (edge) glyph = edge_glyph(right, left, below, above);
    else if (cell.coverage > 0.86) glyph = BLOOM_MESSAGE[i % BLOOM_MESSAGE.size()];
    else glyph = BLOOM_RAMP[std::min(static_cast<size_t>(std::floor(11 * cell.coverage)), size_t{11})];
    if (cell.drifting) glyph = BLOOM_DRIFT_LETTERS[cell.seed % BLOOM_DRIFT_LETTERS.size()];
    double colour[3] = {cell.colour[0], cell.colour[1], cell.colour[2]};
    if (edge)
      for (double& c : colour) c = c * 1.25 + 0.06;
    if (t < 5.5) {
      if (std::isinf(s.first_lit[i])) s.first_lit[i] = t;
      if (s.scramble_durations[i] > t - s.first_lit[i]) {
        // Gives the same result as lowbias32((F * 977) ^ i). Its first shift is already done in P,
        // once per frame, which works because i stays below 65,536 and so has no bits that the
        // shift by 16 would bring down.
        uint32_t x = P ^ static_cast<uint32_t>(i);
        x *= 0x7feb352du;
        x ^= x >> 15;
        x *= 0x846ca68bu;
        x ^= x >> 16;
        glyph = BLOOM_SCRAMBLE[x % BLOOM_SCRAMBLE.size()];
        for (double& c : colour) c = c * 0.5 + 0.45;
      }
    }
    s.glyphs[i] = BloomGlyph{static_cast<uint8_t>(glyph), tint_of(colour)};
    bloom_put_glyph(s, s.glyphs[i].ch, column, row, s.glyphs[i].tint);
  }
}

void draw_overlays(BloomIntro& s, double t, uint32_t F) {
  const int row = BLOOM_PROMPT_ROW;
  if (t < 0.3 || t > 9.35) {
    const double phase = 2.2 * t - std::floor(2.2 * t);
    if (phase < 0.55) bloom_put_glyph(s, BLOOM_CURSOR[0], 80, row, BLOOM_PROMPT_TINT);
  } else if (t < 0.85) {
    const int n = static_cast<int>(std::floor((t - 0.3) / 0.55 * 7));
    // The first letter shows at once and the count stops at seven. At t = 0.5 the expression gives
    // floor(2.54) = 2, so three letters are typed and the cursor stands at column 80.
    const int typed = std::min(n, 6) + 1;
    for (int j = 0; j < typed; ++j) bloom_put_glyph(s, BLOOM_PROMPT[j], 77 + j, row, BLOOM_PROMPT_TINT);
    bloom_put_glyph(s, BLOOM_CURSOR[0], 77 + typed, row, BLOOM_PROMPT_TINT);
  } else if (t < 1.3) {
    const double v = 1 - (t - 0.85) / 0.45;
    auto channel = [](double c) { return static_cast<uint32_t>(std::clamp(std::trunc(c), 0.0, 255.0)); };
    const uint32_t tint = channel(255 * v) | channel(153 * v) << 8 | channel(191.25 * v) << 16;
    for (uint32_t j = 0; j < BLOOM_PROMPT.size(); ++j) {
      // The hash includes the frame number, so each letter's fate is drawn again every frame and
      // the word flickers. As v falls from 1 to 0 fewer letters pass: at t = 1.075 v is 0.5 and
      // about half are drawn.
      const uint32_t h = lowbias32(F * 997u + j);
      if (!(v > (h % 1000) / 1000.0)) continue;
      const char ch = h % 10 >= 6 ? BLOOM_PROMPT[j] : BLOOM_SCRAMBLE[h % BLOOM_SCRAMBLE.size()];
      bloom_put_glyph(s, static_cast<uint8_t>(ch), 77 + static_cast<int>(j), row, tint);
    }
  }
}

}  // namespace

// Each step can be undone, so different inputs give different outputs; 0 stays 0. The
// multiplications rely on unsigned wrap-around.
uint32_t lowbias32(uint32_t h) {
  h ^= h >> 16;
  h *= 0x7feb352du;
  h ^= h >> 15;
  h *= 0x846ca68bu;
  h ^= h >> 16;
  return h;
}

double bloom_smoothstep(double x) {
  const double y = clamp01(x);
  return y * y * (3 - 2 * y);
}

// The limits are tested before the cast because casting an out-of-range double is undefined.
// Values in range are cut towards zero, so -0.5 becomes 0, not -1.
int32_t saturate_i32(double x) {
  if (std::isnan(x)) return 0;
  if (x <= static_cast<double>(std::numeric_limits<int32_t>::min())) return std::numeric_limits<int32_t>::min();
  if (x >= static_cast<double>(std::numeric_limits<int32_t>::max())) return std::numeric_limits<int32_t>::max();
  return static_cast<int32_t>(x);
}

uint32_t saturate_u32(double x) {
  if (std::isnan(x) || x <= 0) return 0;
  if (x >= static_cast<double>(std::numeric_limits<uint32_t>::max())) return std::numeric_limits<uint32_t>::max();
  return static_cast<uint32_t>(x);
}

// The reads follow the table's layout: petals, then vertices, then scramble durations. Reordering
// them, or the fields within a record, would silently give wrong values, since the checks only
// notice a wrong total length.
BloomIntro bloom_new(bool gl) {
  BloomIntro s;
  TableCursor cursor(BLOOM_DATA);
  s.petals.resize(BLOOM_PETALS);
  for (PetalRow& p : s.petals) {
    p.azimuth = cursor.f64();
    p.length = cursor.f64();
    p.half_width = cursor.f64();
    p.open_tilt = cursor.f64();
    p.open_start = cursor.f64();
    p.open_end = cursor.f64();
    p.curl = cursor.f64();
    p.brightness = cursor.f64();
    p.release_time = cursor.f64();
  }
  static constexpr double STOPS[4][3] = {{0.70, 0.02, 0.20}, {1.00, 0.12, 0.38}, {1.00, 0.42, 0.62}, {1.00, 0.80, 0.84}};
  s.vertices.resize(BLOOM_VERTICES);
  for (int v = 0; v < BLOOM_VERTICES; ++v) {
    BloomVertex& vx = s.vertices[v];
    for (double& d : vx.drift) d = cursor.f64();
    vx.seed = cursor.i32();
    if (v < DISC_FIRST) {
      const PetalRow& petal = s.petals[v / BLOOM_PETAL_VERTICES];
      const int k = (v / BLOOM_PETAL_COLUMNS) % BLOOM_PETAL_ROWS, c = v % BLOOM_PETAL_COLUMNS;
      const double h = k / 63.0;
      // Chooses the pair of colour stops around h. The limit of 2 matters at the tip, where 3 * h
      // is 3: the segment stays the last one with f = 1, which yields the last stop instead of
      // reading past the table.
      const int seg = std::min(static_cast<int>(std::floor(3 * h)), 2);
      const double f = 3 * h - seg;
      for (int ch = 0; ch < 3; ++ch)
        vx.colour[ch] = (STOPS[seg][ch] * (1 - f) + STOPS[seg + 1][ch] * f) * petal.brightness;
      const double across = std::abs(2.0 * c / 44 - 1);
      vx.shade = (1 - 0.35 * across * across * across) * (0.75 * std::pow(h, 0.8) + 0.25);
      vx.release_time = petal.release_time;
    } else {
      const double g = std::sqrt((v - DISC_FIRST + 0.5) / BLOOM_DISC_VERTICES);
      vx.colour[0] = 1;
      vx.colour[1] = 0.85 * (1 - g) + 0.45 * g;
      vx.colour[2] = 0.35 * (1 - g) + 0.08 * g;
      vx.shade = 1;
      vx.release_time = 8.75;
    }
  }
  s.scramble_durations = read_scramble_times(cursor);
  if (cursor.position() != BLOOM_DATA.size()) fatal("data table not read to its end");

  s.positions.assign(3 * BLOOM_VERTICES, 0.0);
  s.normals.assign(3 * BLOOM_VERTICES, 0.0);
  s.cells.assign(BLOOM_CELLS, BloomCell{});
  s.first_lit.assign(BLOOM_CELLS, INF);
  s.glyphs.assign(BLOOM_CELLS, BloomGlyph{});
  s.pixels.assign(static_cast<size_t>(BLOOM_WIDTH) * BLOOM_HEIGHT, OPAQUE_BLACK);
  s.halo_small.assign(static_cast<size_t>(BLOOM_SMALL_WIDTH) * BLOOM_SMALL_HEIGHT, OPAQUE_BLACK);
  s.halo_tiny.assign(static_cast<size_t>(BLOOM_TINY_WIDTH) * BLOOM_TINY_HEIGHT, OPAQUE_BLACK);
  s.glyph_atlas.assign(128 * BLOOM_GLYPH_HEIGHT * BLOOM_GLYPH_WIDTH, 0);
  s.last_time = -1;

  if (gl) {
    auto made = bloom_gl_new();
    if (!made) {
      fmt::print(stderr, "GPU bloom unavailable; using software fallback: {}\n", made.error());
    } else {
      // The mutex makes SharedBloomGl immovable, so it is created in place and only the GL part is
      // moved in. After a failed set-up s.gl stays null.
      s.gl = std::make_shared<SharedBloomGl>();
      s.gl->gl = std::move(*made);
    }
  }
  return s;
}

void bloom_frame(BloomIntro& s, double t) {
  // When time runs backwards, the remembered lighting times would lie in the future and hold cells
  // in their scramble too long, so they are cleared.
  if (t < s.last_time) std::fill(s.first_lit.begin(), s.first_lit.end(), INF);
  s.last_time = t;
  std::fill(s.cells.begin(), s.cells.end(), BloomCell{});

  const double a0 = bloom_smoothstep((t - 0.9) / 1.7);
  const double breath = bloom_smoothstep((t - 6) / 0.8) * 0.02 * std::sin(2 * std::numbers::pi * (t - 6) / 2.4);
  // The flower grows from nothing between 0.9 s and 2.6 s, then from 6 s swells and shrinks by up
  // to 2 percent every 2.4 s. While a is 0 the cells stay empty and only the prompt is drawn.
  const double a = a0 * (1 + breath);
  if (a > 0) {
    // The petals have all opened by 6.1 s; from then on the geometry holds.
    const double tg = std::min(t, 6.1);
    if (!s.geometry_time || *s.geometry_time != tg) {
      build_geometry(s, t);
      s.geometry_time = tg;
    }
    splat(s, t, a);
  }

  std::fill(s.pixels.begin(), s.pixels.end(), OPAQUE_BLACK);
  // Counts sixtieths of a second of intro time, not frames drawn, so the random glyphs change at
  // the same pace at any refresh rate and the same t gives the same picture.
  const uint32_t F = saturate_u32(std::clamp(60 * t, 0.0, 4294967295.0));
  const uint32_t P = (F * 977u) ^ ((F * 977u) >> 16);
  draw_cells(s, t, P);
  draw_overlays(s, t, F);
}

void bloom_put_glyph(BloomIntro& s, uint8_t ch, int column, int row, uint32_t tint) {
  // Callers may pass positions outside the grid. The limit of 128 protects the atlas, which has no
  // shapes beyond ASCII.
  if (column < 0 || column >= BLOOM_COLUMNS || row < 0 || row >= BLOOM_ROWS || ch == ' ' || ch >= 128) return;
  const float R = static_cast<float>(tint & 0xff), G = static_cast<float>((tint >> 8) & 0xff),
              B = static_cast<float>((tint >> 16) & 0xff);
  auto byte = [](float v) { return static_cast<uint32_t>(std::clamp(v, 0.0f, 255.0f)); };
  const uint32_t gc = byte(0.35f * R + 0.65f * G), rc = byte(0.2f * B + 0.7f * G), bc = byte(std::max({R, G, B}));
  const uint8_t* glyph = &s.glyph_atlas[static_cast<size_t>(ch) * BLOOM_GLYPH_HEIGHT * BLOOM_GLYPH_WIDTH];
  for (int y = 0; y < BLOOM_GLYPH_HEIGHT; ++y) {
    uint32_t* out = &s.pixels[static_cast<size_t>(row * BLOOM_GLYPH_HEIGHT + y) * BLOOM_WIDTH + column * BLOOM_GLYPH_WIDTH];
    for (int x = 0; x < BLOOM_GLYPH_WIDTH; ++x) {
      const uint32_t k = glyph[y * BLOOM_GLYPH_WIDTH + x];
      // Uncovered pixels keep what is below. Covered ones are replaced, with the colour scaled
      // towards black by k, not blended with the old pixel.
      if (k == 0) continue;
      out[x] = (k * rc / 255) | (k * gc / 255) << 8 | (k * bc / 255) << 16 | OPAQUE_BLACK;
    }
  }
}

}  // namespace brinvel
