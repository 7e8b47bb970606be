// Fuzz target for validatePackage: on every input, either a view that really
// describes a valid package, or one of the five validation messages; and
// every CRC-32 path equal to zlib's and the simple loop's result. Built
// with libFuzzer where the compiler has it, else with replay_main.cpp, which
// runs it over a corpus.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

#include "crc32.h"
#include "crc32_paths.h"
#include "package_format.h"

namespace {

[[noreturn]] void violated(const char* what) {
  std::fprintf(stderr, "invariant violated: %s\n", what);
  std::abort();
}

bool isValidationMessage(const std::string& message) {
  for (const char* known :
       {"Invalid package length", "Missing package footer", "Invalid application length",
        "Invalid application payload", "Application checksum failed"}) {
    if (message == known) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> input(data, size);
  try {
    const qev::PayloadView view = qev::validatePackage(input);
    if (view.offset + view.length + qev::packageFooterSize != size)
      violated("view + footer != size");
    if (view.offset < qev::minPrefixLength) violated("prefix under 512 bytes");
    if (view.length < qev::minApplicationLength) violated("image under 64 bytes");
    if (data[view.offset] != 'M' || data[view.offset + 1] != 'Z') violated("no MZ at the offset");
    const qev::PackageFooter footer = qev::decodeFooter(qev::footerOf(input));
    if (std::memcmp(data + size - qev::packageFooterSize + qev::footerMagicOffset,
                    qev::packageMagic.data(), qev::packageMagic.size()) != 0) {
      violated("magic");
    }
    const auto zlibCrc =
        static_cast<std::uint32_t>(::crc32(0L, data + view.offset, static_cast<uInt>(view.length)));
    if (footer.applicationChecksum != zlibCrc) violated("stored CRC differs from zlib's");
  } catch (const std::runtime_error& e) {
    if (!isValidationMessage(e.what())) violated("unexpected failure message");
  }
  // The checksum itself, on every input, against zlib, and every path this CPU has against the
  // simple loop.
  if (qev::crc32(input) != static_cast<std::uint32_t>(::crc32(0L, data, static_cast<uInt>(size)))) {
    violated("crc32 differs from zlib's");
  }
  using namespace qev::internal;
  const std::uint32_t simple = crc32Using(Crc32Path::simple, input);
  for (const Crc32Path path : crc32Paths) {
    if (crc32PathAvailable(path) && crc32Using(path, input) != simple) {
      violated("a CRC-32 path differs from the simple loop");
    }
  }
  return 0;
}
