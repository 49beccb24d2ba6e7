/*
 * Looks a symbol up in the objects searched after this call's own.
 */
#include <dlfcn.h>

#include "platform/library.h"

namespace imgcollect::platform {

void* NextDefinition(const char* name) { return ::dlsym(RTLD_NEXT, name); }

}  // namespace imgcollect::platform
