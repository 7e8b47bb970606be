// package_tool: makes packages and explains why one would not install.
//
//   package_tool create [--prefix FILE] IMAGE PACKAGE
//   package_tool inspect PACKAGE
//
// It uses the installer's own format and file code, so "valid" here means
// exactly what the installer accepts.
#include <algorithm>
#include <cstdio>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "crc32.h"
#include "file_ops.h"
#include "installer.h"
#include "package_format.h"
#include "program_entry.h"

namespace qev {
namespace {

constexpr int exitOk = 0;
constexpr int exitError = 1;
constexpr int exitUsageError = 2;

constexpr const char* usageText =
    "usage: package_tool create [--prefix FILE] IMAGE PACKAGE\n"
    "       package_tool inspect PACKAGE\n"
    "       package_tool --help\n"
    "\n"
    "create   writes PACKAGE: a prefix (512 zero bytes, or the bytes of FILE,\n"
    "         at least 512), the application IMAGE (at least 64 bytes, starting\n"
    "         with \"MZ\") and the 32-byte footer. The package is written beside\n"
    "         its final name, flushed, moved into place and checked.\n"
    "inspect  prints the layout of PACKAGE and, last, \"status: valid\" or the\n"
    "         message the installer would fail with.\n"
    "\n"
    "exit status: 0 success or valid, 1 error or invalid, 2 usage error\n";

// A failure of the tool itself (not a package message): printed as is.
struct ToolError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

bool isArg(const NativeChar* arg, const char* ascii) {
  for (; *ascii; ++arg, ++ascii) {
    if (*arg != static_cast<NativeChar>(*ascii)) return false;
  }
  return *arg == 0;
}

std::string bytesText(std::uint64_t n) { return std::to_string(n) + " bytes"; }

// Reads an input file that is not a package: a size the installer could never
// take is reported as such, not as a package's "Invalid file size".
PackageImage readInput(const NativePath& path, const char* what, std::uint64_t maxSize) {
  try {
    return readWholeFile(path, maxSize);
  } catch (const InvalidFileSize& e) {
    if (e.size() == 0) throw ToolError(std::string(what) + " is empty");
    if (e.size() > 0) {
      throw ToolError(std::string(what) + " is " + bytesText(static_cast<std::uint64_t>(e.size())) +
                      "; with the rest of a package it would exceed the " +
                      bytesText(maxPackageSize) + " the installer accepts");
    }
    throw ToolError(std::string("cannot read ") + what + ": " + e.what());
  } catch (const std::runtime_error& e) {
    throw ToolError(std::string("cannot read ") + what + ": " + e.what());
  }
}

int create(const NativePath* prefixPath, const NativePath& imagePath,
           const NativePath& packagePath) {
  // Each input alone must leave room for the smallest rest of a package.
  const PackageImage image =
      readInput(imagePath, "image", maxPackageSize - minPrefixLength - packageFooterSize);
  const PackageImage customPrefix =
      prefixPath ? readInput(*prefixPath, "prefix",
                             maxPackageSize - minApplicationLength - packageFooterSize)
                 : PackageImage(minPrefixLength);  // the default prefix: zero bytes
  const std::uint64_t prefixLength = customPrefix.size();

  // Refuse what the installer would refuse, before anything is written.
  if (image.size() < minApplicationLength) {
    throw ToolError("image is " + bytesText(image.size()) +
                    "; an application image needs at least " +
                    std::to_string(minApplicationLength));
  }
  if (!std::equal(applicationSignature.begin(), applicationSignature.end(), image.data())) {
    throw ToolError("image does not start with \"MZ\"; it is not a Windows executable");
  }
  if (prefixLength < minPrefixLength) {
    throw ToolError("prefix is " + bytesText(prefixLength) + "; it needs at least " +
                    std::to_string(minPrefixLength));
  }
  const std::uint64_t total = packageSizeFor(prefixLength, image.size());
  if (total > maxPackageSize) {
    throw ToolError("package would be " + bytesText(total) +
                    "; the largest the installer accepts is " + std::to_string(maxPackageSize));
  }

  PackageImage package(total);
  assemblePackage(customPrefix.bytes(), image.bytes(), package.bytes());
  // Checked as the installer will check it, before anything is written: once
  // the package is in place, create has succeeded.
  try {
    validatePackage(package.bytes());
  } catch (const std::runtime_error& e) {
    throw ToolError(std::string("the package would not validate: ") + e.what());
  }

  // Written the way the installer writes its target: beside it, flushed,
  // then moved over it in one step.
  if (!namesFile(packagePath)) throw ToolError("PACKAGE must name a file");
  const NativePath temporaryPath = packagePath + installingSuffix;
  try {
    installImage(temporaryPath, packagePath, package.bytes());
  } catch (const std::runtime_error& e) {
    deleteFileQuietly(temporaryPath);  // also a leftover from an earlier run
    throw ToolError(std::string("cannot write package: ") + e.what());
  }
  std::printf("created package: %llu bytes (prefix %llu, application %llu, CRC-32 0x%08x)\n",
              static_cast<unsigned long long>(total), static_cast<unsigned long long>(prefixLength),
              static_cast<unsigned long long>(image.size()),
              decodeFooter(footerOf(package.bytes())).applicationChecksum);
  return exitOk;
}

int inspect(const NativePath& packagePath) {
  PackageImage package;
  try {
    package = readWholeFile(packagePath, maxPackageSize);
  } catch (const std::runtime_error& e) {
    std::printf("status: %s\n", e.what());
    return exitError;
  }
  const std::uint64_t size = package.size();
  std::printf("package size: %llu bytes\n", static_cast<unsigned long long>(size));

  // Each field is shown only once the bytes that give it meaning are known.
  if (size >= packageFooterSize) {
    const std::uint64_t footerOffset = size - packageFooterSize;
    const PackageFooter footer = decodeFooter(footerOf(package.bytes()));
    if (footer.magic == packageMagic) {
      std::printf("format version: %u\n", footer.formatVersion);
      if (footer.formatVersion == supportedFormatVersion) {
        const std::uint64_t length = footer.applicationLength;
        std::printf("application length: %llu bytes\n", static_cast<unsigned long long>(length));
        if (length <= footerOffset) {
          const std::uint64_t offset = footerOffset - length;
          std::printf("prefix length: %llu bytes\n", static_cast<unsigned long long>(offset));
          std::printf("application offset: %llu\n", static_cast<unsigned long long>(offset));
          std::printf("stored CRC-32: 0x%08x\n", footer.applicationChecksum);
          std::printf("computed CRC-32: 0x%08x\n",
                      crc32(payloadBytes(package.bytes(), {offset, length})));
        } else {
          std::printf("stored CRC-32: 0x%08x\n", footer.applicationChecksum);
        }
      }
    }
  }

  try {
    validatePackage(package.bytes());
  } catch (const std::runtime_error& e) {
    std::printf("status: %s\n", e.what());
    return exitError;
  }
  std::printf("status: valid\n");
  return exitOk;
}

int usage(FILE* to, int status) {
  std::fputs(usageText, to);
  return status;
}

// The command line, or nothing for a usage error. Options come before the
// operands; "--" ends them, so an operand may begin with '-'. Anything else
// beginning with '-' is an unknown option, never a file name.
struct Command {
  enum class Kind { help, create, inspect } kind = Kind::help;
  std::optional<NativePath> prefix;
  std::vector<NativePath> operands;
};

std::optional<Command> parse(int argc, const NativeChar* const* argv) {
  if (argc < 2) return std::nullopt;
  Command command;
  if (isArg(argv[1], "--help") && argc == 2) return command;
  if (isArg(argv[1], "create")) {
    command.kind = Command::Kind::create;
  } else if (isArg(argv[1], "inspect")) {
    command.kind = Command::Kind::inspect;
  } else {
    return std::nullopt;
  }
  int i = 2;
  bool optionsEnded = false;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    if (isArg(argv[i], "--")) {
      ++i;
      optionsEnded = true;
      break;
    }
    if (command.kind != Command::Kind::create || !isArg(argv[i], "--prefix") || command.prefix ||
        i + 1 >= argc) {
      return std::nullopt;
    }
    command.prefix = NativePath(argv[++i]);
  }
  command.operands.assign(argv + i, argv + argc);
  // An option after the operands ("create IMAGE --prefix") is a mistake, not
  // a file to write.
  for (const NativePath& operand : command.operands) {
    if (!optionsEnded && !operand.empty() && operand[0] == '-') return std::nullopt;
  }
  const std::size_t wanted = command.kind == Command::Kind::create ? 2 : 1;
  if (command.operands.size() != wanted) return std::nullopt;
  return command;
}

// What was printed must have reached stdout: a report that was lost is a
// failure, not a success.
int finishOutput(int status) {
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
    std::fprintf(stderr, "package_tool: cannot write the output (%s)\n",
                 status == exitOk ? "the command itself succeeded" : "the command failed too");
    return exitError;
  }
  return status;
}

int run(const Command& command) {
  switch (command.kind) {
    case Command::Kind::help:
      return usage(stdout, exitOk);
    case Command::Kind::create:
      return create(command.prefix ? &*command.prefix : nullptr, command.operands[0],
                    command.operands[1]);
    case Command::Kind::inspect:
      return inspect(command.operands[0]);
  }
  return exitUsageError;
}

}  // namespace

int programMain(int argc, const NativeChar* const* argv) {
  const std::optional<Command> command = parse(argc, argv);
  if (!command) return usage(stderr, exitUsageError);
  try {
    return finishOutput(run(*command));
  } catch (const ToolError& e) {
    std::fprintf(stderr, "package_tool: %s\n", e.what());
    return exitError;
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "package_tool: out of memory\n");
    return exitError;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "package_tool: %s\n", e.what());
    return exitError;
  }
}

}  // namespace qev
