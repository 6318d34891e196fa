#pragma once
// The application's 43 commands: name, mode, argument keys with their readers, and body.
#include <span>
#include <string>

#include "lib/dispatcher.h"

namespace lib {

std::span<const Command> CommandTable();

// `greet`: "Hello, " + name + "!" and a fixed sentence.
Outcome Greet(platform::Shell& shell, std::string name);

}  // namespace lib
