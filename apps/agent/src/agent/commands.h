// Slash commands: a message starting with "/" and a quick action's name is
// wrapped in that action's prompt; one naming an installed skill carries the
// skill's text so the model follows it for this request.
#pragma once
#include <array>
#include <filesystem>
#include <string>
#include <string_view>

namespace brinvel {

namespace fs = std::filesystem;

struct QuickAction {
  std::string_view name;         // the command after "/"
  std::string_view description;  // one line for the slash popup
  std::string_view prompt_template;  // "{}" marks the user's words
};

// The desk's slash popup and the remote control list these too.
inline constexpr std::array<QuickAction, 5> QUICK_ACTIONS = {{
    {"plan", "Plan the work before changing anything",
     "Before changing anything, write a short step-by-step plan for this, with your assumptions and open questions, "
     "then wait for my go-ahead.\n\n{}"},
    {"grill-me", "Get questioned until the idea is sharp",
     "Interview me about this, one question per message. Push on weak spots and unstated assumptions until we both "
     "understand it clearly. Don't build anything yet.\n\n{}"},
    {"goal", "Set the goal for this conversation",
     "The goal for this conversation is below. Work toward it, report progress against it, and tell me when it's "
     "met.\n\nGoal: {}"},
    {"review", "Review work for bugs and risks",
     "Review this for bugs, risks and needless complexity. List findings by severity, with file and line where you "
     "can.\n\n{}"},
    {"explain", "Explain something simply", "Explain this clearly and briefly, with one concrete example.\n\n{}"},
}};

// The text to send for a message: expanded when it starts with a known
// command, otherwise unchanged. Never fails.
std::string expand_slash_command(std::string_view text, const fs::path& home);

}  // namespace brinvel
