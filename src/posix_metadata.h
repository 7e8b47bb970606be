// POSIX file layer, part 4: what the new file inherits from the file it
// replaces.
//
// Contract: examineTarget looks at the target relative to its directory's
// descriptor only; "no such file" is the only answer that means "absent",
// any other error fails the install before anything is created. applyModel
// gives the new file the target's permission bits and access ACL, then its
// owner and group, in that order: until the chown the file is the caller's
// own, so whatever the caller may change, it can (root without CAP_FOWNER
// may still give the file away, but could no longer change its mode after).
// Never setuid or setgid, file capabilities or other attributes.
#pragma once

#include <sys/stat.h>

#include <vector>

#include "file_ops.h"

namespace qev::posix {

struct Model {
  bool exists = false;
  struct stat status {};
  std::vector<char> acl;
};

// The target `leaf` in `directory` as the new file's model (`modelPath` only
// names it in messages). Only a regular file, directly or through symbolic
// links, or nothing (a dangling link counts as nothing) may be replaced:
// "Could not replace application" for anything else.
Model examineTarget(int directory, const char* leaf, const NativePath& modelPath);

// Sets the final mode, ACL, owner and group of the file open as `fd`: the
// model's, or 0777 less the umask for a new target. Message: "Could not
// create file".
void applyModel(int fd, const Model& model, const NativePath& temporaryPath);

}  // namespace qev::posix
