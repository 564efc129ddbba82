// The desk side of the ChatGPT sign-in: where the record lives, the name
// shown for it, and a sign-in run on a task thread whose outcome the screens
// read from a shared state.
#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/channel.h"

namespace brinvel {

struct ChatgptSignIn {
  enum class State { Idle, InProgress, Done, Failed };
  State state = State::Idle;
  std::string message;  // Failed
  bool operator==(const ChatgptSignIn&) const = default;
};
using ChatgptSignInHandle = std::shared_ptr<Shared<ChatgptSignIn>>;
using PageOpenerFn = std::function<void(const std::string& url)>;

std::filesystem::path chatgpt_auth_path();
// The record's e-mail, "ChatGPT account" when it has none, none without a record.
std::optional<std::string> chatgpt_account_label();
// Starts the sign-in on a detached thread unless one is in progress.
void start_chatgpt_sign_in(const ChatgptSignInHandle& state, PageOpenerFn opener = {});
void chatgpt_sign_in_task(const ChatgptSignInHandle& state, const PageOpenerFn& opener);

}  // namespace brinvel
