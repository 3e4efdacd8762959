// Start-up, the setup hook, tray and window events, and the command dispatcher.
#pragma once

#include "shell.h"

namespace corvane {

// Handles one call admitted by the shell. Returns false when the name is not one of
// the thirteen commands (nothing has been sent; the shell rejects with
// "Command {cmd} not found"); otherwise the call gets exactly one reply, now or from a task.
bool dispatch_command(CommandCall& call, Shell& shell);

}  // namespace corvane
