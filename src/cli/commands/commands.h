#pragma once
// One function per command, each defined in the file of its group.
#include "cli/commands/command.h"

namespace lark {

Command poll_command();    // poll_command.cpp
Command listen_command();  // poll_command.cpp
Command stop_command();    // stop_command.cpp
Command send_command();    // send_commands.cpp
Command alarm_command();   // send_commands.cpp
Command agents_command();  // listing_commands.cpp
Command status_command();  // listing_commands.cpp
Command queue_command();   // listing_commands.cpp
Command release_command(); // held_commands.cpp
Command discard_command(); // held_commands.cpp
Command alarms_command();  // alarm_commands.cpp
Command cancel_command();  // alarm_commands.cpp
Command relay_command();   // relay_command.cpp
Command help_command();    // cli/cli.cpp

}  // namespace lark
