// POSIX file layer, part 4: inherited metadata (contract in posix_metadata.h).
#include "posix_metadata.h"

#include <fcntl.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/xattr.h>
#endif

#include <cerrno>
#include <string>

#include "posix_seam.h"

namespace qev::posix {
namespace {

// The POSIX access ACL travels with the permission bits: without it a user
// granted access by the ACL alone loses it. Only this attribute: capabilities
// and other security attributes must never reach a new program, and user
// attributes describe the old file, not the new one.
[[maybe_unused]] constexpr char accessAclAttribute[] = "system.posix_acl_access";

// The target's ACL is read by a name relative to its directory's descriptor
// (through /proc, which resolves it); only a system without /proc uses the
// target's path.
std::string aclPath(int directory, const char* leaf, const NativePath& modelPath) {
  if (::access("/proc/self/fd", F_OK) != 0) return modelPath;
  return "/proc/self/fd/" + std::to_string(directory) + "/" + leaf;
}

// The model's access ACL, empty when it has none or the system has none. Any
// other failure to read it fails the install: dropping it silently could lock
// out users the ACL lets in.
std::vector<char> readAccessAcl(int directory, const char* leaf, const NativePath& modelPath) {
#ifdef __linux__
  const std::string path = aclPath(directory, leaf, modelPath);
  const auto none = [&] {
    if (errno == ENODATA || errno == ENOTSUP || errno == EOPNOTSUPP) return true;
    failFileOperation(createFailedMessage, modelPath);
  };
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t size = ::getxattr(path.c_str(), accessAclAttribute, nullptr, 0);
    if (size == 0 || (size < 0 && none())) return {};
    std::vector<char> value(static_cast<std::size_t>(size));
    const ssize_t got = ::getxattr(path.c_str(), accessAclAttribute, value.data(), value.size());
    if (got >= 0) {
      value.resize(static_cast<std::size_t>(got));
      return value;
    }
    if (errno != ERANGE && none()) return {};  // ERANGE: it grew meanwhile; ask again
  }
  errno = ERANGE;
  failFileOperation(createFailedMessage, modelPath);
#else
  (void)directory;
  (void)leaf;
  (void)modelPath;
  return {};
#endif
}

// Gives the new file exactly the model's access ACL. A model without one
// means none: the new file may have inherited one from the directory's
// default ACL, which would grant what the old file did not.
bool writeAccessAcl(int fd, const std::vector<char>& acl) noexcept {
#ifdef __linux__
  if (acl.empty()) {
    return ::fremovexattr(fd, accessAclAttribute) == 0 || errno == ENODATA || errno == ENOTSUP ||
           errno == EOPNOTSUPP;
  }
  return ::fsetxattr(fd, accessAclAttribute, acl.data(), acl.size(), 0) == 0;
#else
  (void)fd;
  return acl.empty();
#endif
}

// A chown the caller may not make, or the file system cannot: EPERM (not
// root), EINVAL (an owner this user namespace cannot name), ENOSYS and
// EOPNOTSUPP (FAT over FUSE and other file systems without owners).
bool ownerCannotBeGiven(int error) noexcept {
  return error == EPERM || error == EINVAL || error == ENOSYS || error == EOPNOTSUPP
#if defined(ENOTSUP) && ENOTSUP != EOPNOTSUPP
         || error == ENOTSUP
#endif
      ;
}

int changeOwner(int fd, uid_t owner, gid_t group) noexcept {
  if (const int injected = reachStep(Step::beforeChown)) {
    errno = injected;
    return -1;
  }
  return ::fchown(fd, owner, group);
}

mode_t currentUmask() noexcept {
  const mode_t mask = ::umask(077);
  ::umask(mask);
  return mask;
}

}  // namespace

Model examineTarget(int directory, const char* leaf, const NativePath& modelPath) {
  Model model;
  struct stat entry {};
  if (::fstatat(directory, leaf, &entry, AT_SYMLINK_NOFOLLOW) != 0) {
    // Anything but "no such file" (EIO, ESTALE, ENOMEM, a name too long)
    // says nothing about what stands there: it may be a FIFO, or the
    // package itself.
    if (errno == ENOENT) return model;
    failFileOperation(replaceFailedMessage, modelPath);
  }
  if (S_ISLNK(entry.st_mode)) {
    if (::fstatat(directory, leaf, &model.status, 0) != 0) {
      if (errno == ENOENT) return model;  // dangling: replaced like a link to a file
      failFileOperation(replaceFailedMessage, modelPath);  // a loop, or cannot look
    }
    if (!S_ISREG(model.status.st_mode)) {
      failFileOperation(replaceFailedMessage, modelPath,
                        "it is a symbolic link to something that is not a regular file");
    }
  } else if (!S_ISREG(entry.st_mode)) {
    // Renaming over a device, FIFO or socket would destroy the node.
    failFileOperation(replaceFailedMessage, modelPath, "it is not a regular file");
  } else {
    model.status = entry;
  }
  model.exists = true;
  model.acl = readAccessAcl(directory, leaf, modelPath);
  return model;
}

void applyModel(int fd, const Model& model, const NativePath& temporaryPath) {
  // Keep the application's metadata across an update (losing the executable
  // bit, or the group's access, is the classic self-updater bug); a new
  // application gets 0777 less the umask, as a linker's output would.
  if (!model.exists) {
    if (::fchmod(fd, 0777 & ~currentUmask()) != 0) {
      failFileOperation(createFailedMessage, temporaryPath);
    }
    return;
  }
  if (::fchmod(fd, model.status.st_mode & 0777) != 0 || !writeAccessAcl(fd, model.acl)) {
    failFileOperation(createFailedMessage, temporaryPath);
  }
  struct stat now {};
  if (::fstat(fd, &now) != 0) failFileOperation(createFailedMessage, temporaryPath);
  // Only what changes: a file system that has no owners (or cannot change
  // them) then never fails an install that asks for what is already so.
  const uid_t owner =
      now.st_uid == model.status.st_uid ? static_cast<uid_t>(-1) : model.status.st_uid;
  const gid_t group =
      now.st_gid == model.status.st_gid ? static_cast<gid_t>(-1) : model.status.st_gid;
  if (owner == static_cast<uid_t>(-1) && group == static_cast<gid_t>(-1)) return;
  if (changeOwner(fd, owner, group) == 0) return;
  // A caller who may not give the file away may still be able to set the
  // group, if it is one of theirs; otherwise the file stays theirs. Any other
  // failure (an I/O error, the owner's quota) fails the install: the
  // application would silently change hands, and its owner could lose access.
  if (!ownerCannotBeGiven(errno)) failFileOperation(createFailedMessage, temporaryPath);
  if (owner != static_cast<uid_t>(-1) && group != static_cast<gid_t>(-1) &&
      ::fchown(fd, static_cast<uid_t>(-1), group) != 0) {
    // Not one of the caller's groups: the file keeps the caller's own.
  }
}

}  // namespace qev::posix
