// package_tool: makes packages and explains why one would not install.
//
//   package_tool create [--prefix FILE] IMAGE PACKAGE
//   package_tool inspect PACKAGE
//
// It uses the installer's own format and file code, so "valid" here means
// exactly what the installer accepts.
#include <algorithm>
#include <cstdio>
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

  // Written the way the installer writes its target: beside it, flushed,
  // then moved over it in one step.
  const NativePath temporaryPath = packagePath + installingSuffix;
  try {
    installImage(temporaryPath, packagePath, package.bytes());
  } catch (const std::runtime_error& e) {
    throw ToolError(std::string("cannot write package: ") + e.what());
  }

  // Read back what reached the disk and check it as the installer will.
  const PackageImage written = readInput(packagePath, "written package", maxPackageSize);
  try {
    validatePackage(written.bytes());
  } catch (const std::runtime_error& e) {
    throw ToolError(std::string("written package does not validate: ") + e.what());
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

}  // namespace

int programMain(int argc, const NativeChar* const* argv) {
  std::vector<NativePath> args(argv + 1, argv + argc);
  if (args.size() == 1 && isArg(argv[1], "--help")) return usage(stdout, exitOk);
  if (args.empty()) return usage(stderr, exitUsageError);

  try {
    if (isArg(argv[1], "create")) {
      if (args.size() == 3) return create(nullptr, args[1], args[2]);
      if (args.size() == 5 && isArg(argv[2], "--prefix")) return create(&args[2], args[3], args[4]);
    } else if (isArg(argv[1], "inspect") && args.size() == 2) {
      return inspect(args[1]);
    }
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
  return usage(stderr, exitUsageError);
}

}  // namespace qev
