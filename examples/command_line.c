#include "command_line.h"

void commandLineClear(CommandLine* line) {
  line->text[0] = L'\0';
  line->length = 0;
  line->tooLong = 0;
}

static void appendRepeated(CommandLine* line, wchar_t c, size_t count) {
  if (line->tooLong || count >= commandLineCapacity - line->length) {
    line->tooLong = 1;
    return;
  }
  while (count-- > 0) line->text[line->length++] = c;
  line->text[line->length] = L'\0';
}

int commandLineAppend(CommandLine* line, const wchar_t* argument) {
  if (line->length > 0) appendRepeated(line, L' ', 1);

  /* Nothing to protect: the argument goes in as it is. An empty argument
     must be quoted, or it would vanish. */
  if (argument[0] != L'\0' && wcspbrk(argument, L" \t\n\v\"") == NULL) {
    for (const wchar_t* p = argument; *p != L'\0'; ++p) appendRepeated(line, *p, 1);
    return !line->tooLong;
  }

  /* Inside quotes, backslashes are literal unless a quote follows them:
     then each one must be doubled, and the quote itself escaped with one
     more. The closing quote counts too, so trailing backslashes (a
     directory such as C:\Program Files\) are doubled. */
  appendRepeated(line, L'"', 1);
  for (const wchar_t* p = argument;; ++p) {
    size_t backslashes = 0;
    while (*p == L'\\') {
      ++backslashes;
      ++p;
    }
    if (*p == L'\0') {
      appendRepeated(line, L'\\', backslashes * 2);
      break;
    }
    if (*p == L'"') {
      appendRepeated(line, L'\\', backslashes * 2 + 1);
    } else {
      appendRepeated(line, L'\\', backslashes);
    }
    appendRepeated(line, *p, 1);
  }
  appendRepeated(line, L'"', 1);
  return !line->tooLong;
}
