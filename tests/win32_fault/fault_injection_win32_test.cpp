// The Windows twin of fault_injection_test.cpp. The shipped package_extract.exe
// is started suspended, fault_hook.dll is loaded into it (a remote thread
// calling LoadLibraryW), and the hook makes one chosen file call or allocation
// fail, come up short, or end the process before or after it. Whatever
// happens, the promise holds: exit 1 with the target as it was and no
// temporary file (or exit 0 where the program recovers), and after a kill the
// target is the old or the new image, never anything else, and the next run
// recovers.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "../test_support.h"
#include "../win32_handle.h"
#include "fault_protocol.h"

namespace qev {
namespace {

namespace fs = std::filesystem;
namespace fault = test::fault;
using test::Bytes;
using test::Handle;
using test::readBytes;
using test::writeBytes;

// The build's paths: under Wine Unix paths, on the Z: drive (QEV_PROGRAM_ROOT).
const std::wstring program = L"" QEV_PROGRAM_ROOT QEV_PACKAGE_EXTRACT;
const std::wstring hookLibrary = L"" QEV_PROGRAM_ROOT QEV_FAULT_HOOK;

using Call = std::pair<std::string, long>;  // function, its n-th call

// Runs package_extract.exe with the hook loaded before its first instruction.
DWORD runHooked(const std::wstring& package, const std::wstring& target) {
  std::wstring commandLine = L"\"" + program + L"\" \"" + package + L"\" \"" + target + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION info{};
  if (!::CreateProcessW(program.c_str(), commandLine.data(), nullptr, nullptr, FALSE,
                        CREATE_SUSPENDED | CREATE_NO_WINDOW, nullptr, nullptr, &startup, &info)) {
    ADD_FAILURE() << "cannot start package_extract.exe: error " << ::GetLastError();
    return ~DWORD{0};
  }
  const Handle process(info.hProcess);
  const Handle thread(info.hThread);
  const SIZE_T bytes = (hookLibrary.size() + 1) * sizeof(wchar_t);
  void* remoteName =
      ::VirtualAllocEx(process.get(), nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
  const auto loadLibrary = reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void*>(
      ::GetProcAddress(::GetModuleHandleW(L"kernel32.dll"), "LoadLibraryW")));
  DWORD loaded = 0;
  if (remoteName != nullptr &&
      ::WriteProcessMemory(process.get(), remoteName, hookLibrary.c_str(), bytes, nullptr)) {
    const Handle loader(
        ::CreateRemoteThread(process.get(), nullptr, 0, loadLibrary, remoteName, 0, nullptr));
    if (loader.valid() && ::WaitForSingleObject(loader.get(), 30000) == WAIT_OBJECT_0) {
      ::GetExitCodeThread(loader.get(), &loaded);
    }
  }
  if (loaded == 0) {
    ::TerminateProcess(process.get(), 1);
    ADD_FAILURE() << "cannot load the hook into package_extract.exe";
    return ~DWORD{0};
  }
  ::ResumeThread(thread.get());
  return test::exitStatus(process);
}

class FaultInjectionWin32 : public testing::Test {
 protected:
  test::TempDir dir;
  test::TempDir logDir;
  const Bytes image = test::makeImage(60000, 5);
  const Bytes oldTarget = Bytes(2000, 'o');

  fs::path target() const { return dir / "app.exe"; }
  fs::path temporary() const { return dir / "app.exe.installing"; }
  fs::path logPath() const { return logDir / "calls.log"; }

  void SetUp() override {
    writeBytes(dir / "app.pkg", test::makePackage(image));
    writeBytes(target(), oldTarget);
    ::SetEnvironmentVariableW(fault::logVariable, logPath().c_str());
  }
  void TearDown() override {
    ::SetEnvironmentVariableW(fault::logVariable, nullptr);
    ::SetEnvironmentVariableA(fault::faultVariable, nullptr);
    ::SetEnvironmentVariableW(fault::scanVariable, nullptr);
    ::SetEnvironmentVariableW(fault::scanShareVariable, nullptr);
    ::SetEnvironmentVariableW(fault::scanForeverVariable, nullptr);
  }

  // One run with `fault` ("<mode> <function> <n>", or empty), and its calls.
  DWORD run(const std::string& fault, std::vector<Call>* calls = nullptr) {
    fs::remove(logPath());
    ::SetEnvironmentVariableA(fault::faultVariable, fault.empty() ? nullptr : fault.c_str());
    const DWORD status = runHooked((dir / "app.pkg").native(), target().native());
    if (calls != nullptr) {
      calls->clear();
      std::ifstream log(logPath());
      Call call;
      while (log >> call.first >> call.second) calls->push_back(call);
    }
    return status;
  }

  // The calls of a clean run, which must install.
  std::vector<Call> cleanRun() {
    std::vector<Call> calls;
    EXPECT_EQ(run("", &calls), 0u);
    EXPECT_EQ(readBytes(target()), image);
    writeBytes(target(), oldTarget);
    return calls;
  }

  // After a run that was not killed: exit 1 with the target as it was, or
  // exit 0 with the new image (a fault the program recovered from); never a
  // temporary file.
  void expectPromiseKept(DWORD status, bool mustFail) {
    const Bytes now = readBytes(target());
    if (mustFail) {
      EXPECT_EQ(status, 1u);
    } else {
      EXPECT_TRUE(status == 0 || status == 1) << "status " << status;
    }
    EXPECT_EQ(now, status == 0 ? image : oldTarget);
    EXPECT_FALSE(fs::exists(temporary()));
  }

  // After a kill: the target is whole, old or new; the next run recovers.
  void expectRecovery(DWORD status) {
    EXPECT_EQ(status, fault::killedStatus);
    const Bytes now = readBytes(target());
    EXPECT_TRUE(now == oldTarget || now == image) << "the target is neither image";
    EXPECT_EQ(run(""), 0u);
    EXPECT_EQ(readBytes(target()), image);
    EXPECT_FALSE(fs::exists(temporary()));
  }

  void reset() {
    writeBytes(target(), oldTarget);
    fs::remove(temporary());
  }
};

std::map<std::string, long> countCalls(const std::vector<Call>& calls) {
  std::map<std::string, long> counts;
  for (const Call& call : calls) counts[call.first] = std::max(counts[call.first], call.second);
  return counts;
}

bool isAllocation(const std::string& function) {
  return function == "malloc" || function == "calloc" || function == "realloc";
}

// The clean run reads the package whole, then writes, flushes, closes and
// moves the new file, in that order and once each.
TEST_F(FaultInjectionWin32, CleanRunCallOrder) {
  std::vector<std::string> order;
  for (const Call& call : cleanRun()) {
    if (call.first == "ReadFile" || call.first == "WriteFile" || call.first == "FlushFileBuffers" ||
        call.first == "MoveFileExW" ||
        (call.first == "CloseHandle" && !order.empty() && order.back() == "FlushFileBuffers")) {
      order.push_back(call.first);
    }
  }
  const std::vector<std::string> expected = {"ReadFile", "WriteFile", "FlushFileBuffers",
                                             "CloseHandle", "MoveFileExW"};
  EXPECT_EQ(order, expected);
}

bool isTransfer(const std::string& function) {
  return function == "ReadFile" || function == "WriteFile";
}

// Without these the image is never whole on disk: their failure must fail
// the run.
bool isEssential(const std::string& function) {
  return isTransfer(function) || function == "FlushFileBuffers" || function == "GetFileSizeEx";
}

TEST_F(FaultInjectionWin32, EveryFileCallFailedShortOrKilledKeepsThePromise) {
  const auto counts = countCalls(cleanRun());
  ASSERT_GT(counts.count("MoveFileExW"), 0u) << "the hook saw no file calls";
  for (const auto& [function, count] : counts) {
    if (isAllocation(function)) continue;
    const bool transfer = isTransfer(function);
    const bool essential = isEssential(function);
    for (long n = 1; n <= count; ++n) {
      const std::string call = function + " " + std::to_string(n);
      for (const char* mode : {"fail", "short", "killBefore", "killAfter"}) {
        if (std::string(mode) == "short" && !transfer) continue;
        SCOPED_TRACE(std::string(mode) + " " + call);
        reset();
        const DWORD status = run(std::string(mode) + " " + call);
        if (std::string(mode).rfind("kill", 0) == 0) {
          expectRecovery(status);
        } else {
          expectPromiseKept(status, essential);
        }
      }
    }
  }
}

// A leftover of an earlier run at the temporary name brings calls of its own
// (the probe, the look at what it is, its removal): each of them failed in
// turn keeps the promise too, and never leaves the leftover behind.
TEST_F(FaultInjectionWin32, EveryFileCallFailedWithALeftoverAtTheNameKeepsThePromise) {
  const auto plantLeftover = [&] { writeBytes(temporary(), Bytes(3000, 0xEE)); };
  plantLeftover();
  std::vector<Call> calls;
  ASSERT_EQ(run("", &calls), 0u);
  const auto counts = countCalls(calls);
  ASSERT_GT(counts.count("GetFinalPathNameByHandleW"), 0u) << "the leftover was not looked at";
  for (const auto& [function, count] : counts) {
    if (isAllocation(function)) continue;
    for (long n = 1; n <= count; ++n) {
      const std::string call = function + " " + std::to_string(n);
      SCOPED_TRACE("fail " + call);
      reset();
      plantLeftover();
      expectPromiseKept(run("fail " + call), isEssential(function));
    }
  }
}

// Out of memory at any allocation of the run, the runtime's start included:
// exit 1 (or 0 if it was not needed), never a crash or abort().
TEST_F(FaultInjectionWin32, EveryAllocationFailedKeepsThePromise) {
  const auto counts = countCalls(cleanRun());
  for (const auto& [function, count] : counts) {
    if (!isAllocation(function)) continue;
    for (long n = 1; n <= count; ++n) {
      const std::string call = function + " " + std::to_string(n);
      SCOPED_TRACE(call);
      reset();
      expectPromiseKept(run("fail " + call), false);
    }
  }
}

// Code in the process that checks memory and handles the access violation
// itself (IsBadReadPtr; a DLL that a security product loads into every
// process) while the runtime starts: the run goes on and installs.
TEST_F(FaultInjectionWin32, AHandledAccessViolationAtStartIsNoFailure) {
  const std::vector<Call> calls = cleanRun();
  const auto firstAllocation = std::find_if(
      calls.begin(), calls.end(), [](const Call& call) { return isAllocation(call.first); });
  ASSERT_NE(firstAllocation, calls.end());
  EXPECT_EQ(run("probe " + firstAllocation->first + " " + std::to_string(firstAllocation->second)),
            0u);
  EXPECT_EQ(readBytes(target()), image);
  EXPECT_FALSE(fs::exists(temporary()));
}

// Ctrl+C before any file call of the run: until the move the run stops, exit
// 1 with the target as it was; from the move on it completes, exit 0. Never a
// temporary file left. The console closing keeps the same promise, though a
// handler that is slow to start may let the run go on to its end.
TEST_F(FaultInjectionWin32, ConsoleInterruptsStopTheRunUntilTheMove) {
  bool moving = false;
  for (const Call& call : cleanRun()) {
    if (isAllocation(call.first)) continue;
    moving = moving || call.first == "MoveFileExW";
    for (const std::string mode : {"interrupt", "close"}) {
      SCOPED_TRACE(mode + " " + call.first + " " + std::to_string(call.second));
      reset();
      const DWORD status = run(mode + " " + call.first + " " + std::to_string(call.second));
      if (mode == "interrupt") {
        EXPECT_EQ(status, moving ? 0u : 1u);
      }
      expectPromiseKept(status, false);
    }
  }
}

// A reader (a scanner, an indexer) that opens the new file in the moment
// between its close and the move. One that shares delete does not stand in
// the way of a rename, so it holds up nothing, though it keeps the file open
// to the end; one that does not is waited for, and holds the move back but
// cannot fail it.
TEST_F(FaultInjectionWin32, ReaderBetweenCloseAndMove) {
  const std::vector<Call> calls = cleanRun();
  long lastClose = 0;
  for (const Call& call : calls) {
    if (call.first == "MoveFileExW") break;
    if (call.first == "CloseHandle") lastClose = call.second;
  }
  ASSERT_GT(lastClose, 0);
  struct Case {
    const char* name;
    DWORD share;
  };
  const Case cases[] = {
      {"sharing nothing", 0},
      {"sharing read", FILE_SHARE_READ},
      {"sharing read and write", FILE_SHARE_READ | FILE_SHARE_WRITE},
      {"sharing delete", FILE_SHARE_DELETE},
      {"sharing read and delete", FILE_SHARE_READ | FILE_SHARE_DELETE},
      {"sharing read, write and delete", FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE},
  };
  ::SetEnvironmentVariableW(fault::scanVariable, temporary().c_str());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    const bool sharesDelete = (c.share & FILE_SHARE_DELETE) != 0;
    ::SetEnvironmentVariableW(fault::scanShareVariable, std::to_wstring(c.share).c_str());
    ::SetEnvironmentVariableW(fault::scanForeverVariable, sharesDelete ? L"1" : nullptr);
    const DWORD status = run("scan CloseHandle " + std::to_string(lastClose));
    EXPECT_EQ(status, 0u);
    EXPECT_EQ(readBytes(target()), image);
    EXPECT_FALSE(fs::exists(temporary()));
  }
}

}  // namespace
}  // namespace qev
