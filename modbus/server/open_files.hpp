#pragma once

// The process's limit on open files. Every connection a server takes holds a descriptor, and a
// process at its limit can take none. Systems start programs with a low soft limit (often 1024)
// for the sake of old programs that watch descriptors with select(); this one never does, so
// it takes all that its hard limit allows. Any thread.

#include <cstddef>

namespace tolvane {

// Raises the soft limit to the hard one (a failure leaves it as it was) and returns the soft
// limit now in force. Called once near the start of the program, before any thread opens files.
std::size_t raise_open_file_limit();

// The soft limit now in force; the largest size_t when there is none.
std::size_t open_file_limit();

}  // namespace tolvane
