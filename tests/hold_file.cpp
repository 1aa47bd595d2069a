// Holds a file open, as a running game or a virus scanner may, for the tests of what the patcher
// does when it cannot replace a file. Usage: hold_file FILE READY RELEASE [scanner]: opens FILE,
// creates READY, and closes FILE once RELEASE exists (after 60 s at the latest). FILE is shared
// with no one, or with "scanner" as scanners and indexers share it: reading and writing, but not
// deleting or renaming.
#define WIN32_LEAN_AND_MEAN
#include <windows.h>

#include <cstring>

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) return 2;
  const bool scanner = argc == 5 && std::strcmp(argv[4], "scanner") == 0;
  const DWORD sharing = scanner ? FILE_SHARE_READ | FILE_SHARE_WRITE : 0;
  HANDLE held = CreateFileA(argv[1], GENERIC_READ, sharing, nullptr, OPEN_EXISTING, 0, nullptr);
  if (held == INVALID_HANDLE_VALUE) return 1;
  CloseHandle(CreateFileA(argv[2], GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr));
  for (int waited = 0; waited < 600 && GetFileAttributesA(argv[3]) == INVALID_FILE_ATTRIBUTES;
       ++waited) {
    Sleep(100);
  }
  CloseHandle(held);
  return 0;
}
