// package_extract PACKAGE TARGET: installs the application image carried in
// PACKAGE over TARGET. Exit status: 0 installed, 1 failed, 2 usage.
#include "installer.h"

#ifdef _WIN32
// The MinGW-w64 runtime expands * and ? in arguments when this is non-zero;
// paths must reach the installer verbatim.
extern "C" {
int _dowildcard = 0;
}

int wmain(int argc, wchar_t** argv) { return qev::runInstaller(argc, argv); }
#else
int main(int argc, char** argv) { return qev::runInstaller(argc, argv); }
#endif
