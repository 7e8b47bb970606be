// Win32 file layer: what stands at the temporary name, and how it goes.
//
// Anything found at the name is removed as a name, never through what it
// leads to. Two things make that harder than a delete:
// - Attributes belong to the file, not the name: through a hard link, a
//   read-only flag cleared would be another file's (a system file, when run
//   elevated).
// - Under Wine a Unix symbolic link is followed even with
//   FILE_FLAG_OPEN_REPARSE_POINT, and so are DeleteFileW and
//   SetFileAttributesW: by the link's name they reach the file (or directory)
//   it leads to. Wine does name that file truly (GetFinalPathNameByHandleW),
//   and a rename onto the link's name replaces the link itself.
// So a handle is acted through only once it is shown to be the file the name
// itself stands for (whatIsOpen); anything else is replaced by an empty
// file of this run's own, moved onto the name, which is then deleted.
#include <windows.h>

#include <initializer_list>
#include <string>

#include "file_ops_win32_internal.h"

namespace qev::win32 {
namespace {

// Clears the read-only, hidden and system attributes that keep the name's
// file from being deleted, through a handle: never of a file that has
// another name too (a hard link) or that a link leads to.
bool makeDeletable(const NativePath& path) noexcept {
  // Windows grants FILE_WRITE_ATTRIBUTES on a read-only file. Wine keeps the
  // attribute as the missing write permission, and refuses it to anyone but
  // root; it changes attributes through any handle, as SetFileAttributesW
  // does through its own.
  for (const DWORD access : {FILE_READ_ATTRIBUTES | FILE_WRITE_ATTRIBUTES, FILE_READ_ATTRIBUTES}) {
    const Handle file(::CreateFileW(path.c_str(), access, shareAll, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!file.valid()) continue;
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(file.get(), &info) || info.nNumberOfLinks != 1 ||
        whatIsOpen(file.get(), path) != OpenEntry::itself) {
      return false;
    }
    FILE_BASIC_INFO basic{};  // times of zero are left as they are
    basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    return ::SetFileInformationByHandle(file.get(), FileBasicInfo, &basic, sizeof basic) != 0;
  }
  return false;
}

// Removes by name what could not be opened for removal (an ACL, a read-only
// file, a delete already pending), and says whether the name is free. A
// stale read-only temporary file would otherwise block every later install
// and every failed run's cleanup.
bool removeName(const NativePath& path) noexcept {
  bool directoryLink = false;
  {
    const Handle look(
        ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, shareAll, nullptr, OPEN_EXISTING,
                      FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!look.valid()) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return true;
    }
    // DeleteFileW follows a link under Wine: only the name's own file is
    // deleted by name.
    if (!look.valid() || whatIsOpen(look.get(), path) != OpenEntry::itself) {
      return replaceName(path) == NameState::free;
    }
    BY_HANDLE_FILE_INFORMATION info{};
    constexpr DWORD linkToDirectory = FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT;
    directoryLink = ::GetFileInformationByHandle(look.get(), &info) &&
                    (info.dwFileAttributes & linkToDirectory) == linkToDirectory;
  }
  // On Windows a link to a directory (or a junction), opened as itself, is
  // removed as a directory: that removes the link, never the directory it
  // leads to. A directory proper is never removed.
  if (directoryLink) return ::RemoveDirectoryW(path.c_str()) != 0;
  if (::DeleteFileW(path.c_str())) return true;
  DWORD error = ::GetLastError();
  if (error == ERROR_ACCESS_DENIED && makeDeletable(path)) {
    if (::DeleteFileW(path.c_str())) return true;
    error = ::GetLastError();
  }
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

// Read access with every share mode: refused with a sharing violation only
// while someone keeps readers out, as an installer does while it writes.
bool readersKeptOut(const NativePath& path) noexcept {
  const Handle reader(::CreateFileW(path.c_str(), GENERIC_READ, shareAll, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  return !reader.valid() && ::GetLastError() == ERROR_SHARING_VIOLATION;
}

// Delete access with every share mode: refused only while someone does not
// share delete.
bool deleteKeptOut(const NativePath& path) noexcept {
  const Handle deleter(::CreateFileW(path.c_str(), DELETE, shareAll, nullptr, OPEN_EXISTING,
                                     FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  return !deleter.valid() && ::GetLastError() == ERROR_SHARING_VIOLATION;
}

}  // namespace

OpenEntry whatIsOpen(HANDLE file, const NativePath& path) noexcept {
  try {
    // As every open sees the name: relative or drive-relative paths, "/"
    // and trailing dots or spaces resolved.
    const std::wstring full = queryString([&](wchar_t* buffer, DWORD size) {
      return ::GetFullPathNameW(path.c_str(), size, buffer, nullptr);
    });
    const std::size_t slash = full.find_last_of(L'\\');
    if (slash == std::wstring::npos) return OpenEntry::unknown;
    const Handle directory(::CreateFileW(full.substr(0, slash + 1).c_str(), FILE_READ_ATTRIBUTES,
                                         shareAll, nullptr, OPEN_EXISTING,
                                         FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!directory.valid()) return OpenEntry::unknown;
    const auto finalPath = [](HANDLE handle) {
      return queryString([&](wchar_t* buffer, DWORD size) {
        return ::GetFinalPathNameByHandleW(handle, buffer, size,
                                           FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
      });
    };
    std::wstring expected = finalPath(directory.get());
    const std::wstring actual = finalPath(file);
    if (expected.empty() || actual.empty()) return OpenEntry::unknown;
    if (expected.back() != L'\\') expected += L'\\';
    expected += full.substr(slash + 1);
    // Case-insensitive, as the names of Windows' file systems are.
    return ::CompareStringOrdinal(expected.c_str(), static_cast<int>(expected.size()),
                                  actual.c_str(), static_cast<int>(actual.size()),
                                  TRUE) == CSTR_EQUAL
               ? OpenEntry::itself
               : OpenEntry::elsewhere;
  } catch (...) {  // no memory for the names
    return OpenEntry::unknown;
  }
}

bool identify(HANDLE file, FileIdentity& identity) noexcept {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(file, &info)) return false;
  identity = {info.dwVolumeSerialNumber, info.nFileIndexHigh, info.nFileIndexLow,
              info.ftCreationTime.dwHighDateTime, info.ftCreationTime.dwLowDateTime};
  return true;
}

bool deleteOnClose(const Handle& handle) noexcept {
  FILE_DISPOSITION_INFO disposition{};
  disposition.DeleteFile = TRUE;
  return ::SetFileInformationByHandle(handle.get(), FileDispositionInfo, &disposition,
                                      sizeof disposition) != 0;
}

NameState replaceName(const NativePath& path) noexcept {
  try {
    // Beside the name, under this process's id: created afresh, never
    // opened. FILE_FLAG_DELETE_ON_CLOSE: a run ended before the move leaves
    // nothing; one ended after it leaves an empty file at the temporary
    // name, which the next run removes.
    const NativePath scratch = path + L'.' + std::to_wstring(::GetCurrentProcessId());
    Handle file(::CreateFileW(scratch.c_str(), DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_DELETE,
                              nullptr, CREATE_NEW, FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    FileIdentity ours;
    if (!file.valid() || !identify(file.get(), ours)) return NameState::stuck;
    // A rename replaces the entry, not what it leads to. Refused while the
    // name's file is open (another installer's: it stays), or when it is a
    // directory (under Wine, also a link to one: that stays too).
    if (!::MoveFileExW(scratch.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
      return NameState::stuck;
    }
    // Windows deletes the file here; Wine leaves it, at the name.
    file.closeQuietly();
    const Handle moved(::CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES, shareAll, nullptr,
                                     OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!moved.valid()) {
      return ::GetLastError() == ERROR_FILE_NOT_FOUND ? NameState::free : NameState::busy;
    }
    FileIdentity found;
    return identify(moved.get(), found) && found == ours && deleteOnClose(moved) ? NameState::free
                                                                                 : NameState::busy;
  } catch (...) {  // no memory for the name
    return NameState::stuck;
  }
}

// Installers keep readers out of their temporary file while they write it
// (share mode 0), and writers and probes out while they move it (read and
// delete shared, see holdForMove); so a probe with read, write and delete
// access fails with a sharing violation while one holds it. Anything else
// found at the name is a leftover (or a planted link) and is deleted through
// that probe, or replaced (see replaceName). While the probe is open, no
// installer can take the file for its move, so a file an installer has just
// finished is never deleted under it. Found again, a file deleted earlier has
// its delete pending behind another opener's handle (one that shares delete)
// and the name stays taken. Nothing is ever written through the probe.
NameState clearName(const NativePath& path, std::optional<FileIdentity>& removed) noexcept {
  bool elsewhere = false;
  {
    const Handle probe(::CreateFileW(path.c_str(), GENERIC_READ | FILE_WRITE_DATA | DELETE,
                                     shareAll, nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                                     nullptr));
    if (!probe.valid()) {
      const DWORD error = ::GetLastError();
      if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return NameState::free;
      if (error == ERROR_SHARING_VIOLATION) {
        // Readers kept out: an installer writing. Delete shared, writers
        // kept out: an installer moving its file (or a reader like it, that
        // a move tolerates). Delete not shared: another opener, not waited
        // for long.
        if (readersKeptOut(path)) return NameState::held;
        return deleteKeptOut(path) ? NameState::busy : NameState::held;
      }
      // Unreadable, read-only (an ACL, the attribute), or a delete already
      // pending: removed as a name.
      removed.reset();
      return removeName(path) ? NameState::free : NameState::stuck;
    }
    // A device name ("CON.installing"): there is no file to delete.
    if (!isDiskFile(probe.get())) return NameState::stuck;
    elsewhere = whatIsOpen(probe.get(), path) != OpenEntry::itself;
    if (!elsewhere) {
      FileIdentity found;
      if (identify(probe.get(), found)) {
        if (removed == found) return NameState::busy;
        removed = found;
      } else {
        removed.reset();
      }
      if (deleteOnClose(probe)) return NameState::free;
      if (::GetLastError() != ERROR_ACCESS_DENIED || !makeDeletable(path)) return NameState::stuck;
      return deleteOnClose(probe) ? NameState::free : NameState::stuck;
    }
  }
  // A link, opened (under Wine) as the file it leads to: the probe is closed
  // first, so that the file it leads to is held by nobody of ours.
  removed.reset();
  return replaceName(path);
}

}  // namespace qev::win32
