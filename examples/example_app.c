/* example_app: the smallest application that updates itself with
 * package_update, shipped beside it.
 *
 *   example_app --update PACKAGE   hands the (already checked) PACKAGE to
 *                                  package_update, then exits; the update
 *                                  log is PACKAGE.log
 *   example_app --updated          how package_update starts it again
 *   example_app                    anything else: says which it was
 */
#ifndef _WIN32
#define _POSIX_C_SOURCE 200809L /* readlink */
#endif

#include <stdio.h>
#include <string.h>

#include "start_update.h"

#ifdef _WIN32
#include <windows.h>
#define TEXT_(s) L##s
#define compare wcscmp
#define main wmain /* UTF-16 arguments: any path Windows accepts */
static const wchar_t updaterName[] = L"package_update.exe";
static const wchar_t separators[] = L"\\/";

/* This program's own path. */
static int ownPath(wchar_t* path, size_t size) {
  const DWORD length = GetModuleFileNameW(NULL, path, (DWORD)size);
  return length > 0 && length < size;
}
#else
#include <unistd.h>
#define TEXT_(s) s
#define compare strcmp
static const char updaterName[] = "package_update";
static const char separators[] = "/";

static int ownPath(char* path, size_t size) {
  /* Linux; other systems have their own way (sysctl, _NSGetExecutablePath). */
  const ssize_t length = readlink("/proc/self/exe", path, size - 1);
  if (length <= 0 || (size_t)length >= size - 1) return 0;
  path[length] = '\0';
  return 1;
}
#endif

enum { pathCapacity = 32768 };

/* Hands PACKAGE to package_update, which lives in this program's directory. */
static int update(const UpdateChar* package) {
  static UpdateChar self[pathCapacity], updater[pathCapacity], log[pathCapacity];
  if (!ownPath(self, pathCapacity)) return 1;
  /* The directory: everything up to the last separator. */
  size_t directory = 0;
  for (size_t i = 0; self[i] != 0; ++i) {
    for (const UpdateChar* s = separators; *s != 0; ++s) {
      if (self[i] == *s) directory = i + 1;
    }
  }
  const size_t nameLength = sizeof updaterName / sizeof updaterName[0];
  size_t packageLength = 0;
  while (package[packageLength] != 0) ++packageLength;
  if (directory + nameLength > pathCapacity || packageLength + 5 > pathCapacity) return 1;
  memcpy(updater, self, directory * sizeof(UpdateChar));
  memcpy(updater + directory, updaterName, sizeof updaterName);
  memcpy(log, package, packageLength * sizeof(UpdateChar));
  memcpy(log + packageLength, TEXT_(".log"), 5 * sizeof(UpdateChar));

  const UpdateChar* const relaunch[] = {TEXT_("--updated"), NULL};
  const unsigned long error = startUpdate(updater, log, package, self, relaunch);
  if (error != 0) {
    fprintf(stderr, "example_app: cannot start the updater (error %lu)\n", error);
    return 1;
  }
  /* Now exit normally: save, close windows, return from main. */
  return 0;
}

int main(int argc, UpdateChar** argv) {
  if (argc == 3 && compare(argv[1], TEXT_("--update")) == 0) return update(argv[2]);
  if (argc == 2 && compare(argv[1], TEXT_("--updated")) == 0) {
    puts("example_app: started again after an update");
    return 0;
  }
  puts("example_app: running");
  return 0;
}
