// resource_probe manifest|version PROGRAM (Windows test helper): reads
// PROGRAM's resources through the APIs Windows itself uses, and prints what
// they say, one fact a line.
//   manifest: CreateActCtxW on resource 1, as the loader does at process
//             start, then the run level, uiAccess, each supportedOS GUID and
//             the longPathAware setting.
//   version:  GetFileVersionInfoW: the fixed file and product versions, then
//             each string of the first translation.
// Exit 0 printed; 1 the resource could not be read (the Win32 error on
// stdout); 2 usage.
#include <windows.h>

#include <cstddef>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "win32_handle.h"

namespace {

using qev::test::ActivationContext;

// Raw bytes to stdout: no text-mode line-end translation.
void print(std::string_view text) {
  DWORD written = 0;
  ::WriteFile(::GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()),
              &written, nullptr);
}

void print(std::wstring_view text) {
  if (text.empty()) return;
  const int length = ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                           nullptr, 0, nullptr, nullptr);
  std::string utf8(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), utf8.data(), length,
                        nullptr, nullptr);
  print(std::string_view(utf8));
}

int fail(const char* what) {
  print(std::string(what) + " failed: error " + std::to_string(::GetLastError()) + "\n");
  return 1;
}

std::string guidText(const GUID& g) {
  char text[40];
  std::snprintf(text, sizeof text, "{%08lx-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x}",
                static_cast<unsigned long>(g.Data1), g.Data2, g.Data3, g.Data4[0], g.Data4[1],
                g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  return text;
}

int printManifest(const wchar_t* program) {
  ACTCTXW request{};
  request.cbSize = sizeof request;
  request.dwFlags = ACTCTX_FLAG_RESOURCE_NAME_VALID;
  request.lpSource = program;
  request.lpResourceName = MAKEINTRESOURCEW(1);  // CREATEPROCESS_MANIFEST_RESOURCE_ID
  const ActivationContext context(::CreateActCtxW(&request));
  if (!context.valid()) return fail("CreateActCtxW");

  ACTIVATION_CONTEXT_RUN_LEVEL_INFORMATION runLevel{};
  if (!::QueryActCtxW(0, context.get(), nullptr, RunlevelInformationInActivationContext, &runLevel,
                      sizeof runLevel, nullptr)) {
    return fail("QueryActCtxW(run level)");
  }
  const char* level = runLevel.RunLevel == ACTCTX_RUN_LEVEL_AS_INVOKER          ? "asInvoker"
                      : runLevel.RunLevel == ACTCTX_RUN_LEVEL_HIGHEST_AVAILABLE ? "highestAvailable"
                      : runLevel.RunLevel == ACTCTX_RUN_LEVEL_REQUIRE_ADMIN ? "requireAdministrator"
                                                                            : "unspecified";
  print(std::string("runLevel: ") + level + "\n");
  print(std::string("uiAccess: ") + (runLevel.UiAccess ? "true" : "false") + "\n");

  // A count followed by that many elements. Windows 10 1903 and later (and
  // Wine) give each element a MaxVersionTested field that the MinGW-w64
  // headers do not have yet; older systems do not: tell them by the size.
  struct Element {
    GUID id;
    ACTCTX_COMPATIBILITY_ELEMENT_TYPE type;
    ULONGLONG maxVersionTested;
  };
  struct ElementBefore1903 {
    GUID id;
    ACTCTX_COMPATIBILITY_ELEMENT_TYPE type;
  };
  SIZE_T needed = 0;
  ::QueryActCtxW(0, context.get(), nullptr, CompatibilityInformationInActivationContext, nullptr, 0,
                 &needed);
  std::vector<std::byte> buffer(needed);
  if (needed < sizeof(DWORD) ||
      !::QueryActCtxW(0, context.get(), nullptr, CompatibilityInformationInActivationContext,
                      buffer.data(), buffer.size(), nullptr)) {
    return fail("QueryActCtxW(compatibility)");
  }
  DWORD count = 0;
  std::memcpy(&count, buffer.data(), sizeof count);
  const bool current = needed >= alignof(Element) + count * sizeof(Element);
  const std::size_t first = current ? alignof(Element) : alignof(ElementBefore1903);
  const std::size_t stride = current ? sizeof(Element) : sizeof(ElementBefore1903);
  for (DWORD i = 0; i < count; ++i) {
    ElementBefore1903 element{};
    std::memcpy(&element, buffer.data() + first + i * stride, sizeof element);
    if (element.type == ACTCTX_COMPATIBILITY_ELEMENT_TYPE_OS) {
      print("supportedOS: " + guidText(element.id) + "\n");
    }
  }

  wchar_t setting[64] = {};
  SIZE_T written = 0;
  if (::QueryActCtxSettingsW(
          0, context.get(), L"http://schemas.microsoft.com/SMI/2016/WindowsSettings",
          L"longPathAware", setting, sizeof setting / sizeof setting[0], &written)) {
    print("longPathAware: ");
    print(std::wstring_view(setting));
    print("\n");
  } else {
    print("longPathAware: absent\n");
  }
  return 0;
}

int printVersion(const wchar_t* program) {
  DWORD ignored = 0;
  const DWORD size = ::GetFileVersionInfoSizeW(program, &ignored);
  if (size == 0) return fail("GetFileVersionInfoSizeW");
  std::vector<std::byte> info(size);
  if (!::GetFileVersionInfoW(program, 0, size, info.data())) return fail("GetFileVersionInfoW");

  void* value = nullptr;
  UINT length = 0;
  if (!::VerQueryValueW(info.data(), L"\\", &value, &length) || length < sizeof(VS_FIXEDFILEINFO)) {
    return fail("VerQueryValueW(fixed)");
  }
  const auto& fixed = *static_cast<const VS_FIXEDFILEINFO*>(value);
  const auto dotted = [](DWORD high, DWORD low) {
    return std::to_string(HIWORD(high)) + "." + std::to_string(LOWORD(high)) + "." +
           std::to_string(HIWORD(low)) + "." + std::to_string(LOWORD(low));
  };
  print("FILEVERSION: " + dotted(fixed.dwFileVersionMS, fixed.dwFileVersionLS) + "\n");
  print("PRODUCTVERSION: " + dotted(fixed.dwProductVersionMS, fixed.dwProductVersionLS) + "\n");

  if (!::VerQueryValueW(info.data(), L"\\VarFileInfo\\Translation", &value, &length) ||
      length < 2 * sizeof(WORD)) {
    return fail("VerQueryValueW(translation)");
  }
  const WORD* translation = static_cast<const WORD*>(value);
  wchar_t block[32];
  std::swprintf(block, sizeof block / sizeof block[0], L"\\StringFileInfo\\%04x%04x\\",
                translation[0], translation[1]);
  for (const wchar_t* name :
       {L"CompanyName", L"FileDescription", L"FileVersion", L"InternalName", L"LegalCopyright",
        L"OriginalFilename", L"ProductName", L"ProductVersion"}) {
    print(std::wstring(name) + L": ");
    // An empty string may be stored with no value at all.
    if (::VerQueryValueW(info.data(), (std::wstring(block) + name).c_str(), &value, &length) &&
        length > 0) {
      print(std::wstring_view(static_cast<const wchar_t*>(value)));
    }
    print("\n");
  }
  return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc != 3) return 2;
  const std::wstring_view what = argv[1];
  if (what == L"manifest") return printManifest(argv[2]);
  if (what == L"version") return printVersion(argv[2]);
  return 2;
}
