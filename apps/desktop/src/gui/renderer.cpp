/*
 * Draws finished Dear ImGui draw lists with OpenGL 3.3 and manages the textures they name.
 * Creation builds one shader program and one set of buffers, which rendering reuses for each list.
 * Rendering saves the bound framebuffer, sets the GL state, clears, then uploads each list and
 * walks its commands, either drawing triangles or running a queued paint callback. Blending is
 * premultiplied throughout, from shaders to texture contents. The GL context must be current for
 * all of this, including destruction.
 */
#include "gui/renderer.h"

#include <epoxy/gl.h>
#include <imgui.h>

#include <cstddef>
#include <string>

namespace brinvel::gui {

// The body is empty because only the address matters: render compares it to recognise commands
// that carry a PaintCallbackRecord.
void paint_callback_marker(const ImDrawList*, const ImDrawCmd*) {}

namespace {

// Takes straight-alpha vertex colours and premultiplies them, so white at alpha 0.5 becomes 0.5 in
// all four channels. The attribute locations must match the pointers set in create.
const char* VERTEX_SHADER = R"(#version 330 core
layout(location = 0) in vec2 a_pos;
layout(location = 1) in vec2 a_uv;
layout(location = 2) in vec4 a_color;
uniform mat4 u_proj;
out vec2 v_uv;
out vec4 v_color;
void main() {
  v_uv = a_uv;
  v_color = vec4(a_color.rgb * a_color.a, a_color.a);
  gl_Position = u_proj * vec4(a_pos, 0.0, 1.0);
}
)";

// Multiplies two premultiplied colours, so texels must be premultiplied too or translucent edges
// come out too bright.
const char* FRAGMENT_SHADER = R"(#version 330 core
in vec2 v_uv;
in vec4 v_color;
uniform sampler2D u_tex;
out vec4 o_color;
void main() { o_color = v_color * texture(u_tex, v_uv); }
)";

Result<GLuint> compile(GLenum kind, const char* source) {
  GLuint shader = glCreateShader(kind);
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  GLint ok = 0;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    char log[1024] = {};
    glGetShaderInfoLog(shader, sizeof log, nullptr, log);
    glDeleteShader(shader);
    return fail(std::string("Shader compilation failed: ") + log);
  }
  return shader;
}

}  // namespace

Result<std::unique_ptr<GlRenderer>> GlRenderer::create() {
  // epoxy encodes the version as ten times the major plus the minor, so 3.3 is 33.
  if (epoxy_gl_version() < 33) return fail("OpenGL 3.3 is not available");
  // The object owns the program from the start, so a failed link deletes it through the
  // destructor.
  std::unique_ptr<GlRenderer> r(new GlRenderer());
  auto vs = compile(GL_VERTEX_SHADER, VERTEX_SHADER);
  if (!vs) return fail(vs.error());
  auto fs = compile(GL_FRAGMENT_SHADER, FRAGMENT_SHADER);
  if (!fs) return fail(fs.error());
  r->program_ = glCreateProgram();
  glAttachShader(r->program_, *vs);
  glAttachShader(r->program_, *fs);
  glLinkProgram(r->program_);
  // An attached shader is only marked for deletion and lives on until the program goes.
  glDeleteShader(*vs);
  glDeleteShader(*fs);
  GLint ok = 0;
  glGetProgramiv(r->program_, GL_LINK_STATUS, &ok);
  if (!ok) return fail("Shader program failed to link");
  r->proj_location_ = glGetUniformLocation(r->program_, "u_proj");
  r->tex_location_ = glGetUniformLocation(r->program_, "u_tex");

  glGenVertexArrays(1, &r->vao_);
  glGenBuffers(1, &r->vbo_);
  glGenBuffers(1, &r->ebo_);
  // The vertex array records the element buffer binding and the attribute layout, so it must be
  // bound before both are set.
  glBindVertexArray(r->vao_);
  glBindBuffer(GL_ARRAY_BUFFER, r->vbo_);
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, r->ebo_);
  glEnableVertexAttribArray(0);
  glEnableVertexAttribArray(1);
  glEnableVertexAttribArray(2);
  // Each pointer call captures the buffer bound to GL_ARRAY_BUFFER at that moment.
  glVertexAttribPointer(0, 2, GL_FLOAT, GL_FALSE, sizeof(ImDrawVert), reinterpret_cast<void*>(offsetof(ImDrawVert, pos)));
  glVertexAttribPointer(1, 2, GL_FLOAT, GL_FALSE, sizeof(ImDrawVert), reinterpret_cast<void*>(offsetof(ImDrawVert, uv)));
  // Normalised bytes: 255 reaches the shader as 1.0.
  glVertexAttribPointer(2, 4, GL_UNSIGNED_BYTE, GL_TRUE, sizeof(ImDrawVert), reinterpret_cast<void*>(offsetof(ImDrawVert, col)));
  glBindVertexArray(0);
  return r;
}

GlRenderer::~GlRenderer() {
  if (program_) glDeleteProgram(program_);
  if (vbo_) glDeleteBuffers(1, &vbo_);
  if (ebo_) glDeleteBuffers(1, &ebo_);
  if (vao_) glDeleteVertexArrays(1, &vao_);
}

// Sets everything drawing relies on rather than assuming it, since render calls this again after a
// paint callback.
void GlRenderer::setup_state(int w, int h) {
  glBindFramebuffer(GL_FRAMEBUFFER, static_cast<GLuint>(target_framebuffer_));
  glViewport(0, 0, w, h);
  glEnable(GL_BLEND);
  glBlendEquation(GL_FUNC_ADD);
  // The source factor is GL_ONE because the colour has already been multiplied by its alpha.
  glBlendFunc(GL_ONE, GL_ONE_MINUS_SRC_ALPHA);
  glDisable(GL_CULL_FACE);
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_STENCIL_TEST);
  glEnable(GL_SCISSOR_TEST);
  // Colours are written as given, without sRGB conversion.
  glDisable(GL_FRAMEBUFFER_SRGB);
  glPolygonMode(GL_FRONT_AND_BACK, GL_FILL);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
  glUseProgram(program_);
  // Column-major, mapping top-down pixels to clip space. At 800 by 600, x 400 maps to 0 and y 600
  // maps to -1, the bottom edge. The program must already be in use for the uniforms to reach it.
  const float proj[16] = {2.0f / w, 0, 0, 0, 0, -2.0f / h, 0, 0, 0, 0, -1, 0, -1, 1, 0, 1};
  glUniformMatrix4fv(proj_location_, 1, GL_FALSE, proj);
  glUniform1i(tex_location_, 0);
  glActiveTexture(GL_TEXTURE0);
  glBindVertexArray(vao_);
  glBindBuffer(GL_ARRAY_BUFFER, vbo_);
  glBindBuffer(GL_ELEMENT_ARRAY_BUFFER, ebo_);
}

void GlRenderer::render(std::span<ImDrawList* const> lists, int w, int h, float ppp, Color32 clear) {
  // A zero size would divide by zero in the projection.
  if (w <= 0 || h <= 0) return;
  // Remembered so that setup_state can return to the caller's framebuffer after a callback binds
  // another.
  glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &target_framebuffer_);
  setup_state(w, h);
  // glClear obeys the scissor, so a leftover box would leave part of the target uncleared.
  glDisable(GL_SCISSOR_TEST);
  glClearColor(clear.r / 255.0f, clear.g / 255.0f, clear.b / 255.0f, clear.a / 255.0f);
  glClear(GL_COLOR_BUFFER_BIT);
  glEnable(GL_SCISSOR_TEST);

  for (const ImDrawList* list : lists) {
    glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(list->VtxBuffer.Size * sizeof(ImDrawVert)),
                 list->VtxBuffer.Data, GL_STREAM_DRAW);
    glBufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(list->IdxBuffer.Size * sizeof(ImDrawIdx)),
                 list->IdxBuffer.Data, GL_STREAM_DRAW);
    for (const ImDrawCmd& cmd : list->CmdBuffer) {
      const float cx0 = std::max(cmd.ClipRect.x, 0.0f), cy0 = std::max(cmd.ClipRect.y, 0.0f);
      const float cx1 = std::min(cmd.ClipRect.z, static_cast<float>(w));
      const float cy1 = std::min(cmd.ClipRect.w, static_cast<float>(h));
      // Skips empty clips; glScissor rejects a negative width or height.
      if (cx1 <= cx0 || cy1 <= cy0) continue;
      // GL counts rows from the bottom: with h 600, a clip from y 100 to 150 gives sy 450 and sh
      // 50.
      const int sx = static_cast<int>(cx0), sy = static_cast<int>(h - cy1);
      const int sw = static_cast<int>(cx1 - cx0), sh = static_cast<int>(cy1 - cy0);
      if (cmd.UserCallback != nullptr) {
        // Other callbacks, including Dear ImGui's own reset request, are ignored.
        if (cmd.UserCallback != &paint_callback_marker) continue;
        auto* rec = static_cast<PaintCallbackRecord*>(cmd.UserCallbackData);
        PaintCallbackInfo info;
        info.rect = rec->rect;
        // This is the command's clip in points, not cut to the callback's rectangle; clip_px below
        // is.
        info.clip = Rect(cx0 / ppp, cy0 / ppp, cx1 / ppp, cy1 / ppp);
        info.pixels_per_point = ppp;
        const float rx0 = rec->rect.min.x * ppp, ry1 = rec->rect.max.y * ppp;
        // The viewport covers the whole rectangle even where it is clipped or off screen, so the
        // content keeps its scale and the scissor does the cutting. A bottom edge at 60 points
        // with scale 2 and h 600 gives y 480.
        info.viewport_px[0] = static_cast<int>(std::lround(rx0));
        info.viewport_px[1] = static_cast<int>(std::lround(h - ry1));
        info.viewport_px[2] = static_cast<int>(std::lround(rec->rect.width() * ppp));
        info.viewport_px[3] = static_cast<int>(std::lround(rec->rect.height() * ppp));
        // The callback draws inside its rectangle: scissor to rect and clip together.
        const int rx = info.viewport_px[0], ry = info.viewport_px[1];
        const int csx = std::max(sx, rx), csy = std::max(sy, ry);
        const int csx1 = std::min(sx + sw, rx + info.viewport_px[2]);
        const int csy1 = std::min(sy + sh, ry + info.viewport_px[3]);
        // Nothing of the rectangle shows, so the callback does not run at all.
        if (csx1 <= csx || csy1 <= csy) continue;
        info.clip_px[0] = csx;
        info.clip_px[1] = csy;
        info.clip_px[2] = csx1 - csx;
        info.clip_px[3] = csy1 - csy;
        info.screen_width_px = w;
        info.screen_height_px = h;
        glViewport(info.viewport_px[0], info.viewport_px[1], info.viewport_px[2], info.viewport_px[3]);
        glScissor(info.clip_px[0], info.clip_px[1], info.clip_px[2], info.clip_px[3]);
        if (rec->fn) rec->fn(info);
        // The callback may have changed anything; put our state back and
        // re-upload this list, whose buffers it may have replaced.
        setup_state(w, h);
        glBufferData(GL_ARRAY_BUFFER, static_cast<GLsizeiptr>(list->VtxBuffer.Size * sizeof(ImDrawVert)),
                     list->VtxBuffer.Data, GL_STREAM_DRAW);
        glBufferData(GL_ELEMENT_ARRAY_BUFFER, static_cast<GLsizeiptr>(list->IdxBuffer.Size * sizeof(ImDrawIdx)),
                     list->IdxBuffer.Data, GL_STREAM_DRAW);
        continue;
      }
      glScissor(sx, sy, sw, sh);
      // The texture id carries the GL texture name itself.
      glBindTexture(GL_TEXTURE_2D, static_cast<GLuint>(reinterpret_cast<intptr_t>(cmd.TextureId)));
      // Indices count from the command's vertex offset, which lets 16-bit indices serve a list
      // with more than 65,536 vertices.
      glDrawElementsBaseVertex(GL_TRIANGLES, static_cast<GLsizei>(cmd.ElemCount),
                               sizeof(ImDrawIdx) == 2 ? GL_UNSIGNED_SHORT : GL_UNSIGNED_INT,
                               reinterpret_cast<void*>(cmd.IdxOffset * sizeof(ImDrawIdx)),
                               static_cast<GLint>(cmd.VtxOffset));
    }
  }
  // Only the scissor test, vertex array and program are reset; blending, viewport and the other
  // settings stay as drawing left them.
  glDisable(GL_SCISSOR_TEST);
  glBindVertexArray(0);
  glUseProgram(0);
}

uint32_t GlRenderer::create_texture(const uint8_t* rgba, int w, int h, bool linear) {
  GLuint name = 0;
  glGenTextures(1, &name);
  glBindTexture(GL_TEXTURE_2D, name);
  const GLint filter = linear ? GL_LINEAR : GL_NEAREST;
  // The default minification filter expects mipmaps; with only level 0 uploaded, the texture would
  // be incomplete without this.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
  return name;
}

uint32_t GlRenderer::create_alpha_texture(const uint8_t* alpha, int w, int h) {
  GLuint name = 0;
  glGenTextures(1, &name);
  glBindTexture(GL_TEXTURE_2D, name);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  // One stored byte feeds all four channels, so 128 reads as about 0.5 in each and tinting works
  // as for colour textures.
  const GLint swizzle[4] = {GL_RED, GL_RED, GL_RED, GL_RED};  // premultiplied white
  glTexParameteriv(GL_TEXTURE_2D, GL_TEXTURE_SWIZZLE_RGBA, swizzle);
  // Rows of single bytes can have any length; with the default alignment of 4, a row of 5 would be
  // read as 8.
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_R8, w, h, 0, GL_RED, GL_UNSIGNED_BYTE, alpha);
  return name;
}

// Allocates the storage anew, so the size may change while the name and its filters stay.
void GlRenderer::update_texture(uint32_t name, const uint8_t* rgba, int w, int h) {
  glBindTexture(GL_TEXTURE_2D, name);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
}

void GlRenderer::update_texture_region(uint32_t name, int x, int y, int w, int h, const uint8_t* rgba, int row_pixels) {
  glBindTexture(GL_TEXTURE_2D, name);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
  // Lets a region be read straight out of a larger image: for a 16-pixel patch inside a
  // 1024-pixel-wide one, rgba points at the patch's first pixel and row_pixels is 1024.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, row_pixels);
  glTexSubImage2D(GL_TEXTURE_2D, 0, x, y, w, h, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
  // Back to tightly packed rows, which update_texture relies on without setting it.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
}

// Draw lists still to be rendered must no longer use the name; GL ignores 0.
void GlRenderer::delete_texture(uint32_t name) {
  GLuint n = name;
  glDeleteTextures(1, &n);
}

}  // namespace brinvel::gui
