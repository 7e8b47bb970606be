// fake_installer PACKAGE TARGET (Windows test helper): stands in for
// package_extract. PACKAGE holds the exit statuses of successive runs, one
// digit each, the last one repeated. Each run appends one line to
// PACKAGE.log: "run", or "early" when the application had not yet ended
// (self_update_app had not yet created TARGET.exited).
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "self_update_helpers.h"

namespace {

std::string readText(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  const std::filesystem::path package = argv[1];
  std::filesystem::path log = package;
  log += ".log";
  const std::string statuses = readText(package);
  if (statuses.empty()) return 2;
  const std::string logged = readText(log);
  const auto run = static_cast<std::size_t>(std::count(logged.begin(), logged.end(), '\n'));
  std::filesystem::path exited = argv[2];
  exited += qev::test::exitedSuffix;
  std::ofstream(log, std::ios::binary | std::ios::app)
      << (std::filesystem::exists(exited) ? "run\n" : "early\n");
  return statuses[std::min(run, statuses.size() - 1)] - '0';
}
