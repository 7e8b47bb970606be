/* A Windows command line built from separate arguments. CreateProcessW hands
 * a program one string; the program's C runtime (and CommandLineToArgvW)
 * splits it into argv again. Quoting each argument by those rules gives the
 * program back exactly the arguments it was meant to get, whatever spaces,
 * quotes or backslashes they hold. */
#ifndef QEV_EXAMPLES_COMMAND_LINE_H
#define QEV_EXAMPLES_COMMAND_LINE_H

#include <stddef.h>
#include <wchar.h>

#ifdef __cplusplus
extern "C" {
#endif

/* CreateProcessW takes at most 32767 characters and the terminator. */
enum { commandLineCapacity = 32768 };

typedef struct {
  wchar_t text[commandLineCapacity]; /* writable, as CreateProcessW wants it */
  size_t length;
  int tooLong; /* set once an argument did not fit; text is then unusable */
} CommandLine;

void commandLineClear(CommandLine* line);

/* Appends one argument, separated from the previous one by a space. Returns 0
   (and sets tooLong) when the line would not fit. */
int commandLineAppend(CommandLine* line, const wchar_t* argument);

#ifdef __cplusplus
}
#endif

#endif
