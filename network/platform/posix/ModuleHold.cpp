/*
 * On POSIX systems the hold does nothing: construction and destruction are empty.
 */
#include "platform/ModuleHold.h"

namespace Platform {

ModuleHold::ModuleHold() = default;
ModuleHold::~ModuleHold() = default;

}  // namespace Platform
