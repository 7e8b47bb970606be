// The safe-write procedure's own rules, on every platform.
#include "installer.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace qev {
namespace {

// Widens each char on its own into a NativePath, which holds only for ASCII targets like every
// case below.
NativePath native(const std::string& ascii) { return NativePath(ascii.begin(), ascii.end()); }

TEST(Installer, OnlyATargetThatNamesAFileIsTaken) {
  // True where the preferred separator is not '/', so the drive-letter, backslash and long-path
  // cases are added only there.
  constexpr bool windowsPaths = std::filesystem::path::preferred_separator != '/';
  struct Case {
    const char* target;
    bool namesFile;
  };
  // A target counts only when its last component is a real name: empty, '.', '..' or a trailing
  // separator are refused, while '...', '.app' and 'app.' are accepted.
  std::vector<Case> cases = {
      {"", false},   {"app", true},  {"dir/app", true}, {"/abs/app.exe", true}, {"dir/", false},
      {"/", false},  {".", false},   {"..", false},     {"dir/.", false},       {"dir/..", false},
      {"...", true}, {".app", true}, {"app.", true},    {"dir/.hidden", true},
  };
  if (windowsPaths) {
    cases.insert(cases.end(), {{"C:", false},
                               {"C:app.exe", true},
                               {"dir\\", false},
                               {"C:\\dir\\..", false},
                               {"\\\\?\\C:\\dir\\app.exe", true}});
  } else {
    cases.push_back({"dir\\", true});  // a backslash is an ordinary character here
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("\"") + c.target + "\"");
    EXPECT_EQ(namesFile(native(c.target)), c.namesFile);
  }
}

}  // namespace
}  // namespace qev
