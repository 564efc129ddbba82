#include "desk/code/code_composer.h"

namespace brinvel {

bool code_composer(Desk& desk, const gui::Ui& ui, const gui::Rect& rect, float appear, std::string_view salt,
                   ComposerState state) {
  // An at sign in the text is plain text: the hint's mention has no function.
  const ComposerKind kind{.code = true,
                          .hint = "Describe a change, or @ to mention a file",
                          .text_id = gui::Id::of("code_text", salt),
                          .send_id = gui::Id::of("code_send", salt),
                          .attach_id = gui::Id::of("cc", salt, "att"),
                          .close_base = gui::Id::of("catt_x", salt),
                          .setup_strip = false};
  return composer_card(desk, ui, rect, appear, salt, state, kind);
}

}  // namespace brinvel
