// package_tool as a user runs it: make a package, inspect it, install it.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "package_format.h"
#include "process_runner.h"
#include "test_support.h"

namespace qev {
namespace {

namespace fs = std::filesystem;
using test::Bytes;
using test::readBytes;
using test::RunResult;
using test::withoutCarriageReturns;
using test::writeBytes;

// The two executables run as child processes; every test drives them only through run, with its
// arguments and a working directory.
const test::Program tool("QEV_PACKAGE_TOOL", QEV_DEFAULT_PACKAGE_TOOL);
const test::Program installer("QEV_INSTALLER", QEV_DEFAULT_INSTALLER);

// Returns the last non-empty line after dropping carriage returns and trailing newlines. For
// "a\nstatus: valid\n\n", end is the 'd' and start the newline at index 1, giving "status: valid";
// text of only newlines gives "".
std::string lastLine(const std::string& text) {
  const std::string s = withoutCarriageReturns(text);
  const auto end = s.find_last_not_of('\n');
  if (end == std::string::npos) return "";
  const auto start = s.find_last_of('\n', end);
  return s.substr(start == std::string::npos ? 0 : start + 1,
                  end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// Formats as 0x and eight lowercase hex digits, e.g. 0xcbf43926, the form inspect prints; 11
// characters fit the 16-byte buffer.
std::string hex32(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08x", v);
  return text;
}

// Reference CRC from zlib, so the tool's stored and printed checksums are not judged by the same
// code that made them.
std::uint32_t zlibCrc(const Bytes& bytes) {
  return static_cast<std::uint32_t>(::crc32(0L, bytes.data(), static_cast<uInt>(bytes.size())));
}

class PackageTool : public testing::Test {
 protected:
  test::TempDir dir;
  // dir holds the files named on command lines; scratch is the child's working directory.
  test::TempDir scratch;
  // A 50000-byte image from seed 21, shared by every test in this fixture.
  const Bytes image = test::makeImage(50000, 21);

  // Strips carriage returns from both streams so the expected texts can use plain newlines on
  // every platform.
  RunResult runTool(const std::vector<std::string>& args) {
    RunResult r = tool.run(args, scratch.path());
    r.out = withoutCarriageReturns(r.out);
    r.err = withoutCarriageReturns(r.err);
    return r;
  }
  std::string at(const char* name) const { return (dir / name).string(); }
};

TEST_F(PackageTool, CreateInspectInstallRoundTrip) {
  writeBytes(dir / "app-v2.exe", image);
  writeBytes(dir / "prefix.bin", test::randomBytes(700, 4));
  // Runs once with the default prefix and once with a 700-byte --prefix file; the second run
  // writes over the first app.pkg.
  for (const bool customPrefix : {false, true}) {
    SCOPED_TRACE(customPrefix ? "custom prefix" : "default prefix");
    std::vector<std::string> args = {"create", at("app-v2.exe"), at("app.pkg")};
    // The option is inserted right after "create", before the operands, where the tool accepts it.
    if (customPrefix) args.insert(args.begin() + 1, {"--prefix", at("prefix.bin")});
    const RunResult created = runTool(args);
    ASSERT_EQ(created.status, 0) << created.err;
    // The .installing name must be gone once create has succeeded.
    EXPECT_FALSE(fs::exists(dir / "app.pkg.installing"));

    const std::uint64_t prefix = customPrefix ? 700 : 512;
    const Bytes package = readBytes(dir / "app.pkg");
    // Layout is prefix, image, 32-byte footer: 512 + 50000 + 32 = 50544 bytes by default, 700 +
    // 50000 + 32 = 50732 with the custom prefix.
    ASSERT_EQ(package.size(), prefix + image.size() + 32);
    EXPECT_TRUE(std::equal(image.begin(), image.end(), package.begin() + prefix));
    // The stored checksum, checked against zlib rather than our own crc32.
    const PackageFooter footer = decodeFooter(footerOf(package));
    EXPECT_EQ(footer.applicationChecksum, zlibCrc(image));

    const RunResult inspected = runTool({"inspect", at("app.pkg")});
    EXPECT_EQ(inspected.status, 0) << "stderr: " << inspected.err;
    const std::string crc = hex32(zlibCrc(image));
    for (const std::string& line :
         {"package size: " + std::to_string(package.size()) + " bytes",
          "prefix length: " + std::to_string(prefix) + " bytes",
          "application offset: " + std::to_string(prefix),
          "application length: " + std::to_string(image.size()) + " bytes", "stored CRC-32: " + crc,
          "computed CRC-32: " + crc, std::string("format version: 1")}) {
      // Each expected line must appear whole, ended by its newline, anywhere in the report.
      EXPECT_NE(inspected.out.find(line + "\n"), std::string::npos) << line << "\n"
                                                                    << inspected.out;
    }
    // The verdict must be the report's final line.
    EXPECT_EQ(lastLine(inspected.out), "status: valid");

    // A 10-byte existing target, so the install must replace a file rather than create one.
    writeBytes(dir / "app.exe", Bytes(10, 'o'));
    EXPECT_EQ(installer.run({at("app.pkg"), at("app.exe")}, scratch.path()).status, 0);
    EXPECT_EQ(readBytes(dir / "app.exe"), image);
  }
}

TEST_F(PackageTool, InspectGivesTheInstallersReason) {
  const Bytes good = test::makePackage(image);
  // Copies the good package and sets a single byte at the given index.
  const auto changed = [&](std::size_t at, std::uint8_t value) {
    Bytes p = good;
    p[at] = value;
    return p;
  };
  // Each broken package is paired with the status line inspect must end with. The length case sets
  // the top byte of the little-endian length, far past the file. Prefix 500 is under the minimum
  // of 512. The signature case overwrites the image's first byte at 512, and the checksum case
  // flips a bit inside the image.
  const struct {
    const char* name;
    bool exists;
    Bytes bytes;
    const char* status;
  } cases[] = {
      {"missing", false, {}, "Could not open file"},
      {"empty", true, {}, "Invalid file size"},
      {"short", true, Bytes(31, 0), "Invalid package length"},
      {"magic", true, changed(test::footerIndex(good, footerMagicOffset), 'q'),
       "Missing package footer"},
      {"version", true, changed(test::footerIndex(good, footerVersionOffset), 2),
       "Missing package footer"},
      {"length", true, changed(test::footerIndex(good, footerLengthOffset + 7), 0xFF),
       "Invalid application length"},
      {"prefix", true, test::makePackage(image, 500), "Invalid application payload"},
      {"signature", true, changed(512, 'm'), "Invalid application payload"},
      {"checksum", true, changed(600, good[600] ^ 1), "Application checksum failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removed first, so the missing case cannot find a file left by an earlier case.
    fs::remove(dir / "bad.pkg");
    if (c.exists) writeBytes(dir / "bad.pkg", c.bytes);
    const RunResult r = runTool({"inspect", at("bad.pkg")});
    // inspect exits 1 for any package it cannot read or that fails validation.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(lastLine(r.out), std::string("status: ") + c.status) << "stderr: " << r.err;
    // A package that cannot be read: the reason beside the status, one line,
    // as install gives it (the system's words and code for a missing file).
    if (!c.exists) {
      EXPECT_EQ(
          r.err.rfind(
              "package_tool: cannot read package: Could not open file: " + at("bad.pkg") + ": ", 0),
          0u)
          << r.err;
      // The character before the final newline must be the closing bracket; size > 4 keeps that
      // index in range.
      EXPECT_TRUE(r.err.size() > 4 && r.err[r.err.size() - 2] == ')') << r.err;
      // Exactly one newline, and it is the last character.
      EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line";
    } else if (c.bytes.empty()) {
      EXPECT_EQ(r.err, "package_tool: cannot read package: Invalid file size: " + at("bad.pkg") +
                           ": the file is empty\n");
    } else {
      // Once the bytes are read, a fault shows only in the status line, with nothing on standard
      // error.
      EXPECT_EQ(r.err, "");
    }
    // What the installer does with it agrees.
    EXPECT_EQ(installer.run({at("bad.pkg"), at("target")}, scratch.path()).status, 1);
  }
}

TEST_F(PackageTool, CreateRefusesWhatTheInstallerWouldReject) {
  // 63 bytes is one short of the smallest image validation accepts, as L63 and L64 show.
  writeBytes(dir / "short.exe", test::makeImage(63));
  Bytes notMz = image;
  notMz[0] = 'Z';
  notMz[1] = 'M';
  writeBytes(dir / "zm.exe", notMz);
  writeBytes(dir / "app.exe", image);
  // A 511-byte prefix file, one short of the 512-byte minimum.
  writeBytes(dir / "small-prefix", Bytes(511, 0));
  writeBytes(dir / "empty", {});
  {
    // Fits the read limit, but not once prefix and footer are added.
    writeBytes(dir / "huge.exe", {'M', 'Z'});
    // Zero-extended to maxPackageSize - 500 bytes; adding the 512-byte default prefix and the
    // 32-byte footer goes 44 bytes over the limit.
    fs::resize_file(dir / "huge.exe", maxPackageSize - 500);
  }
  std::vector<std::vector<std::string>> cases = {
      {"create", at("short.exe"), at("out.pkg")},
      {"create", at("zm.exe"), at("out.pkg")},
      {"create", at("missing.exe"), at("out.pkg")},
      {"create", at("empty"), at("out.pkg")},
      {"create", "--prefix", at("small-prefix"), at("app.exe"), at("out.pkg")},
      {"create", "--prefix", at("missing"), at("app.exe"), at("out.pkg")},
      {"create", at("huge.exe"), at("out.pkg")},
      {"create", at("app.exe"), at("no-such-dir/out.pkg")},
  };
  // Only on Windows, where these names open devices instead of files.
  if (tool.isWindows()) {
    // Device names: the package would go to the console, or nowhere.
    for (const char* device : {"CON", "NUL", "nul.txt"})
      cases.push_back({"create", at("app.exe"), at(device)});
  }
  for (const auto& args : cases) {
    // Traced by the last two arguments: the image and the package path.
    SCOPED_TRACE(args[args.size() - 2] + " -> " + args.back());
    const RunResult r = runTool(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("package_tool: ", 0), 0u) << r.err;
    // A refusal may leave neither the package nor its .installing file behind.
    EXPECT_FALSE(fs::exists(dir / "out.pkg"));
    EXPECT_FALSE(fs::exists(dir / "out.pkg.installing"));
  }
}

// Its output, or one of its inputs, as the package: the input would be lost.
TEST_F(PackageTool, CreateRefusesToWriteOverItsInput) {
  writeBytes(dir / "app.exe", image);
  writeBytes(dir / "prefix.bin", Bytes(600, 'p'));
  const std::vector<std::vector<std::string>> cases = {
      {"create", at("app.exe"), at("app.exe")},
      {"create", "--prefix", at("prefix.bin"), at("app.exe"), at("prefix.bin")},
  };
  for (const auto& args : cases) {
    SCOPED_TRACE(args.back());
    const RunResult r = runTool(args);
    EXPECT_EQ(r.status, 1);
    // The message must say the output would be the input itself.
    EXPECT_NE(r.err.find("itself"), std::string::npos) << r.err;
  }
  // Both inputs keep their exact bytes, so nothing was written before the refusal.
  EXPECT_EQ(readBytes(dir / "app.exe"), image);
  EXPECT_EQ(readBytes(dir / "prefix.bin"), Bytes(600, 'p'));
}

// "-" as IMAGE: the image comes from standard input, the package is written
// as any other.
TEST_F(PackageTool, CreateReadsTheImageFromStandardInput) {
  // The tests put the bytes that '-' is expected to read in stdin.bin under the child's working
  // directory.
  writeBytes(scratch / "stdin.bin", image);
  const RunResult r = runTool({"create", "-", at("app.pkg")});
  EXPECT_EQ(r.status, 0) << r.err;
  // With no --prefix the output must equal makePackage's default layout byte for byte.
  EXPECT_EQ(readBytes(dir / "app.pkg"), test::makePackage(image));
  EXPECT_FALSE(fs::exists(dir / "app.pkg.installing"));
  // Empty input is an error like an empty file.
  writeBytes(scratch / "stdin.bin", {});
  // Empty standard input fails, and no empty.pkg may be created.
  EXPECT_EQ(runTool({"create", "-", at("empty.pkg")}).status, 1);
  EXPECT_FALSE(fs::exists(dir / "empty.pkg"));
}

TEST_F(PackageTool, InspectJsonGivesLayoutCrcsAndTheInstallersMessage) {
  const Bytes package = test::makePackage(image, 700);
  writeBytes(dir / "app.pkg", package);
  const std::string crc = std::to_string(zlibCrc(image));
  const std::string size = std::to_string(package.size());
  const std::string pkgJson = "\"" + at("app.pkg") + "\"";  // scratch paths need no escapes
  RunResult r = runTool({"inspect", "--json", at("app.pkg")});
  EXPECT_EQ(r.status, 0);
  // Field order, spacing and key names are fixed exactly; CRCs are decimal here, not hex.
  EXPECT_EQ(r.out,
            "{\"package\": " + pkgJson + ", \"packageSize\": " + size +
                ", \"formatVersion\": 1, \"applicationLength\": " + std::to_string(image.size()) +
                ", \"prefixLength\": 700, \"applicationOffset\": 700, \"storedCrc32\": " + crc +
                ", \"computedCrc32\": " + crc + ", \"valid\": true, \"message\": null}\n");

  Bytes bad = package;
  // Byte 800 lies inside the image, which starts at 700, so the stored CRC stays and only the
  // computed one, taken over bytes 700 to size - 32, changes.
  bad[800] ^= 1;
  writeBytes(dir / "app.pkg", bad);
  r = runTool({"inspect", "--json", at("app.pkg")});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.out.find("\"storedCrc32\": " + crc + ", \"computedCrc32\": " +
                       std::to_string(zlibCrc(Bytes(bad.begin() + 700, bad.end() - 32)))),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("\"valid\": false, \"message\": \"Application checksum failed\"}"),
            std::string::npos)
      << r.out;

  r = runTool({"inspect", "--json", at("missing.pkg")});
  EXPECT_EQ(r.status, 1);
  // An unopenable package still yields one JSON object, with null for every field that needs the
  // package's bytes.
  EXPECT_EQ(r.out, "{\"package\": \"" + at("missing.pkg") +
                       "\", \"packageSize\": null, \"formatVersion\": null, "
                       "\"applicationLength\": null, \"prefixLength\": null, "
                       "\"applicationOffset\": null, \"storedCrc32\": null, "
                       "\"computedCrc32\": null, \"valid\": false, "
                       "\"message\": \"Could not open file\"}\n");
}

TEST_F(PackageTool, VerifyChecksTheCarriedImage) {
  writeBytes(dir / "app.pkg", test::makePackage(image));
  writeBytes(dir / "app.exe", image);
  Bytes other = image;
  other[100] ^= 1;
  writeBytes(dir / "other.exe", other);
  // One extra trailing byte must fail too, so the comparison includes the length and not only the
  // common bytes.
  Bytes longer = image;
  longer.push_back(0);
  writeBytes(dir / "longer.exe", longer);
  // 700 bytes of 'b' carry no footer, so this package fails validation.
  writeBytes(dir / "bad.pkg", Bytes(700, 'b'));
  const struct {
    const char* name;
    std::string package, image;
    int status;
  } cases[] = {
      {"the same image", at("app.pkg"), at("app.exe"), 0},
      {"one byte differs", at("app.pkg"), at("other.exe"), 1},
      {"one byte longer", at("app.pkg"), at("longer.exe"), 1},
      {"invalid package", at("bad.pkg"), at("app.exe"), 1},
      {"missing image", at("app.pkg"), at("missing.exe"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = runTool({"verify", c.package, c.image});
    EXPECT_EQ(r.status, c.status) << r.err;
    // Standard error is empty exactly when verify succeeds.
    EXPECT_EQ(r.err.empty(), c.status == 0) << r.err;
  }
}

// install: the installer's own run and statuses, and one line saying why.
TEST_F(PackageTool, InstallExplainsWhyAnInstallFailed) {
  writeBytes(dir / "app.pkg", test::makePackage(image));
  writeBytes(dir / "bad.pkg", Bytes(700, 'b'));
  fs::create_directories(dir / "a-dir" / "child");
  // Installing a package over itself is refused without a system code; a missing directory fails
  // when the target file is created.
  const struct {
    const char* name;
    std::string package, target;
    std::string start;  // the line begins with this
    bool systemReason;  // ends with the system's code in brackets
  } cases[] = {
      {"missing package", at("missing.pkg"), at("app.exe"),
       "Could not open file: " + at("missing.pkg") + ": ", true},
      {"invalid package", at("bad.pkg"), at("app.exe"), "Missing package footer: " + at("bad.pkg"),
       false},
      {"target is the package", at("app.pkg"), at("app.pkg"),
       "Could not replace application: " + at("app.pkg") + ": ", false},
      {"target in a missing directory", at("app.pkg"), at("no-such-dir/app.exe"),
       "Could not create file: ", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const RunResult r = runTool({"install", c.package, c.target});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind(c.start, 0), 0u) << r.err;
    ASSERT_FALSE(r.err.empty());
    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line";
    if (c.systemReason) {
      EXPECT_TRUE(r.err.size() > 4 && r.err[r.err.size() - 2] == ')') << r.err;
    }
    // install must exit with the same status as the installer program given the same package and
    // target.
    EXPECT_EQ(installer.run({c.package, c.target}, scratch.path()).status, r.status);
  }
  // The refused self-install leaves app.pkg unchanged.
  EXPECT_EQ(readBytes(dir / "app.pkg"), test::makePackage(image));

  // A good install prints nothing on standard error and leaves the target equal to the image.
  const RunResult ok = runTool({"install", at("app.pkg"), at("app.exe")});
  EXPECT_EQ(ok.status, 0);
  EXPECT_EQ(ok.err, "");
  EXPECT_EQ(readBytes(dir / "app.exe"), image);
}

TEST_F(PackageTool, VersionNamesTheProgramAndTheProject) {
  const RunResult r = runTool({"--version"});
  EXPECT_EQ(r.status, 0);
  // Only the leading text is fixed; whatever follows it is not checked.
  EXPECT_EQ(r.out.rfind("package_tool (package_extract) ", 0), 0u) << r.out;
}

// A usage error names the mistake in one line, then where the help is;
// nothing on standard output, nothing written.
TEST_F(PackageTool, UsageErrorsSayWhatWasWrong) {
  writeBytes(dir / "app.exe", image);
  // In the fifth row --prefix takes app.exe as its FILE, leaving a single operand, hence the same
  // message as a missing operand.
  const struct {
    std::vector<std::string> args;
    std::string what;
  } cases[] = {
      {{}, "no command given"},
      {{"bogus"}, "unknown command 'bogus'"},
      {{"--bogus"}, "unknown option '--bogus'"},
      {{"create", at("app.exe")}, "create needs IMAGE and PACKAGE"},
      {{"create", "--prefix", at("app.exe"), at("out.pkg")}, "create needs IMAGE and PACKAGE"},
      {{"create", "--prefix"}, "--prefix needs a FILE"},
      {{"create", "--prefix", "-", at("app.exe"), at("out.pkg")},
       "--prefix cannot read standard input"},
      {{"create", "--frob", at("app.exe"), at("app.exe"), at("out.pkg")},
       "unknown option '--frob' for create"},
      {{"create", at("app.exe"), "--prefix"},
       "options go before the operands: '--prefix' (a file name beginning with '-' goes "
       "after --)"},
      {{"inspect"}, "inspect needs PACKAGE"},
      {{"inspect", at("app.exe"), at("app.exe")},
       "unexpected operand '" + at("app.exe") + "': inspect takes only PACKAGE"},
      {{"inspect", "--json", "--json", at("app.exe")}, "--json given twice"},
      {{"verify", at("app.exe")}, "verify needs PACKAGE and IMAGE"},
      {{"install", at("app.exe")}, "install needs PACKAGE and TARGET"},
      {{"install", "--json", at("app.exe"), at("x")}, "unknown option '--json' for install"},
      {{"inspect", "-"}, "'-' (standard input) is only create's IMAGE"},
      {{"--version", "extra"}, "--version takes nothing after it"},
      {{"--help", "extra"}, "--help takes nothing after it"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const RunResult r = runTool(c.args);
    // Usage errors exit 2, apart from the 1 given when work fails.
    EXPECT_EQ(r.status, 2);
    // Exactly two lines: the mistake after the program name, then the pointer to --help.
    EXPECT_EQ(r.err, "package_tool: " + c.what + "\nTry 'package_tool --help'.\n");
    EXPECT_EQ(r.out, "");
  }
  // None of the rejected create commands may have written out.pkg.
  EXPECT_FALSE(fs::exists(dir / "out.pkg"));

  // --help alone succeeds and writes only to standard output.
  const RunResult help = runTool({"--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_NE(help.out.find("usage: package_tool"), std::string::npos);
  EXPECT_EQ(help.err, "");
}

}  // namespace
}  // namespace qev
