// package_tool: makes packages, checks them, and explains why one would not
// install.
//
//   package_tool create [--prefix FILE] IMAGE PACKAGE
//   package_tool inspect [--json] PACKAGE
//   package_tool verify PACKAGE IMAGE
//   package_tool install PACKAGE TARGET
//
// It uses the installer's own format and file code, so "valid" here means
// exactly what the installer accepts.
#include <algorithm>
#include <cstdio>
#include <iterator>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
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
static_assert(exitOk == exitInstalled && exitError == exitFailed && exitUsageError == exitUsage,
              "install reports the installer's own statuses");

#ifndef QEV_VERSION
#error "QEV_VERSION (the project version) is set by the build"
#endif

constexpr const char* usageText =
    "usage: package_tool create [--prefix FILE] IMAGE PACKAGE\n"
    "       package_tool inspect [--json] PACKAGE\n"
    "       package_tool verify PACKAGE IMAGE\n"
    "       package_tool install PACKAGE TARGET\n"
    "       package_tool --help | --version\n"
    "\n"
    "create   writes PACKAGE: a prefix (512 zero bytes, or the bytes of FILE,\n"
    "         at least 512), the application IMAGE (at least 64 bytes, starting\n"
    "         with \"MZ\"; \"-\" reads it from standard input) and the 32-byte\n"
    "         footer. The package is written beside its final name, flushed,\n"
    "         moved into place and checked.\n"
    "inspect  prints the layout of PACKAGE and, last, \"status: valid\" or the\n"
    "         message the installer would fail with; --json prints one JSON\n"
    "         object instead.\n"
    "verify   checks that PACKAGE is valid and carries exactly IMAGE.\n"
    "install  installs PACKAGE over TARGET exactly as package_extract does, and\n"
    "         on failure says why on standard error.\n"
    "\n"
    "exit status: 0 success or valid, 1 error or invalid, 2 usage error\n";

// A failure of the tool itself (not a package message): printed as is.
struct ToolError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

bool isStandardInput(const NativePath& path) { return path.size() == 1 && path[0] == '-'; }

std::string bytesText(std::uint64_t n) { return std::to_string(n) + " bytes"; }

std::string hex32(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", value);
  return text;
}

// Reads an input file that is not a package ("-": standard input): a size
// the installer could never take is reported as such, not as a package's
// "Invalid file size".
PackageImage readInput(const NativePath& path, const char* what, std::uint64_t maxSize) {
  try {
    return isStandardInput(path) ? readStandardInput(maxSize) : readWholeFile(path, maxSize);
  } catch (const InvalidFileSize& e) {
    if (e.size() == 0) throw ToolError(std::string(what) + " is empty");
    if (e.size() > 0) {
      throw ToolError(std::string(what) + " is " +
                      (isStandardInput(path) ? "more than " + bytesText(maxSize)
                                             : bytesText(static_cast<std::uint64_t>(e.size()))) +
                      "; with the rest of a package it would exceed the " +
                      bytesText(maxPackageSize) + " the installer accepts");
    }
    throw ToolError(std::string("cannot read ") + what + ": " + describe(e));
  } catch (const FileError& e) {
    throw ToolError(std::string("cannot read ") + what + ": " + describe(e));
  }
}

// Each input alone must leave room for the smallest rest of a package.
constexpr std::uint64_t maxImageInput = maxPackageSize - minPrefixLength - packageFooterSize;

int create(const NativePath* prefixPath, const NativePath& imagePath,
           const NativePath& packagePath) {
  if (!namesFile(packagePath)) throw ToolError("PACKAGE must name a file");
  // Writing the package over one of its own inputs would destroy the input.
  for (const NativePath* input : {&imagePath, prefixPath}) {
    if (input && !isStandardInput(*input) && namesSameFile(*input, packagePath)) {
      throw ToolError("PACKAGE is " + displayPath(*input) + " itself; write it elsewhere");
    }
    // An input at PACKAGE's temporary name would be removed as a leftover.
    if (input && !isStandardInput(*input) &&
        namesSameFile(*input, packagePath + installingSuffix, FinalLink::asItself)) {
      throw ToolError(displayPath(*input) + " is PACKAGE's temporary file; move it first");
    }
  }
  const PackageImage image = readInput(imagePath, "image", maxImageInput);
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
  const NativePath temporaryPath = packagePath + installingSuffix;
  try {
    installImage(temporaryPath, packagePath, package.bytes());
  } catch (const FileError& e) {
    deleteFileQuietly(temporaryPath);  // also a leftover from an earlier run
    throw ToolError("cannot write package: " + describe(e));
  }
  std::printf("created package: %llu bytes (prefix %llu, application %llu, CRC-32 %s)\n",
              static_cast<unsigned long long>(total), static_cast<unsigned long long>(prefixLength),
              static_cast<unsigned long long>(image.size()),
              hex32(decodeFooter(footerOf(package.bytes())).applicationChecksum).c_str());
  return exitOk;
}

// What inspect finds, each field known only once the bytes that give it
// meaning are.
struct Inspection {
  std::optional<std::uint64_t> packageSize;
  std::optional<std::uint32_t> formatVersion;
  std::optional<std::uint64_t> applicationLength;
  std::optional<std::uint64_t> applicationOffset;  // also the prefix length
  std::optional<std::uint32_t> storedCrc32;
  std::optional<std::uint32_t> computedCrc32;
  std::string status;  // the installer's message, or "valid"
  bool valid = false;
  // Why the package could not be read, with the system's words, as install
  // says it; empty when it was read.
  std::string readFailure;
};

Inspection examine(const NativePath& packagePath) {
  Inspection found;
  PackageImage package;
  try {
    package = readWholeFile(packagePath, maxPackageSize);
  } catch (const FileError& e) {
    found.status = e.what();
    found.readFailure = describe(e);
    return found;
  }
  const std::uint64_t size = package.size();
  found.packageSize = size;
  if (size >= packageFooterSize) {
    const std::uint64_t footerOffset = size - packageFooterSize;
    const PackageFooter footer = decodeFooter(footerOf(package.bytes()));
    if (footer.magic == packageMagic) {
      found.formatVersion = footer.formatVersion;
      if (footer.formatVersion == supportedFormatVersion) {
        found.applicationLength = footer.applicationLength;
        found.storedCrc32 = footer.applicationChecksum;
        if (footer.applicationLength <= footerOffset) {
          const std::uint64_t offset = footerOffset - footer.applicationLength;
          found.applicationOffset = offset;
          found.computedCrc32 =
              crc32(payloadBytes(package.bytes(), {offset, footer.applicationLength}));
        }
      }
    }
  }
  try {
    validatePackage(package.bytes());
    found.status = "valid";
    found.valid = true;
  } catch (const std::runtime_error& e) {
    found.status = e.what();
  }
  return found;
}

// A JSON string: quotes, backslashes and control characters escaped, and
// anything that is not UTF-8 (a POSIX file name can be any bytes) replaced
// by U+FFFD, so the output is always valid JSON.
std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      if (c == '"' || c == '\\') {
        out += '\\';
        out += static_cast<char>(c);
      } else if (c < 0x20) {
        char escaped[8];
        std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
        out += escaped;
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    // A well-formed sequence: a lead byte and its continuation bytes, no
    // overlong forms, surrogates or values above U+10FFFF.
    const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 ? 2 : 0;
    bool good = length != 0 && c <= 0xF4 && i + length <= text.size();
    std::uint32_t value = c & (0x7F >> length);
    for (std::size_t k = 1; good && k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      good = (next & 0xC0) == 0x80;
      value = (value << 6) | (next & 0x3F);
    }
    good = good && !(length == 3 && (value < 0x800 || (value >= 0xD800 && value <= 0xDFFF))) &&
           !(length == 4 && (value < 0x10000 || value > 0x10FFFF));
    if (good) {
      out.append(text, i, length);
      i += length;
    } else {
      out += "\xEF\xBF\xBD";
      ++i;
    }
  }
  return out + "\"";
}

template <typename T>
std::string jsonNumber(const std::optional<T>& value) {
  return value ? std::to_string(*value) : "null";
}

void printJson(const NativePath& packagePath, const Inspection& found) {
  // The field names and their meaning are a stable interface (docs/package_tool.md).
  std::printf(
      "{\"package\": %s, \"packageSize\": %s, \"formatVersion\": %s, "
      "\"applicationLength\": %s, \"prefixLength\": %s, \"applicationOffset\": %s, "
      "\"storedCrc32\": %s, \"computedCrc32\": %s, \"valid\": %s, \"message\": %s}\n",
      jsonString(displayPath(packagePath)).c_str(), jsonNumber(found.packageSize).c_str(),
      jsonNumber(found.formatVersion).c_str(), jsonNumber(found.applicationLength).c_str(),
      jsonNumber(found.applicationOffset).c_str(), jsonNumber(found.applicationOffset).c_str(),
      jsonNumber(found.storedCrc32).c_str(), jsonNumber(found.computedCrc32).c_str(),
      found.valid ? "true" : "false", found.valid ? "null" : jsonString(found.status).c_str());
}

void printText(const Inspection& found) {
  const auto line = [](const char* name, const std::string& value) {
    std::printf("%s: %s\n", name, value.c_str());
  };
  if (found.packageSize) line("package size", bytesText(*found.packageSize));
  if (found.formatVersion) line("format version", std::to_string(*found.formatVersion));
  if (found.applicationLength) line("application length", bytesText(*found.applicationLength));
  if (found.applicationOffset) {
    line("prefix length", bytesText(*found.applicationOffset));
    line("application offset", std::to_string(*found.applicationOffset));
  }
  if (found.storedCrc32) line("stored CRC-32", hex32(*found.storedCrc32));
  if (found.computedCrc32) line("computed CRC-32", hex32(*found.computedCrc32));
  line("status", found.status);
}

int inspect(const NativePath& packagePath, bool json) {
  const Inspection found = examine(packagePath);
  // The report's status is the installer's bare message, a stable interface;
  // the reason behind it goes beside it, as install gives it.
  if (!found.readFailure.empty()) {
    std::fprintf(stderr, "package_tool: cannot read package: %s\n", found.readFailure.c_str());
  }
  if (json) {
    printJson(packagePath, found);
  } else {
    printText(found);
  }
  return found.valid ? exitOk : exitError;
}

int verify(const NativePath& packagePath, const NativePath& imagePath) {
  const PackageImage image = readInput(imagePath, "image", maxImageInput);
  PackageImage package;
  try {
    package = readWholeFile(packagePath, maxPackageSize);
  } catch (const FileError& e) {
    throw ToolError("cannot read package: " + describe(e));
  }
  PayloadView payload{};
  try {
    payload = validatePackage(package.bytes());
  } catch (const std::runtime_error& e) {
    throw ToolError(std::string("invalid package: ") + e.what());
  }
  const std::span<const std::uint8_t> carried = payloadBytes(package.bytes(), payload);
  if (!std::equal(carried.begin(), carried.end(), image.data(), image.data() + image.size())) {
    throw ToolError("the package carries another image (" + bytesText(carried.size()) +
                    ", CRC-32 " + hex32(crc32(carried)) + ") than IMAGE (" +
                    bytesText(image.size()) + ", CRC-32 " + hex32(crc32(image.bytes())) + ")");
  }
  std::printf("verified: the package carries the image (%llu bytes, CRC-32 %s)\n",
              static_cast<unsigned long long>(carried.size()), hex32(crc32(carried)).c_str());
  return exitOk;
}

// The installer's run, with its reason on failure: one line, the fixed
// message, the path concerned and the system's own words with their code.
int install(const NativePath& packagePath, const NativePath& targetPath) {
  std::exception_ptr failure;
  const int status = runInstall(packagePath, targetPath, &failure);
  if (status == exitInstalled || !failure) return status;
  std::fprintf(stderr, "%s\n", explainFailure(failure, packagePath).c_str());
  return status;
}

// The command line. Options come before the operands; "--" ends them, so an
// operand may begin with '-'. Anything else beginning with '-' is an unknown
// option, never a file name, except "-" alone as create's IMAGE (standard
// input). Throws UsageError.
struct Command {
  enum class Kind { help, version, create, inspect, verify, install } kind = Kind::help;
  std::optional<NativePath> prefix;
  bool json = false;
  std::vector<NativePath> operands;
};

Command parse(int argc, const NativeChar* const* argv) {
  if (argc < 2) throw UsageError{"no command given"};
  Command command;
  for (const auto& [name, kind] :
       {std::pair{"--help", Command::Kind::help}, std::pair{"--version", Command::Kind::version}}) {
    if (isArgument(argv[1], name)) {
      if (argc > 2) throw UsageError{std::string(name) + " takes nothing after it"};
      command.kind = kind;
      return command;
    }
  }
  const struct {
    const char* name;
    Command::Kind kind;
    std::size_t operands;
    const char* operandNames;
  } commands[] = {{"create", Command::Kind::create, 2, "IMAGE and PACKAGE"},
                  {"inspect", Command::Kind::inspect, 1, "PACKAGE"},
                  {"verify", Command::Kind::verify, 2, "PACKAGE and IMAGE"},
                  {"install", Command::Kind::install, 2, "PACKAGE and TARGET"}};
  const auto* found = std::find_if(std::begin(commands), std::end(commands),
                                   [&](const auto& c) { return isArgument(argv[1], c.name); });
  if (found == std::end(commands)) {
    throw UsageError{(argv[1][0] == '-' ? "unknown option " : "unknown command ") +
                     shownArgument(argv[1])};
  }
  command.kind = found->kind;
  const std::string name = found->name;
  int i = 2;
  bool optionsEnded = false;
  for (; i < argc && argv[i][0] == '-' && argv[i][1] != 0; ++i) {
    if (isArgument(argv[i], "--")) {
      ++i;
      optionsEnded = true;
      break;
    }
    if (command.kind == Command::Kind::create && isArgument(argv[i], "--prefix")) {
      if (command.prefix) throw UsageError{"--prefix given twice"};
      if (i + 1 >= argc) throw UsageError{"--prefix needs a FILE"};
      // "-" is standard input only as create's IMAGE, never as the prefix.
      if (isArgument(argv[i + 1], "-")) throw UsageError{"--prefix cannot read standard input"};
      command.prefix = NativePath(argv[++i]);
    } else if (command.kind == Command::Kind::inspect && isArgument(argv[i], "--json")) {
      if (command.json) throw UsageError{"--json given twice"};
      command.json = true;
    } else {
      throw UsageError{"unknown option " + shownArgument(argv[i]) + " for " + name};
    }
  }
  command.operands.assign(argv + i, argv + argc);
  if (command.operands.size() < found->operands) {
    throw UsageError{name + " needs " + found->operandNames};
  }
  if (command.operands.size() > found->operands) {
    throw UsageError{"unexpected operand " + shownArgument(command.operands[found->operands]) +
                     ": " + name + " takes only " + found->operandNames};
  }
  // An option after the operands ("create IMAGE --prefix") is a mistake, not
  // a file to write. "-" is standard input, and only create's IMAGE.
  for (std::size_t k = 0; k < command.operands.size(); ++k) {
    const NativePath& operand = command.operands[k];
    if (optionsEnded || operand.empty() || operand[0] != '-') continue;
    if (isStandardInput(operand)) {
      if (command.kind == Command::Kind::create && k == 0) continue;
      throw UsageError{"'-' (standard input) is only create's IMAGE"};
    }
    throw UsageError{"options go before the operands: " + shownArgument(operand) +
                     " (a file name beginning with '-' goes after --)"};
  }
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
      std::fputs(usageText, stdout);
      return exitOk;
    case Command::Kind::version:
      std::printf("package_tool (package_extract) %s\n", QEV_VERSION);
      return exitOk;
    case Command::Kind::create:
      return create(command.prefix ? &*command.prefix : nullptr, command.operands[0],
                    command.operands[1]);
    case Command::Kind::inspect:
      return inspect(command.operands[0], command.json);
    case Command::Kind::verify:
      return verify(command.operands[0], command.operands[1]);
    case Command::Kind::install:
      return install(command.operands[0], command.operands[1]);
  }
  return exitUsageError;
}

}  // namespace

int programMain(int argc, const NativeChar* const* argv) {
  // A reader of the report that goes away early (`| head`) makes the report
  // lost, which finishOutput turns into exit 1, not a death by signal (after
  // `create` has already put its package in place).
  reportBrokenPipes();
  Command command;
  try {
    command = parse(argc, argv);
  } catch (const UsageError& e) {
    return reportUsageError("package_tool", e.what);
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "package_tool: out of memory\n");
    return exitError;
  }
  try {
    return finishOutput(run(command));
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
