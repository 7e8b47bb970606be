#include "program_entry.h"

#ifdef _WIN32
#include <windows.h>

// The MinGW-w64 runtime expands * and ? in arguments when this is non-zero;
// paths must reach the programs verbatim.
extern "C" {
int _dowildcard = 0;
}

// wmain: the arguments arrive as UTF-16, so any file name Windows accepts
// works, whatever the console's code page.
int wmain(int argc, wchar_t** argv) {
  // The programs run unattended, often started by another program with no
  // window: a drive with no medium or a crash must fail the call or end the
  // process, never open a dialog that nobody will ever answer. First, so it
  // covers everything the program does.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  return qev::programMain(argc, argv);
}
#else
int main(int argc, char** argv) { return qev::programMain(argc, argv); }
#endif
