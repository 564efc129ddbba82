/*
 * Builds OpenGL programs from a vertex and a fragment source and looks up their uniforms.
 * link_program creates the program, has attach_shader compile and attach each stage, then links. A
 * failed step returns its message, the driver's log for compile and link errors, after the program
 * is deleted.
 */
#include "gui/gl_program.h"

#include <epoxy/gl.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace brinvel::gui {

// Vertices 0, 1 and 2 get p = (0, 0), (2, 0) and (0, 2), hence clip positions (-1, -1), (3, -1)
// and (-1, 3). The parts outside the viewport are clipped away, which leaves uv at 0 to 1.
const char* const FULL_VIEWPORT_VERTEX_SHADER = R"(#version 330 core
out vec2 uv;
void main() {
  // One triangle over the viewport, from the vertex index alone.
  vec2 p = vec2(float((gl_VertexID << 1) & 2), float(gl_VertexID & 2));
  uv = p;
  gl_Position = vec4(2.0 * p - 1.0, 0.0, 1.0);
}
)";

namespace {

template <class GetLength, class GetLog>
std::string info_log(GLuint object, GetLength get_length, GetLog get_log) {
  GLint len = 0;
  get_length(object, GL_INFO_LOG_LENGTH, &len);
  // At least one byte is kept, so strlen below finds a terminator even when the driver reports
  // length 0.
  std::string log(static_cast<size_t>(std::max(len, 1)), '\0');
  get_log(object, len, nullptr, log.data());
  log.resize(std::strlen(log.c_str()));
  return log;
}

// Compiles one stage and attaches it; the program keeps it alive.
Result<void> attach_shader(GLuint program, GLenum kind, const char* source) {
  const GLuint shader = glCreateShader(kind);
  if (shader == 0) return std::unexpected(std::string("The shader could not be created"));
  glShaderSource(shader, 1, &source, nullptr);
  glCompileShader(shader);
  GLint ok = 0;
  glGetShaderiv(shader, GL_COMPILE_STATUS, &ok);
  Result<void> result;
  if (ok) {
    glAttachShader(program, shader);
  } else {
    result = std::unexpected(info_log(shader, glGetShaderiv, glGetShaderInfoLog));
  }
  glDeleteShader(shader);
  return result;
}

}  // namespace

Result<uint32_t> link_program(const char* vertex_source, const char* fragment_source) {
  const GLuint program = glCreateProgram();
  if (program == 0) return std::unexpected(std::string("The shader program could not be created"));
  for (auto [kind, source] : {std::pair{GL_VERTEX_SHADER, vertex_source}, std::pair{GL_FRAGMENT_SHADER, fragment_source}}) {
    if (auto ok = attach_shader(program, kind, source); !ok) {
      // Also releases the vertex shader if it was attached before the fragment stage failed.
      glDeleteProgram(program);
      return std::unexpected(ok.error());
    }
  }
  glLinkProgram(program);
  GLint linked = 0;
  glGetProgramiv(program, GL_LINK_STATUS, &linked);
  if (!linked) {
    std::string log = info_log(program, glGetProgramiv, glGetProgramInfoLog);
    glDeleteProgram(program);
    return std::unexpected(std::move(log));
  }
  return program;
}

std::optional<int> uniform_location(uint32_t program, const char* name) {
  const GLint at = glGetUniformLocation(program, name);
  if (at < 0) return std::nullopt;
  return at;
}

}  // namespace brinvel::gui
