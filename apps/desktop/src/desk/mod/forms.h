// The two form popups the settings pages open: the API key entry (popup
// kind 12, for the API_PROVIDERS row in its arg) and the add-MCP-server form
// (kind 13). Their texts live in the desk, so a half-typed entry survives
// frames; the openers clear them before toggling.
#pragma once
#include "desk/mod/popup.h"

namespace brinvel {

// Saves the key text for provider row `row`: a blank text does nothing; a
// stored key clears the text, closes the popup and says so; a refused one
// shows the key store's reason and keeps everything.
void submit_api_key(Desk& desk, uint64_t row);
// Adds the server of the two form texts and starts connecting it, or shows
// why the form can't be read.
void submit_mcp_server(Desk& desk);

}  // namespace brinvel
