/*
 * Runs the ChatGPT sign-in on its own thread and reports through a shared state, which goes to
 * InProgress at the start and to Done or Failed at the end. The sign-in and the account label use
 * the same record path.
 */
#include "desk/system/chatgpt.h"

#include <thread>

#include "model/chatgpt/auth.h"
#include "model/chatgpt/sign_in.h"
#include "desk/system/links.h"
#include "desk/system/settings.h"

namespace brinvel {

std::filesystem::path chatgpt_auth_path() { return desk_home_dir() / "chatgpt.json"; }

std::optional<std::string> chatgpt_account_label() {
  auto auth = load_auth(chatgpt_auth_path());
  if (!auth) return std::nullopt;
  return auth->email.empty() ? std::string("ChatGPT account") : auth->email;
}

void start_chatgpt_sign_in(const ChatgptSignInHandle& state, PageOpenerFn opener) {
  // Test and claim share one call, since two callers could otherwise both find the state free.
  bool started = state->with([](ChatgptSignIn& s) {
    if (s.state == ChatgptSignIn::State::InProgress) return false;
    s = {.state = ChatgptSignIn::State::InProgress};
    return true;
  });
  if (!started) return;  // never two sign-ins at once from one screen
  if (!opener) opener = open_sign_in_page;
  // Handle and opener are copied because the detached thread can outlive the caller's references.
  std::thread([state, opener] { chatgpt_sign_in_task(state, opener); }).detach();
}

void chatgpt_sign_in_task(const ChatgptSignInHandle& state, const PageOpenerFn& opener) {
  auto result = chatgpt_sign_in(chatgpt_auth_path(), opener);
  state->set(result ? ChatgptSignIn{.state = ChatgptSignIn::State::Done}
                    : ChatgptSignIn{.state = ChatgptSignIn::State::Failed, .message = result.error()});
}

}  // namespace brinvel
