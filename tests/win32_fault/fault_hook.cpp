// fault_hook.dll: loaded into a program that was started suspended (see
// fault_injection_win32_test.cpp). It redirects the program's own import
// table entries for its file calls and its allocations to wrappers that count
// the calls, log them, and make one chosen call fail, come up short, or end
// the process before or after it. The program itself is the shipped .exe,
// unchanged.
//
// Set by the environment:
//   QEV_FAULT_LOG    file that receives one line per call: "<function> <n>"
//   QEV_FAULT        "<mode> <function> <n>": mode fail, short, killBefore,
//                    killAfter, scan, probe, interrupt or close; n counts
//                    that function's calls from 1
//   QEV_FAULT_SCAN   for scan: the file a scanner opens (read access, read
//                    sharing only) just after the chosen CloseHandle, and
//                    holds for a moment from another thread
//   QEV_FAULT_SCAN_SHARE, QEV_FAULT_SCAN_FOREVER: see fault_protocol.h
#include <windows.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>

#include "fault_protocol.h"

namespace {

using namespace qev::test::fault;

// The wrapped calls, in the order of `hooks` below.
enum Function : int {
  createFileW,
  getFileSizeEx,
  getFileType,
  readFile,
  writeFile,
  flushFileBuffers,
  closeHandle,
  getFileInformationByHandle,
  setFileInformationByHandle,
  moveFileExW,
  deleteFileW,
  setFileAttributesW,
  getLongPathNameW,
  getFinalPathNameByHandleW,
  mallocCall,
  callocCall,
  reallocCall,
  functionCount
};

Mode mode = Mode::none;
int chosen = -1;
long chosenCall = 0;
wchar_t scanPath[1024];
DWORD scanShare = FILE_SHARE_READ;
bool scanForever = false;
HANDLE log = INVALID_HANDLE_VALUE;
long counts[functionCount];

// Writes "<name> <n>\n" without allocating (the allocator may be the call
// being logged).
void logCall(int function, long n) {
  if (log == INVALID_HANDLE_VALUE) return;
  char line[64];
  std::size_t length = std::strlen(functionNames[function]);
  std::memcpy(line, functionNames[function], length);
  line[length++] = ' ';
  char digits[20];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + n % 10);
    n /= 10;
  } while (n != 0);
  while (count > 0) line[length++] = digits[--count];
  line[length++] = '\n';
  DWORD written = 0;
  ::WriteFile(log, line, static_cast<DWORD>(length), &written, nullptr);
}

// What code that checks a pointer before using it does: the access
// violation is raised, and handled where it happens.
void probeMemoryThatIsNotThere() {
  void* reserved = ::VirtualAlloc(nullptr, 4096, MEM_RESERVE, PAGE_NOACCESS);
  if (reserved == nullptr) return;
  ::IsBadReadPtr(reserved, 1);
  ::VirtualFree(reserved, 0, MEM_RELEASE);
}

// Ctrl+C or the console closing, as the system delivers them: a new thread
// in the process, at kernel32's CtrlRoutine, which calls the process's
// control handlers (or ends the process when none takes the event).
void deliverConsoleEvent(DWORD event) {
  const auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "CtrlRoutine")));
  if (routine == nullptr) return;
  const HANDLE thread = ::CreateThread(
      nullptr, 0, routine, reinterpret_cast<void*>(static_cast<ULONG_PTR>(event)), 0, nullptr);
  if (thread == nullptr) return;
  ::WaitForSingleObject(thread, event == CTRL_C_EVENT ? INFINITE : closeWaitMilliseconds);
  ::CloseHandle(thread);
}

// Counts a call; the fault to apply to it, if it is the chosen one.
Mode enter(int function) {
  const long n = ::InterlockedIncrement(&counts[function]);
  logCall(function, n);
  if (function != chosen || n != chosenCall) return Mode::none;
  if (mode == Mode::killBefore) ::TerminateProcess(::GetCurrentProcess(), killedStatus);
  if (mode == Mode::probe) {
    probeMemoryThatIsNotThere();
    return Mode::none;
  }
  if (mode == Mode::interrupt || mode == Mode::close) {
    deliverConsoleEvent(mode == Mode::interrupt ? CTRL_C_EVENT : CTRL_CLOSE_EVENT);
    return Mode::none;
  }
  return mode;
}

void leave(Mode applied) {
  if (applied == Mode::killAfter) ::TerminateProcess(::GetCurrentProcess(), killedStatus);
}

// Fails with `error`, as the system would.
template <class Result>
Result failWith(DWORD error, Result result) {
  ::SetLastError(error);
  return result;
}

// A scanner or indexer: opens the file with its share mode and holds it for
// a moment, or to the end.
DWORD WINAPI holdForAMoment(void* handle) {
  ::Sleep(scanHoldMilliseconds);
  ::CloseHandle(static_cast<HANDLE>(handle));
  return 0;
}

void startScanner() {
  const HANDLE scanner = ::CreateFileW(scanPath, GENERIC_READ, scanShare, nullptr, OPEN_EXISTING,
                                       FILE_ATTRIBUTE_NORMAL, nullptr);
  if (scanner == INVALID_HANDLE_VALUE || scanForever) return;
  const HANDLE thread = ::CreateThread(nullptr, 0, holdForAMoment, scanner, 0, nullptr);
  if (thread != nullptr) ::CloseHandle(thread);
}

decltype(&::CreateFileW) realCreateFileW;
decltype(&::GetFileSizeEx) realGetFileSizeEx;
decltype(&::GetFileType) realGetFileType;
decltype(&::ReadFile) realReadFile;
decltype(&::WriteFile) realWriteFile;
decltype(&::FlushFileBuffers) realFlushFileBuffers;
decltype(&::CloseHandle) realCloseHandle;
decltype(&::GetFileInformationByHandle) realGetFileInformationByHandle;
decltype(&::SetFileInformationByHandle) realSetFileInformationByHandle;
decltype(&::MoveFileExW) realMoveFileExW;
decltype(&::DeleteFileW) realDeleteFileW;
decltype(&::SetFileAttributesW) realSetFileAttributesW;
decltype(&::GetLongPathNameW) realGetLongPathNameW;
decltype(&::GetFinalPathNameByHandleW) realGetFinalPathNameByHandleW;
decltype(&std::malloc) realMalloc;
decltype(&std::calloc) realCalloc;
decltype(&std::realloc) realRealloc;

// One wrapped call: counts it and applies the chosen fault. A failure sets
// `error` as the system's last error and returns `failed` without calling
// the real function; `call` is given the mode so that it can come up short.
template <class Result, class Call>
Result wrapped(Function function, DWORD error, Result failed, Call call) {
  const Mode m = enter(function);
  if (m == Mode::fail) return failWith(error, failed);
  const Result result = call(m);
  leave(m);
  return result;
}

// The allocations fail as the C runtime's do: a null pointer and ENOMEM.
template <class Call>
void* allocation(Function function, Call call) {
  const Mode m = enter(function);
  if (m == Mode::fail) {
    errno = ENOMEM;
    return nullptr;
  }
  void* result = call();
  leave(m);
  return result;
}

// A short transfer asks the system for half of what the program asked for.
DWORD shortened(Mode m, DWORD wanted) {
  return m == Mode::shortTransfer && wanted > 1 ? wanted / 2 : wanted;
}

HANDLE WINAPI hookCreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                              DWORD disposition, DWORD flags, HANDLE templateFile) {
  return wrapped(createFileW, ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE, [&](Mode) {
    return realCreateFileW(name, access, share, sa, disposition, flags, templateFile);
  });
}

BOOL WINAPI hookGetFileSizeEx(HANDLE file, PLARGE_INTEGER size) {
  return wrapped(getFileSizeEx, ERROR_IO_DEVICE, FALSE,
                 [&](Mode) { return realGetFileSizeEx(file, size); });
}

DWORD WINAPI hookGetFileType(HANDLE file) {
  return wrapped(getFileType, ERROR_INVALID_HANDLE, DWORD{FILE_TYPE_UNKNOWN},
                 [&](Mode) { return realGetFileType(file); });
}

BOOL WINAPI hookReadFile(HANDLE file, LPVOID buffer, DWORD wanted, LPDWORD got,
                         LPOVERLAPPED overlapped) {
  return wrapped(readFile, ERROR_READ_FAULT, FALSE, [&](Mode m) {
    return realReadFile(file, buffer, shortened(m, wanted), got, overlapped);
  });
}

BOOL WINAPI hookWriteFile(HANDLE file, LPCVOID buffer, DWORD wanted, LPDWORD written,
                          LPOVERLAPPED overlapped) {
  return wrapped(writeFile, ERROR_DISK_FULL, FALSE, [&](Mode m) {
    return realWriteFile(file, buffer, shortened(m, wanted), written, overlapped);
  });
}

BOOL WINAPI hookFlushFileBuffers(HANDLE file) {
  return wrapped(flushFileBuffers, ERROR_DISK_FULL, FALSE,
                 [&](Mode) { return realFlushFileBuffers(file); });
}

BOOL WINAPI hookCloseHandle(HANDLE handle) {
  const Mode m = enter(closeHandle);
  const BOOL result = realCloseHandle(handle);
  // A failed close still lets go of the handle, as the system does.
  if (m == Mode::fail) return failWith(ERROR_IO_DEVICE, FALSE);
  if (m == Mode::scan) startScanner();
  leave(m);
  return result;
}

BOOL WINAPI hookGetFileInformationByHandle(HANDLE file, LPBY_HANDLE_FILE_INFORMATION info) {
  return wrapped(getFileInformationByHandle, ERROR_IO_DEVICE, FALSE,
                 [&](Mode) { return realGetFileInformationByHandle(file, info); });
}

BOOL WINAPI hookSetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info,
                                           DWORD size) {
  return wrapped(setFileInformationByHandle, ERROR_ACCESS_DENIED, FALSE,
                 [&](Mode) { return realSetFileInformationByHandle(file, kind, info, size); });
}

BOOL WINAPI hookMoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags) {
  return wrapped(moveFileExW, ERROR_ACCESS_DENIED, FALSE,
                 [&](Mode) { return realMoveFileExW(from, to, flags); });
}

BOOL WINAPI hookDeleteFileW(LPCWSTR name) {
  return wrapped(deleteFileW, ERROR_ACCESS_DENIED, FALSE,
                 [&](Mode) { return realDeleteFileW(name); });
}

BOOL WINAPI hookSetFileAttributesW(LPCWSTR name, DWORD attributes) {
  return wrapped(setFileAttributesW, ERROR_ACCESS_DENIED, FALSE,
                 [&](Mode) { return realSetFileAttributesW(name, attributes); });
}

DWORD WINAPI hookGetLongPathNameW(LPCWSTR name, LPWSTR buffer, DWORD size) {
  return wrapped(getLongPathNameW, ERROR_ACCESS_DENIED, DWORD{0},
                 [&](Mode) { return realGetLongPathNameW(name, buffer, size); });
}

DWORD WINAPI hookGetFinalPathNameByHandleW(HANDLE file, LPWSTR buffer, DWORD size, DWORD flags) {
  return wrapped(getFinalPathNameByHandleW, ERROR_IO_DEVICE, DWORD{0},
                 [&](Mode) { return realGetFinalPathNameByHandleW(file, buffer, size, flags); });
}

void* hookMalloc(std::size_t size) {
  return allocation(mallocCall, [&] { return realMalloc(size); });
}

void* hookCalloc(std::size_t count, std::size_t size) {
  return allocation(callocCall, [&] { return realCalloc(count, size); });
}

void* hookRealloc(void* block, std::size_t size) {
  return allocation(reallocCall, [&] { return realRealloc(block, size); });
}

struct Hook {
  const char* module;
  void** real;
  void* wrapper;
};

template <class F>
Hook hook(const char* module, F& real, F wrapper) {
  return {module, reinterpret_cast<void**>(&real), reinterpret_cast<void*>(wrapper)};
}

// Indexed by Function; the names are functionNames.
const Hook hooks[functionCount] = {
    hook("kernel32.dll", realCreateFileW, &hookCreateFileW),
    hook("kernel32.dll", realGetFileSizeEx, &hookGetFileSizeEx),
    hook("kernel32.dll", realGetFileType, &hookGetFileType),
    hook("kernel32.dll", realReadFile, &hookReadFile),
    hook("kernel32.dll", realWriteFile, &hookWriteFile),
    hook("kernel32.dll", realFlushFileBuffers, &hookFlushFileBuffers),
    hook("kernel32.dll", realCloseHandle, &hookCloseHandle),
    hook("kernel32.dll", realGetFileInformationByHandle, &hookGetFileInformationByHandle),
    hook("kernel32.dll", realSetFileInformationByHandle, &hookSetFileInformationByHandle),
    hook("kernel32.dll", realMoveFileExW, &hookMoveFileExW),
    hook("kernel32.dll", realDeleteFileW, &hookDeleteFileW),
    hook("kernel32.dll", realSetFileAttributesW, &hookSetFileAttributesW),
    hook("kernel32.dll", realGetLongPathNameW, &hookGetLongPathNameW),
    hook("kernel32.dll", realGetFinalPathNameByHandleW, &hookGetFinalPathNameByHandleW),
    hook("msvcrt.dll", realMalloc, &hookMalloc),
    hook("msvcrt.dll", realCalloc, &hookCalloc),
    hook("msvcrt.dll", realRealloc, &hookRealloc),
};

// Points the program's import slots for the hooked functions at the wrappers.
void patchImports(HMODULE program) {
  auto* base = reinterpret_cast<BYTE*>(program);
  const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY& imports =
      nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  for (auto* entry = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(base + imports.VirtualAddress);
       entry->Name != 0; ++entry) {
    const char* module = reinterpret_cast<const char*>(base + entry->Name);
    auto* names = reinterpret_cast<IMAGE_THUNK_DATA*>(
        base + (entry->OriginalFirstThunk ? entry->OriginalFirstThunk : entry->FirstThunk));
    auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->FirstThunk);
    for (; names->u1.AddressOfData != 0; ++names, ++slots) {
      if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
      const auto* byName =
          reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
      for (int f = 0; f < functionCount; ++f) {
        if (_stricmp(module, hooks[f].module) != 0 ||
            std::strcmp(reinterpret_cast<const char*>(byName->Name), functionNames[f]) != 0) {
          continue;
        }
        *hooks[f].real = reinterpret_cast<void*>(slots->u1.Function);
        DWORD protection = 0;
        ::VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE,
                         &protection);
        slots->u1.Function = reinterpret_cast<ULONG_PTR>(hooks[f].wrapper);
        ::VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, protection, &protection);
      }
    }
  }
}

void configure() {
  wchar_t text[1024];
  if (::GetEnvironmentVariableW(logVariable, text, 1024) - 1 < 1023) {
    log = ::CreateFileW(text, FILE_APPEND_DATA, FILE_SHARE_READ, nullptr, OPEN_ALWAYS,
                        FILE_ATTRIBUTE_NORMAL, nullptr);
  }
  if (::GetEnvironmentVariableW(scanVariable, scanPath, 1024) - 1 >= 1023) scanPath[0] = 0;
  if (::GetEnvironmentVariableW(scanShareVariable, text, 1024) - 1 < 1023) {
    scanShare = static_cast<DWORD>(std::wcstoul(text, nullptr, 10));
  }
  scanForever = ::GetEnvironmentVariableW(scanForeverVariable, text, 1024) - 1 < 1023;
  char fault[256];
  if (::GetEnvironmentVariableA(faultVariable, fault, sizeof fault) - 1 >= sizeof fault - 1) {
    return;
  }
  char modeName[32];
  char functionName[64];
  long n = 0;
  if (std::sscanf(fault, "%31s %63s %ld", modeName, functionName, &n) != 3) return;
  for (int m = 0; m < modeCount; ++m) {
    if (std::strcmp(modeName, modeNames[m]) == 0) mode = static_cast<Mode>(m);
  }
  for (int f = 0; f < functionCount; ++f) {
    if (std::strcmp(functionName, functionNames[f]) == 0) chosen = f;
  }
  chosenCall = n;
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) {
    configure();
    patchImports(::GetModuleHandleW(nullptr));
  }
  return TRUE;
}
