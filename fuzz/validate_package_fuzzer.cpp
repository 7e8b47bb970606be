// libFuzzer target for validatePackage: on every input, either a view that
// really describes a valid package, or one of the five validation messages.
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>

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
  try {
    const qev::PayloadView view = qev::validatePackage(data, size);
    if (view.offset + view.length + qev::packageFooterSize != size)
      violated("view + footer != size");
    if (view.offset < qev::minPrefixLength) violated("prefix under 512 bytes");
    if (view.length < qev::minApplicationLength) violated("image under 64 bytes");
    if (data[view.offset] != 'M' || data[view.offset + 1] != 'Z') violated("no MZ at the offset");
    if (std::memcmp(data + size - 16, qev::packageMagic.data(), 16) != 0) violated("magic");
    const qev::PackageFooter footer = qev::decodeFooter(data + size - qev::packageFooterSize);
    const auto zlibCrc =
        static_cast<std::uint32_t>(::crc32(0L, data + view.offset, static_cast<uInt>(view.length)));
    if (footer.applicationChecksum != zlibCrc) violated("stored CRC differs from zlib's");
  } catch (const std::runtime_error& e) {
    if (!isValidationMessage(e.what())) violated("unexpected failure message");
  }
  // The checksum itself, on every input, against zlib.
  if (qev::crc32(data, size) !=
      static_cast<std::uint32_t>(::crc32(0L, data, static_cast<uInt>(size)))) {
    violated("crc32 differs from zlib's");
  }
  return 0;
}
