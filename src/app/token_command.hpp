#pragma once
// The `token` subcommand: `add <user>` makes a user token and prints it on
// standard output, alone on its line, this once; `list` shows each token's
// user, hash prefix and times (never a token); `revoke <user|hash prefix>`
// removes tokens, which running servers notice within a second. Always ends
// the run: success, or the error text that the entry prints (exit code 1).
//
// Threading: single-threaded, run once from the start-up.
#include <expected>
#include <string>
#include <vector>

namespace qvz::token_command {

std::expected<void, std::string> run_token_command(const std::vector<std::string>& args);

}  // namespace qvz::token_command
