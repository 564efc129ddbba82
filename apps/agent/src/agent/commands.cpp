/*
 * Turns a message that starts with a slash into the longer text to send. The message is split into
 * a command and the words after it, then the command is looked up: a quick action wins over a
 * skill of the same name, and text that matches neither comes back unchanged.
 */
#include "agent/commands.h"

#include <fmt/format.h>

#include "base/text.h"
#include "store.h"

namespace brinvel {

namespace {

// Every "{}" of the template, without rescanning what was put in.
std::string fill_template(std::string_view tmpl, std::string_view words) {
  std::string out;
  for (size_t at; (at = tmpl.find("{}")) != std::string_view::npos; tmpl.remove_prefix(at + 2)) {
    out += tmpl.substr(0, at);
    out += words;
  }
  out += tmpl;
  return out;
}

}  // namespace

std::string expand_slash_command(std::string_view text, const fs::path& home) {
  if (!text.starts_with('/')) return std::string(text);
  std::string_view body = text.substr(1);

  // The command runs up to the first white space of any kind.
  std::string_view command = body, words;
  for (size_t pos = 0; pos < body.size();) {
    // decode_utf8 moves pos past the character, so start keeps where it began: "/plan  fix it"
    // gives "plan" and "fix it".
    size_t start = pos;
    if (is_space(decode_utf8(body, pos))) {
      command = body.substr(0, start);
      words = trim(body.substr(start));
      break;
    }
  }

  for (const auto& action : QUICK_ACTIONS) {
    if (action.name == command)
      return fill_template(action.prompt_template, words.empty() ? std::string_view("(the current work)") : words);
  }

  auto skill = read_skill(home, command);
  if (!skill) return std::string(text);
  return fmt::format("Use the \"{0}\" skill below for this request.\n\n<skill name=\"{0}\">\n{1}\n</skill>\n\n{2}",
                     command, trim(*skill), words.empty() ? std::string_view("Apply it to the current work.") : words);
}

}  // namespace brinvel
