#include "platform/ModuleHold.h"

#include <windows.h>

namespace Platform {

namespace {
const char kInThisModule = 0;  // an address inside the module that holds this code
}  // namespace

ModuleHold::ModuleHold() {
  // One more reference to the module (the program itself when it links the library
  // statically, which is harmless).
  HMODULE self = nullptr;
  if (::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&kInThisModule), &self))
    module_ = self;
}

// Never the last reference while the program can still call the library: a program that
// unloaded it with the connection open cannot close that connection any more, and at process
// exit the loader unloads nothing further.
ModuleHold::~ModuleHold() {
  if (module_ != nullptr) ::FreeLibrary(static_cast<HMODULE>(module_));
}

}  // namespace Platform
