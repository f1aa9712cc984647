// The captcha picture: each digit is a set of strokes in a unit box, placed
// in its own cell with a random size, slant, rotation and offset, drawn with
// anti-aliased thick lines, then crossed by wavy lines and speckled.
#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>
#include <random>
#include <vector>

#include "panel/services/authops/captcha.h"
#include "panel/services/authops/png.h"

namespace authops {
namespace {

struct Pt {
  double x, y;
};
using Stroke = std::vector<Pt>;
using Glyph = std::vector<Stroke>;

// Points on an ellipse from angle a0 to a1 (degrees; y grows downwards, so
// -90 is the top and increasing angles turn clockwise on screen).
Stroke Arc(double cx, double cy, double rx, double ry, double a0, double a1) {
  Stroke s;
  const int steps = std::max(8, int(std::abs(a1 - a0) / 10));
  for (int i = 0; i <= steps; ++i) {
    const double a = (a0 + (a1 - a0) * i / steps) * std::numbers::pi / 180;
    s.push_back({cx + rx * std::cos(a), cy + ry * std::sin(a)});
  }
  return s;
}

Stroke Join(Stroke a, const Stroke& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

Glyph Rotated(const Glyph& g) {
  Glyph out = g;
  for (auto& s : out)
    for (auto& p : s) p = {1 - p.x, 1 - p.y};
  return out;
}

const std::array<Glyph, 10>& Glyphs() {
  static const std::array<Glyph, 10> kGlyphs = [] {
    std::array<Glyph, 10> g;
    g[0] = {Arc(0.5, 0.5, 0.42, 0.5, 0, 360)};
    g[1] = {{{0.2, 0.22}, {0.55, 0.0}, {0.55, 1.0}}};
    g[2] = {Join(Arc(0.5, 0.3, 0.42, 0.3, -165, 25), Stroke{{0.05, 1.0}, {0.95, 1.0}})};
    g[3] = {Arc(0.5, 0.26, 0.4, 0.26, -150, 90), Arc(0.5, 0.74, 0.45, 0.26, -90, 150)};
    g[4] = {{{0.7, 1.0}, {0.7, 0.0}, {0.05, 0.7}, {0.95, 0.7}}};
    g[5] = {Join(Stroke{{0.9, 0.0}, {0.2, 0.0}, {0.17, 0.45}}, Arc(0.5, 0.68, 0.42, 0.32, -135, 150))};
    g[6] = {Arc(0.58, 0.68, 0.48, 0.68, -70, -180), Arc(0.5, 0.7, 0.4, 0.3, 0, 360)};
    g[7] = {{{0.05, 0.0}, {0.95, 0.0}, {0.35, 1.0}}};
    g[8] = {Arc(0.5, 0.25, 0.34, 0.25, 0, 360), Arc(0.5, 0.72, 0.42, 0.28, 0, 360)};
    g[9] = Rotated(g[6]);
    return g;
  }();
  return kGlyphs;
}

// Coverage mask of thick strokes; painted with one colour at the end.
class Canvas {
 public:
  Canvas(int w, int h) : w_(w), h_(h), mask_(size_t(w * h), 0.0) {}

  void Line(Pt a, Pt b, double width) {
    const double r = width / 2;
    const int x0 = std::max(0, int(std::floor(std::min(a.x, b.x) - r - 1)));
    const int x1 = std::min(w_ - 1, int(std::ceil(std::max(a.x, b.x) + r + 1)));
    const int y0 = std::max(0, int(std::floor(std::min(a.y, b.y) - r - 1)));
    const int y1 = std::min(h_ - 1, int(std::ceil(std::max(a.y, b.y) + r + 1)));
    const double dx = b.x - a.x, dy = b.y - a.y, len2 = dx * dx + dy * dy;
    for (int y = y0; y <= y1; ++y)
      for (int x = x0; x <= x1; ++x) {
        const double px = x + 0.5 - a.x, py = y + 0.5 - a.y;
        const double t = len2 > 0 ? std::clamp((px * dx + py * dy) / len2, 0.0, 1.0) : 0.0;
        const double d = std::hypot(px - t * dx, py - t * dy);
        const double cover = std::clamp(r - d + 0.5, 0.0, 1.0);
        double& m = mask_[size_t(y * w_ + x)];
        m = std::max(m, cover);
      }
  }

  void Polyline(const Stroke& s, double width) {
    for (size_t i = 1; i < s.size(); ++i) Line(s[i - 1], s[i], width);
  }

  double At(int x, int y) const { return mask_[size_t(y * w_ + x)]; }

 private:
  int w_, h_;
  std::vector<double> mask_;
};

}  // namespace

base::Result<std::string> RenderCaptchaPNG(std::string_view digits) {
  constexpr int kW = kCaptchaWidth, kH = kCaptchaHeight;
  std::mt19937_64 rng(std::random_device{}());
  auto uni = [&](double lo, double hi) { return std::uniform_real_distribution<double>(lo, hi)(rng); };

  Canvas ink(kW, kH);
  const double cell = double(kW) / std::max<size_t>(digits.size(), 1);
  for (size_t i = 0; i < digits.size(); ++i) {
    const char c = digits[i];
    if (c < '0' || c > '9') continue;
    const double gw = uni(20, 26), gh = uni(40, 50);
    const double angle = uni(-0.3, 0.3), slant = uni(-0.2, 0.2);
    const double cx = cell * (i + 0.5) + uni(-3, 3), cy = kH / 2.0 + uni(-5, 5);
    const double ca = std::cos(angle), sa = std::sin(angle);
    const double width = uni(3.5, 5);
    for (const Stroke& s : Glyphs()[size_t(c - '0')]) {
      Stroke placed;
      for (Pt p : s) {
        const double lx = (p.x - 0.5) * gw + (0.5 - p.y) * gh * slant, ly = (p.y - 0.5) * gh;
        placed.push_back({cx + lx * ca - ly * sa, cy + lx * sa + ly * ca});
      }
      ink.Polyline(placed, width);
    }
  }
  // Wavy lines across the digits, in the same ink, so that the strokes cannot
  // be told apart from the noise by colour.
  for (int n = 0; n < 2; ++n) {
    const double base = uni(20, kH - 20), amp = uni(6, 14), period = uni(60, 140), phase = uni(0, 6.3);
    const double width = uni(1.5, 2.5);
    Stroke wave;
    for (int x = -4; x <= kW + 4; x += 3)
      wave.push_back({double(x), base + amp * std::sin(x * 2 * std::numbers::pi / period + phase)});
    ink.Polyline(wave, width);
  }

  const std::array<double, 3> bg = {uni(225, 255), uni(225, 255), uni(225, 255)};
  const std::array<double, 3> fg = {uni(0, 90), uni(0, 90), uni(0, 120)};
  std::vector<uint8_t> rgb(size_t(kW * kH * 3));
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) {
      const double m = ink.At(x, y);
      for (int k = 0; k < 3; ++k) rgb[size_t((y * kW + x) * 3 + k)] = uint8_t(std::lround(bg[k] * (1 - m) + fg[k] * m));
    }
  // Speckles of random colour.
  for (int n = 0; n < 300; ++n) {
    const int x = std::uniform_int_distribution<int>(0, kW - 1)(rng);
    const int y = std::uniform_int_distribution<int>(0, kH - 1)(rng);
    for (int k = 0; k < 3; ++k) rgb[size_t((y * kW + x) * 3 + k)] = uint8_t(uni(0, 255));
  }
  return EncodePNG(kW, kH, rgb);
}

}  // namespace authops
