// POSIX file layer, part 3: the claim / probe / move protocol between
// installers of one target. The rules it keeps are TemporaryFile's contract
// (file_ops.h); docs/posix.md walks through them. In short:
// - claim: create TARGET.installing exclusively, 0600 whatever the umask, and
//   take an exclusive write lock on it before writing a byte;
// - probe: a file found at that name is a leftover only if a read lock on it
//   is granted and the name still refers to it; a held one is waited for;
// - move: never by the temporary name, which a late probe may have handed to
//   someone else, but by a second name only this installer can have made:
//   "<temporary name>.<inode number>" (cut short to fit the name limit),
//   linked from the descriptor, or, where no link can be made, the temporary
//   name renamed to it and checked to be the installer's own file before
//   anything is moved over the target;
// - orphans: a second name left without its temporary name (a run killed
//   after a late removal, or during a move by rename) is removed by a later
//   claim once a read lock on it shows no installer holds it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include "file_ops.h"
#include "posix_descriptor.h"

namespace qev::posix {

// Who could ever move a file over the target, when that is known: in a
// sticky directory (/tmp, a shared drop folder) only the target's owner, the
// directory's owner and root may replace the target. A held file at the
// temporary name owned by anyone else is no installer of this target, only
// someone in the way: it is not waited for.
struct Movers {
  bool known = false;
  uid_t targetOwner = 0;
  uid_t directoryOwner = 0;
  bool mayMove(uid_t owner) const noexcept {
    return !known || owner == 0 || owner == targetOwner || owner == directoryOwner;
  }
};

// Creates `leaf` in `directory` afresh and takes the installers' lock on it,
// probing and removing leftovers, waiting (bounded) for a live installer.
// On return the signal handler is armed to remove it. Messages: "Could not
// create file".
FileDescriptor claimTemporaryFile(const NativePath& path, int directory, const char* leaf,
                                  const Movers& movers);

// Removes second names left by killed runs of this temporary name (see
// above); quietly does nothing where the directory cannot be listed.
void removeOrphanedMoveLinks(int directory, const char* leaf) noexcept;

// Removes whatever stands at `leaf` if it is shown to be a leftover; leaves
// a live installer's file and anything it cannot judge alone.
void removeIfLeftover(int directory, const char* leaf) noexcept;

// Moves `held` (named `leaf` in its directory) over `toLeaf` in
// `toDirectory`, and flushes that directory. Call with the terminating
// signals blocked. Marks `held` moved once its temporary name is no longer
// its own to remove. Throws TemporaryNameLost when the file has no name left
// (nothing was moved: write again); otherwise "Could not replace
// application".
void moveIntoPlace(TemporaryFile& held, const char* leaf, int toDirectory, const char* toLeaf,
                   const NativePath& targetPath);

}  // namespace qev::posix
