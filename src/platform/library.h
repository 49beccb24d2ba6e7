// Reaching a library's own definition of a function that the program
// defines too (POSIX only: there the program's definition is the one that
// shared libraries' calls reach first).
#pragma once

namespace imgcollect::platform {

// The next definition of the function `name` after the program's own, in
// the shared libraries loaded (dlsym with RTLD_NEXT); null when none has it.
void* NextDefinition(const char* name);

}  // namespace imgcollect::platform
