// Connector accounts (Google, GitHub, Notion): five status rows for the
// views, the token files under connectors/, the sign-in through the account
// service with its poll, disconnecting, and the status refresh at start-up.
#pragma once
#include <array>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/clock.h"
#include "base/json.h"
#include "base/result.h"

namespace brinvel {

struct ConnectorStatus {
  enum class Tag { Checking, Connected, NotConnected, Unavailable, Waiting };
  Tag tag = Tag::Checking;
  std::string text;  // Connected: the account name; Unavailable: the message
  bool operator==(const ConnectorStatus&) const = default;
};

// Rows: 0 Google Drive, 1 Gmail, 2 Calendar, 3 GitHub, 4 Notion.
using ConnectorRows = std::array<ConnectorStatus, 5>;
using ConnectorSlot = std::shared_ptr<Shared<ConnectorRows>>;

std::filesystem::path connector_file_path(const std::string& id);
std::optional<std::string> connector_account_name(const std::string& id);
ConnectorStatus connector_status(bool signed_in, const std::string& id, const std::string& label);
std::optional<std::string> gh_cli_account();

void spawn_connector_status_refresh(const ConnectorSlot& slot);
void refresh_connector_status_task(const ConnectorSlot& slot);
// Returns the sign-in page to open; the rows wait while a poll thread runs.
Result<std::string> start_connector_sign_in(size_t index, const ConnectorSlot& slot,
                                            std::shared_ptr<Clock> clock = system_clock());
void poll_connector_sign_in(const std::string& state, const std::string& id, const std::vector<size_t>& rows,
                            const ConnectorSlot& slot, const std::shared_ptr<Clock>& clock);
Result<std::string> save_connector_token(const std::string& id, json token);
void disconnect_connector(size_t index, const ConnectorSlot& slot);

}  // namespace brinvel
