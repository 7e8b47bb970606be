#include "program_entry.h"

#ifdef _WIN32
#include <windows.h>

#include <atomic>
#include <csignal>

#include "installer.h"

// The MinGW-w64 runtime expands * and ? in arguments when this is non-zero;
// paths must reach the programs verbatim.
extern "C" {
int _dowildcard = 0;
}

namespace {

// Until the program's own work begins, nothing has been touched, and any
// failure is exit 1. The runtime's start does not check its allocations
// (copying the arguments, the first call_once of winpthreads, the first
// throw's per-thread exception state): without memory it writes through a
// null pointer or calls abort(). These two handlers turn that into exit 1,
// and only until prepareExceptions has run.
//
// A filter for unhandled exceptions, not a vectored handler: a vectored
// handler also sees the access violations that some code expects and
// handles itself (a DLL that probes memory, in any thread of the process),
// and would end a run that was never in trouble.
LPTOP_LEVEL_EXCEPTION_FILTER filterBeforeGuard = nullptr;
std::atomic<bool> guarding{false};

LONG WINAPI failBeforeStart(EXCEPTION_POINTERS* exception) {
  if (guarding.load() && exception->ExceptionRecord->ExceptionCode == EXCEPTION_ACCESS_VIOLATION) {
    // TerminateProcess, not exit(): with no memory, exit handlers could fault
    // again.
    ::TerminateProcess(::GetCurrentProcess(), qev::exitFailed);
  }
  return filterBeforeGuard ? filterBeforeGuard(exception) : EXCEPTION_CONTINUE_SEARCH;
}

// A TLS callback: the loader runs it before the program's entry point, so the
// guard also covers the C runtime's start. The runtime installs its own
// filter there and passes what it does not handle on to this one.
void NTAPI guardStart(PVOID /*module*/, DWORD reason, PVOID /*reserved*/) {
  if (reason == DLL_PROCESS_ATTACH && !guarding.exchange(true)) {
    filterBeforeGuard = ::SetUnhandledExceptionFilter(failBeforeStart);
    // Here rather than in wmain: a Ctrl+C during the runtime's start would
    // otherwise meet the system's default, which under Wine ends the process
    // with status 0.
    qev::handleConsoleInterrupts();
  }
}

extern "C" void exitFailedBeforeStart(int /*signal*/) {
  ::TerminateProcess(::GetCurrentProcess(), qev::exitFailed);
}

// The first throw in a thread allocates that thread's exception state; doing
// it here, before any file is touched, means a later throw (every failure
// path) needs no memory the runtime cannot do without.
void prepareExceptions() noexcept {
  const auto previous = std::signal(SIGABRT, exitFailedBeforeStart);
  try {
    throw 0;
  } catch (int) {
  }
  std::signal(SIGABRT, previous);
  // The runtime's filter keeps this one as the next in line: it stays, and
  // passes everything on from now.
  guarding.store(false);
}

}  // namespace

// In the section the C runtime's TLS directory lists callbacks from. MSVC
// needs the section declared, and the TLS directory and this symbol kept.
#ifdef _MSC_VER
#pragma section(".CRT$XLY", long, read)
#pragma comment(linker, "/INCLUDE:_tls_used")
#pragma comment(linker, "/INCLUDE:qevStartGuard")
extern "C" __declspec(allocate(".CRT$XLY")) const PIMAGE_TLS_CALLBACK qevStartGuard = guardStart;
#else
extern "C" __attribute__((section(".CRT$XLY"), used)) const PIMAGE_TLS_CALLBACK qevStartGuard =
    guardStart;
#endif

// wmain: the arguments arrive as UTF-16, so any file name Windows accepts
// works, whatever the console's code page.
int wmain(int argc, wchar_t** argv) {
  // The programs run unattended, often started by another program with no
  // window: a drive with no medium or a crash must fail the call or end the
  // process, never open a dialog that nobody will ever answer. First, so it
  // covers everything the program does.
  ::SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
  // The linker keeps only sections something refers to (--gc-sections), and
  // nothing but the loader ever refers to the start guard: this one
  // reference to its address keeps it in the TLS directory.
  const void* volatile startGuard = &qevStartGuard;
  static_cast<void>(startGuard);
  prepareExceptions();
  return qev::programMain(argc, argv);
}
#else
int main(int argc, char** argv) { return qev::programMain(argc, argv); }
#endif
