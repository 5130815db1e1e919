// The client's commands, one function each: `command` is the name it was
// called by, for messages; each returns the exit status.
#ifndef MIRDAFLUX_TOOLS_CLIENT_COMMANDS_H_
#define MIRDAFLUX_TOOLS_CLIENT_COMMANDS_H_

#include "options.h"

namespace mirdaflux {

// tx: one transaction, or a poll of many (transaction_command.cpp).
int RunTransaction(const char* command, const Args& args);
// burst: a burst request and its blocks (burst_command.cpp).
int RunBurst(const char* command, const Args& args);
// send and receive: raw bytes (raw_commands.cpp).
int RunSend(const char* command, const Args& args);
int RunReceive(const char* command, const Args& args);
// lock: the port lock held for a while (lock_command.cpp).
int RunLock(const char* command, const Args& args);
// status: the view, once or watched (status_command.cpp).
int RunStatus(const char* command, const Args& args);

}  // namespace mirdaflux

#endif  // MIRDAFLUX_TOOLS_CLIENT_COMMANDS_H_
