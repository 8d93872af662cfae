#pragma once
// Keeps the library that holds this code (kivolib.dll, the plug-in) loaded while an object
// lives. A connection holds it: its threads run the library's code, so a program that
// unloads the library with a connection still open (FreeLibrary) leaves it loaded and
// running, rather than having its static objects close the connection under the loader lock
// (waiting for threads that cannot end while the lock is held) or unmapping code that
// threads still run. Once the connection is closed the library unloads with the program's
// last FreeLibrary. Nothing to do on POSIX systems, where a library with running threads is
// not unloaded this way (dlclose of a library in use is the program's fault).

namespace Platform {

class ModuleHold {
 public:
  ModuleHold();
  ~ModuleHold();
  ModuleHold(const ModuleHold&) = delete;
  ModuleHold& operator=(const ModuleHold&) = delete;

 private:
  void* module_ = nullptr;
};

}  // namespace Platform
