// A clear ending instead of a bare SIGBUS when a mapped file is cut short while in use.
#pragma once

#include <cstddef>
#include <string_view>

namespace base {

// Installs the SIGBUS handler. A fault at an address inside a registered mapping writes
// "<prefix>the <what> <path> changed while in use (it was cut short)\n" to standard error and
// ends the process with status 1; any other SIGBUS keeps its default action. The prefix is
// cut to 64 bytes. Call it once, early, before other threads start.
void exit_on_mapping_fault(std::string_view prefix);

// Registers the mapping [begin, begin + length) of the file at `path`, described as `what`
// ("file", "model file"). At most 64 mappings are registered at once; further ones are
// left unguarded (false). The message is prepared here, so the handler only copies bytes.
bool register_mapping(const void* begin, size_t length, std::string_view what,
                      std::string_view path);
// Forgets the mapping that starts at `begin` (nothing when none does).
void unregister_mapping(const void* begin);

}  // namespace base
