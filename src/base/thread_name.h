#pragma once

#include <string_view>

namespace korvo {

// Names the calling thread for debuggers, profilers and the process's thread
// list. Names longer than 15 bytes are cut (the POSIX limit), at a character
// boundary. Failures are ignored: a name is a help, not a requirement.
void set_current_thread_name(std::string_view name);

}  // namespace korvo
