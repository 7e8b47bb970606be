// crc32_path_run PATH PROGRAM [ARGS...]: runs PROGRAM with QEV_CRC32_PATH set
// to PATH, so that it and the programs it starts (test builds) compute every
// CRC-32 on that path; exits 77, a skipped test, when this CPU lacks it.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "crc32_paths.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fputs("usage: crc32_path_run PATH PROGRAM [ARGS...]\n", stderr);
    return 2;
  }
  for (const auto path : qev::internal::crc32Paths) {
    if (std::strcmp(qev::internal::crc32PathName(path), argv[1]) != 0) continue;
    if (!qev::internal::crc32PathAvailable(path)) {
      std::printf("this CPU cannot run the %s path\n", argv[1]);
      return 77;
    }
    ::setenv("QEV_CRC32_PATH", argv[1], 1);
    ::execv(argv[2], argv + 2);
    std::perror(argv[2]);
    return 1;
  }
  std::fprintf(stderr, "no CRC-32 path is named %s\n", argv[1]);
  return 2;
}
