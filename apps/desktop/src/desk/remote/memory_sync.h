// Memory sync: while a phone is paired, MEMORY.md and USER.md are kept in step
// with the account service's copies; memory-sync.json holds the last state
// both sides agreed on. Runs on the poll thread.
#pragma once
#include <filesystem>

#include "desk/remote/remote.h"

namespace brinvel {

// memory-sync.json in the home folder.
std::filesystem::path memory_sync_base_path();

// One run over "memory" then "user". Any failure ends the run with
// memory-sync.json untouched; an unreadable memory file is never replaced.
void run_memory_sync(const RemoteLinkSetup& setup);

// Forgets the agreed state, so that the next account does not merge against
// this one's memory. Call after signing out.
void forget_memory_sync();

// Every way of signing out: sign_out, then forget_memory_sync. Otherwise the
// next account's copy, compared with this account's base, replaces the local
// memory files.
void sign_out_and_forget_memory_sync();

}  // namespace brinvel
