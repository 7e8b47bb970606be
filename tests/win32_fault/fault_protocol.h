// What the fault-injection test and fault_hook.dll agree on: the environment
// variables, the names of the wrapped calls and of the fault modes, and the
// exit status of a process the hook ended.
#pragma once

namespace qev::test::fault {

inline constexpr wchar_t logVariable[] = L"QEV_FAULT_LOG";
inline constexpr wchar_t scanVariable[] = L"QEV_FAULT_SCAN";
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
    "malloc",
    "calloc",
    "realloc",
};

// probe: before the call, touch memory that is not there through
// IsBadReadPtr, which handles the access violation itself.
enum class Mode { none, fail, shortTransfer, killBefore, killAfter, scan, probe };
inline constexpr int modeCount = 7;
inline constexpr const char* modeNames[modeCount] = {"none",      "fail", "short", "killBefore",
                                                     "killAfter", "scan", "probe"};

// The exit status of a process the hook ended before or after a call.
inline constexpr unsigned killedStatus = 99;

// How long the scanner holds the file it opened.
inline constexpr unsigned scanHoldMilliseconds = 300;

}  // namespace qev::test::fault
