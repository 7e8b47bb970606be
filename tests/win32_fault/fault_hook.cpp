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
//                    killAfter or scan; n counts that function's calls from 1
//   QEV_FAULT_SCAN   for scan: the file a scanner opens (read access, read
//                    sharing only) just after the chosen CloseHandle, and
//                    holds for a moment from another thread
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
  mallocCall,
  callocCall,
  reallocCall,
  functionCount
};

Mode mode = Mode::none;
int chosen = -1;
long chosenCall = 0;
wchar_t scanPath[1024];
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

// Counts a call; the fault to apply to it, if it is the chosen one.
Mode enter(int function) {
  const long n = ::InterlockedIncrement(&counts[function]);
  logCall(function, n);
  if (function != chosen || n != chosenCall) return Mode::none;
  if (mode == Mode::killBefore) ::TerminateProcess(::GetCurrentProcess(), killedStatus);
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

// A scanner or indexer: opens the file with read sharing only and holds it
// for a moment.
DWORD WINAPI holdForAMoment(void* handle) {
  ::Sleep(scanHoldMilliseconds);
  ::CloseHandle(static_cast<HANDLE>(handle));
  return 0;
}

void startScanner() {
  const HANDLE scanner = ::CreateFileW(scanPath, GENERIC_READ, FILE_SHARE_READ, nullptr,
                                       OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (scanner == INVALID_HANDLE_VALUE) return;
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
decltype(&std::malloc) realMalloc;
decltype(&std::calloc) realCalloc;
decltype(&std::realloc) realRealloc;

HANDLE WINAPI hookCreateFileW(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                              DWORD disposition, DWORD flags, HANDLE templateFile) {
  const Mode m = enter(createFileW);
  if (m == Mode::fail) return failWith(ERROR_ACCESS_DENIED, INVALID_HANDLE_VALUE);
  const HANDLE result = realCreateFileW(name, access, share, sa, disposition, flags, templateFile);
  leave(m);
  return result;
}

BOOL WINAPI hookGetFileSizeEx(HANDLE file, PLARGE_INTEGER size) {
  const Mode m = enter(getFileSizeEx);
  if (m == Mode::fail) return failWith(ERROR_IO_DEVICE, FALSE);
  const BOOL result = realGetFileSizeEx(file, size);
  leave(m);
  return result;
}

DWORD WINAPI hookGetFileType(HANDLE file) {
  const Mode m = enter(getFileType);
  if (m == Mode::fail) return failWith(ERROR_INVALID_HANDLE, DWORD{FILE_TYPE_UNKNOWN});
  const DWORD result = realGetFileType(file);
  leave(m);
  return result;
}

BOOL WINAPI hookReadFile(HANDLE file, LPVOID buffer, DWORD wanted, LPDWORD got,
                         LPOVERLAPPED overlapped) {
  const Mode m = enter(readFile);
  if (m == Mode::fail) return failWith(ERROR_READ_FAULT, FALSE);
  if (m == Mode::shortTransfer && wanted > 1) wanted /= 2;
  const BOOL result = realReadFile(file, buffer, wanted, got, overlapped);
  leave(m);
  return result;
}

BOOL WINAPI hookWriteFile(HANDLE file, LPCVOID buffer, DWORD wanted, LPDWORD written,
                          LPOVERLAPPED overlapped) {
  const Mode m = enter(writeFile);
  if (m == Mode::fail) return failWith(ERROR_DISK_FULL, FALSE);
  if (m == Mode::shortTransfer && wanted > 1) wanted /= 2;
  const BOOL result = realWriteFile(file, buffer, wanted, written, overlapped);
  leave(m);
  return result;
}

BOOL WINAPI hookFlushFileBuffers(HANDLE file) {
  const Mode m = enter(flushFileBuffers);
  if (m == Mode::fail) return failWith(ERROR_DISK_FULL, FALSE);
  const BOOL result = realFlushFileBuffers(file);
  leave(m);
  return result;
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
  const Mode m = enter(getFileInformationByHandle);
  if (m == Mode::fail) return failWith(ERROR_IO_DEVICE, FALSE);
  const BOOL result = realGetFileInformationByHandle(file, info);
  leave(m);
  return result;
}

BOOL WINAPI hookSetFileInformationByHandle(HANDLE file, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID info,
                                           DWORD size) {
  const Mode m = enter(setFileInformationByHandle);
  if (m == Mode::fail) return failWith(ERROR_ACCESS_DENIED, FALSE);
  const BOOL result = realSetFileInformationByHandle(file, kind, info, size);
  leave(m);
  return result;
}

BOOL WINAPI hookMoveFileExW(LPCWSTR from, LPCWSTR to, DWORD flags) {
  const Mode m = enter(moveFileExW);
  if (m == Mode::fail) return failWith(ERROR_ACCESS_DENIED, FALSE);
  const BOOL result = realMoveFileExW(from, to, flags);
  leave(m);
  return result;
}

BOOL WINAPI hookDeleteFileW(LPCWSTR name) {
  const Mode m = enter(deleteFileW);
  if (m == Mode::fail) return failWith(ERROR_ACCESS_DENIED, FALSE);
  const BOOL result = realDeleteFileW(name);
  leave(m);
  return result;
}

BOOL WINAPI hookSetFileAttributesW(LPCWSTR name, DWORD attributes) {
  const Mode m = enter(setFileAttributesW);
  if (m == Mode::fail) return failWith(ERROR_ACCESS_DENIED, FALSE);
  const BOOL result = realSetFileAttributesW(name, attributes);
  leave(m);
  return result;
}

void* hookMalloc(std::size_t size) {
  const Mode m = enter(mallocCall);
  if (m == Mode::fail) {
    errno = ENOMEM;
    return nullptr;
  }
  void* result = realMalloc(size);
  leave(m);
  return result;
}

void* hookCalloc(std::size_t count, std::size_t size) {
  const Mode m = enter(callocCall);
  if (m == Mode::fail) {
    errno = ENOMEM;
    return nullptr;
  }
  void* result = realCalloc(count, size);
  leave(m);
  return result;
}

void* hookRealloc(void* block, std::size_t size) {
  const Mode m = enter(reallocCall);
  if (m == Mode::fail) {
    errno = ENOMEM;
    return nullptr;
  }
  void* result = realRealloc(block, size);
  leave(m);
  return result;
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
