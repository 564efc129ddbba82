/*
 * Runs a gui Context with no window. Input calls queue events in pending_; frame() hands them over
 * as one RawInput, runs the app, renders into an offscreen framebuffer and then carries out the
 * commands the app issued. The output it keeps feeds find() and click_label(), and the context's
 * latest pixels-per-point converts later positions. frame(), pixel() and screenshot() make this
 * object's EGL context current first, while resize() relies on its caller for that.
 */
#include "gui/headless.h"

#include <epoxy/egl.h>
#include <epoxy/gl.h>

#include <cmath>

namespace brinvel::gui {

Result<std::unique_ptr<Headless>> Headless::create(HeadlessOptions options) {
  std::unique_ptr<Headless> h(new Headless());
  auto ok = h->init(options);
  if (!ok) return fail(ok.error());
  return h;
}

Result<void> Headless::init(const HeadlessOptions& o) {
  EGLDisplay dpy = eglGetPlatformDisplayEXT(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr);
  if (dpy == EGL_NO_DISPLAY) return fail("No surfaceless EGL display");
  EGLint major = 0, minor = 0;
  if (!eglInitialize(dpy, &major, &minor)) return fail("EGL could not be initialised");
  if (!eglBindAPI(EGL_OPENGL_API)) return fail("EGL has no OpenGL");
  const EGLint ctx_attrs[] = {EGL_CONTEXT_MAJOR_VERSION, 3, EGL_CONTEXT_MINOR_VERSION, 3,
                              EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
  // No config is needed because no EGL surface is ever attached; drawing goes to the framebuffer
  // object.
  EGLContext ctx = eglCreateContext(dpy, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, ctx_attrs);
  if (ctx == EGL_NO_CONTEXT) return fail("No OpenGL 3.3 context from EGL");
  if (!eglMakeCurrent(dpy, EGL_NO_SURFACE, EGL_NO_SURFACE, ctx)) return fail("EGL context could not be made current");
  // Stored only once the context is current: the destructor takes a null context_ to mean there is
  // no GL work to undo. A later failure here is cleaned up there, where deleting names still 0 is
  // ignored by GL.
  display_ = dpy;
  context_ = ctx;
  ppp_ = o.pixels_per_point;
  clear_ = o.clear;
  ctx_ = std::make_unique<Context>();
  // Capturing this is sound because the object lives on the heap and cannot be copied or moved.
  ctx_->set_clock([this] { return time_; });
  auto gl = ctx_->init_gl();
  if (!gl) return fail(gl.error());
  if (o.system_fonts) {
    auto defs = system_font_definitions();
    if (!defs) return fail(defs.error());
    ctx_->set_fonts(std::move(*defs));
  }
  glGenFramebuffers(1, &fbo_);
  glGenRenderbuffers(1, &color_rb_);
  resize(o.size);
  return {};
}

// Takes points without zoom: 884 x 552 at ppp_ 1.5 gives 1326 x 828 pixels.
void Headless::resize(Vec2 size) {
  size_ = size;
  width_px_ = static_cast<int>(std::lround(size.x * ppp_));
  height_px_ = static_cast<int>(std::lround(size.y * ppp_));
  glBindRenderbuffer(GL_RENDERBUFFER, color_rb_);
  glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, width_px_, height_px_);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, color_rb_);
}

Headless::~Headless() {
  if (context_ == nullptr) return;
  eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, context_);
  // Must go before the EGL context does; left to member destruction, it would run with no GL
  // context current.
  ctx_.reset();
  glDeleteFramebuffers(1, &fbo_);
  glDeleteRenderbuffers(1, &color_rb_);
  eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  eglDestroyContext(display_, context_);
}

const FrameOutput& Headless::frame(const App& app) {
  eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, context_);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
  RawInput raw = std::move(pending_);
  // A moved-from RawInput has unspecified contents, so start afresh; events queued while the app
  // runs then wait for the next frame.
  pending_ = RawInput{};
  raw.time = time_;
  raw.screen_size_px = Vec2(static_cast<float>(width_px_), static_cast<float>(height_px_));
  raw.native_pixels_per_point = ppp_;
  raw.window = window_;
  Ui ui = ctx_->begin_frame(raw);
  if (app) app(ui);
  output_ = ctx_->end_frame();
  // Bound again in case the app or the context bound another framebuffer meanwhile.
  glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
  ctx_->render(width_px_, height_px_, clear_);
  for (ViewportCommand& c : output_.commands) {
    if (auto* shot = std::get_if<viewport::Screenshot>(&c); shot && shot->done) shot->done(screenshot());
    // The requested size counts zoomed points, and resize() applies only ppp_. At zoom 1.25 and
    // ppp_ 2, a width of 400 becomes 500, then 1000 pixels.
    if (auto* size = std::get_if<viewport::InnerSize>(&c)) resize(size->size * ctx_->zoom_factor());
  }
  return output_;
}

void Headless::settle(const App& app, int max_frames) {
  for (int i = 0; i < max_frames; ++i) {
    frame(app);
    // Stops when no repaint is wanted or only a delayed one, since time_ does not advance in this
    // loop.
    if (!output_.repaint_after || *output_.repaint_after > 0) break;
  }
}

namespace {
Vec2 to_px(Vec2 p, float ppp) { return p * ppp; }
}  // namespace

float Headless::scale() const { return ctx_ && ctx_->pixels_per_point() > 0 ? ctx_->pixels_per_point() : ppp_; }

void Headless::move(Vec2 pos) {
  pointer_ = pos;
  pending_.events.push_back(event::PointerMoved{to_px(pos, scale())});
}
void Headless::leave() {
  pointer_.reset();
  pending_.events.emplace_back(std::in_place_type<event::PointerGone>);
}
void Headless::press(PointerButton b) {
  pending_.events.push_back(event::Button{to_px(pointer_.value_or(Vec2()), scale()), b, true, mods_});
}
void Headless::release(PointerButton b) {
  pending_.events.push_back(event::Button{to_px(pointer_.value_or(Vec2()), scale()), b, false, mods_});
}
void Headless::scroll(Vec2 delta) { pending_.events.push_back(event::Scroll{to_px(delta, scale())}); }
void Headless::type(std::string_view text) { pending_.events.push_back(event::Text{std::string(text)}); }
void Headless::key_down(Key k, Modifiers mods) {
  // Kept so that button events queued before key_up() carry the same modifiers, as in a
  // shift-click; key_up() clears them all.
  mods_ = mods;
  pending_.events.push_back(event::KeyInput{k, true, false, mods});
}
void Headless::key_up(Key k, Modifiers mods) {
  pending_.events.push_back(event::KeyInput{k, false, false, mods});
  mods_ = {};
}
void Headless::key(Key k, Modifiers mods) {
  key_down(k, mods);
  key_up(k, mods);
}

Color32 Headless::pixel(Vec2 pos) const {
  eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, context_);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
  const int x = static_cast<int>(std::floor(pos.x * scale()));
  const int y = static_cast<int>(std::floor(pos.y * scale()));
  if (x < 0 || y < 0 || x >= width_px_ || y >= height_px_) return {};
  uint8_t p[4] = {};
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  // GL counts rows from the bottom: with a height of 552, y 0 reads row 551.
  glReadPixels(x, height_px_ - 1 - y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p);
  return {p[0], p[1], p[2], p[3]};
}

ImageRgba Headless::screenshot() const {
  eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, context_);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
  return ctx_->read_pixels(width_px_, height_px_);
}

// Returns a copy, which stays valid when the next frame replaces output_; with duplicate labels
// the first wins.
std::optional<WidgetInfo> Headless::find(std::string_view label) const {
  for (const WidgetInfo& w : output_.widgets)
    if (w.label == label) return w;
  return std::nullopt;
}

bool Headless::click_label(std::string_view label, const App& app, PointerButton b) {
  auto w = find(label);
  if (!w) return false;
  move(w->rect.center());
  press(b);
  frame(app);
  release(b);
  frame(app);
  return true;
}

void Headless::click_at(Vec2 pos, const App& app, PointerButton b) {
  move(pos);
  frame(app);
  press(b);
  frame(app);
  release(b);
  frame(app);
}

}  // namespace brinvel::gui
