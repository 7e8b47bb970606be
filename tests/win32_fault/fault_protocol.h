// What the fault-injection test and fault_hook.dll agree on: the environment
// variables, the names of the wrapped calls and of the fault modes, and the
// exit status of a process the hook ended.
#pragma once

namespace qev::test::fault {

inline constexpr wchar_t logVariable[] = L"QEV_FAULT_LOG";
inline constexpr wchar_t scanVariable[] = L"QEV_FAULT_SCAN";
// For scan: the scanner's share mode (a number; FILE_SHARE_READ when unset),
// and how long it holds the file: scanHoldMilliseconds, or with "forever",
// until the process ends.
inline constexpr wchar_t scanShareVariable[] = L"QEV_FAULT_SCAN_SHARE";
inline constexpr wchar_t scanForeverVariable[] = L"QEV_FAULT_SCAN_FOREVER";
inline constexpr char faultVariable[] = "QEV_FAULT";

// In fault_hook.cpp's Function order.
inline constexpr const char* functionNames[] = {
    "CreateFileW",
    "GetFileSizeEx",
    "GetFileType",
    "ReadFile",
    "WriteFile",
    "FlushFileBuffers",
    "CloseHandle",
    "GetFileInformationByHandle",
    "SetFileInformationByHandle",
    "MoveFileExW",
    "DeleteFileW",
    "SetFileAttributesW",
    "GetLongPathNameW",
    "GetFinalPathNameByHandleW",
    "malloc",
    "calloc",
    "realloc",
};

// probe: before the call, touch memory that is not there through
// IsBadReadPtr, which handles the access violation itself. interrupt, close:
// before the call, Ctrl+C or the console closing, delivered as the system
// delivers them.
enum class Mode { none, fail, shortTransfer, killBefore, killAfter, scan, probe, interrupt, close };
inline constexpr int modeCount = 9;
inline constexpr const char* modeNames[modeCount] = {
    "none", "fail", "short", "killBefore", "killAfter", "scan", "probe", "interrupt", "close"};

// The exit status of a process the hook ended before or after a call.
inline constexpr unsigned killedStatus = 99;

// How long the scanner holds the file it opened.
inline constexpr unsigned scanHoldMilliseconds = 300;

// How long the hook lets the handlers of the console closing run before the
// call goes on: a handler that stops the run never returns from it.
inline constexpr unsigned closeWaitMilliseconds = 1000;

}  // namespace qev::test::fault
