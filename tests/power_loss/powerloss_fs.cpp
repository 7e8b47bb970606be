// powerloss_fs: a FUSE file system for the power-loss tests. It keeps apart
// what programs have done and what they have made durable, and at a "power
// cut" keeps only the latter. docs/power_loss.md states the model against
// what real file systems promise.
//
//   powerloss_fs [--cut-after=N] [--model=fsync|journal] [--clean]
//                [--report=FILE] [--exit-with-parent] [--trace] IMAGE MOUNTPOINT
//
// IMAGE holds the durable state: read at mount (absent: an empty root
// directory), written at unmount. The process runs in the foreground until
// the mount point is unmounted (umount, fusermount3 -u) or it gets SIGTERM.
//
// The model:
// - A file's data and size go back to its last fsync or fdatasync; its
//   owner, group, mode and times to its last fsync.
// - A directory's entries go back to that directory's last fsync.
// - An inode that a durable entry names but that was never flushed comes
//   back as it was created: empty, with the mode it was created with.
// - --model=journal: in addition, every completed change of entries and
//   attributes survives, as if a journal had committed each in order just
//   before the cut (ext4's default without fsync); file data still needs an
//   fsync.
// - The power is cut when the operation after the first N changing ones
//   arrives (--cut-after=N): that one and every later one fails with EIO and
//   changes nothing. Without --cut-after, the unmount is the cut. --clean
//   makes the unmount a clean shutdown instead: everything becomes durable
//   (how the tests lay out a starting state).
// - "Changing" operations: create, mknod, mkdir, symlink, link, unlink,
//   rmdir, rename, write, setattr, an open that truncates, fsync, fsyncdir.
//   Lookups, reads and directory listings are not counted and keep working.
//
// --report=FILE: at exit, "operations=N" (changing operations done) and
// "refused=N" (refused because of the cut). --exit-with-parent: end (and
// unmount) when the process that started it ends, so a killed test leaves
// no mount behind. --trace: each changing operation on standard error, with
// its number (or "refused"), inode and name.
//
// Not modelled: extended attributes (ENOTSUP; the kernel answers for POSIX
// ACLs), locks (the kernel keeps them locally), renaming a directory to
// another parent (EXDEV).
#define FUSE_USE_VERSION 34
#include <fuse_lowlevel.h>
#include <linux/fs.h>  // RENAME_NOREPLACE
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace {

enum class Model { fsync, journal };

struct Attributes {
  mode_t mode = 0;  // type and permission bits
  uid_t uid = 0;
  gid_t gid = 0;
  dev_t rdev = 0;
  timespec mtime{};
  timespec ctime{};
};

// One version of an inode: what programs see (live) or what survives a cut
// (durable).
struct Node {
  Attributes attributes;
  std::string data;                           // a file's bytes, a link's destination
  std::map<std::string, fuse_ino_t> entries;  // a directory's
};

struct Inode {
  Node live;
  Node durable;
  nlink_t names = 0;  // live names of a non-directory
};

timespec now() {
  timespec t{};
  ::clock_gettime(CLOCK_REALTIME, &t);
  return t;
}

// --- The durable image: a flat list of inodes ------------------------------

constexpr std::string_view imageMagic = "powerloss-fs image 1\n";

void putNumber(std::string& out, std::uint64_t value) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>(value >> (8 * i)));
}
void putString(std::string& out, const std::string& value) {
  putNumber(out, value.size());
  out += value;
}

class Reader {
 public:
  explicit Reader(std::string bytes) : bytes_(std::move(bytes)) {}
  std::uint64_t number() {
    need(8);
    std::uint64_t value = 0;
    for (int i = 0; i < 8; ++i) {
      value |= std::uint64_t{static_cast<unsigned char>(bytes_[at_ + i])} << (8 * i);
    }
    at_ += 8;
    return value;
  }
  std::string string() {
    const std::uint64_t length = number();
    need(length);
    std::string value = bytes_.substr(at_, length);
    at_ += length;
    return value;
  }
  bool startsWith(std::string_view prefix) {
    if (bytes_.compare(0, prefix.size(), prefix) != 0) return false;
    at_ = prefix.size();
    return true;
  }
  bool done() const { return at_ == bytes_.size(); }

 private:
  void need(std::uint64_t length) const {
    if (bytes_.size() - at_ < length) throw std::runtime_error("the image is cut short");
  }
  std::string bytes_;
  std::size_t at_ = 0;
};

struct Options {
  std::optional<std::uint64_t> cutAfter;
  Model model = Model::fsync;
  bool clean = false;
  bool exitWithParent = false;
  bool trace = false;
  std::string report;
  std::string image;
  std::string mountPoint;
};

class FileSystem {
 public:
  explicit FileSystem(const Options& options) : options_(options) {}

  void load(const std::string& path);
  void save(const std::string& path) const;
  void writeReport(const std::string& path) const;

  // The end of the mount: a clean shutdown with --clean, else a power cut
  // now (unless one already happened).
  void shutDown() {
    if (options_.clean && !powerCut_) {
      for (auto& [ino, inode] : inodes_) inode.durable = inode.live;
    } else if (!powerCut_) {
      cutPower();
    }
  }

  static fuse_lowlevel_ops operations();

 private:
  static FileSystem& of(fuse_req_t req) {
    return *static_cast<FileSystem*>(fuse_req_userdata(req));
  }

  // Lets one changing operation through, or answers it with EIO (true: the
  // caller goes on and answers it itself). The cut happens as the first
  // operation past the limit arrives.
  bool admit(fuse_req_t req, const char* operation, fuse_ino_t ino, const char* name = "") {
    if (!powerCut_ && options_.cutAfter && operations_ == *options_.cutAfter) cutPower();
    if (options_.trace) {
      std::fprintf(stderr, "%s %s %llu %s\n",
                   powerCut_ ? "refused" : std::to_string(operations_ + 1).c_str(), operation,
                   static_cast<unsigned long long>(ino), name);
    }
    if (powerCut_) {
      ++refused_;
      fuse_reply_err(req, EIO);
      return false;
    }
    ++operations_;
    return true;
  }

  void cutPower() {
    powerCut_ = true;
    if (options_.model == Model::journal) {
      // Everything but file data was committed in order, up to the cut.
      for (auto& [ino, inode] : inodes_) {
        inode.durable.attributes = inode.live.attributes;
        inode.durable.entries = inode.live.entries;
      }
    }
  }

  Inode* find(fuse_ino_t ino) {
    const auto it = inodes_.find(ino);
    return it == inodes_.end() ? nullptr : &it->second;
  }
  Inode* directory(fuse_ino_t ino) {
    Inode* inode = find(ino);
    return inode && S_ISDIR(inode->live.attributes.mode) ? inode : nullptr;
  }

  struct stat statOf(fuse_ino_t ino) const {
    const Inode& inode = inodes_.at(ino);
    const Attributes& a = inode.live.attributes;
    struct stat st {};
    st.st_ino = ino;
    st.st_mode = a.mode;
    st.st_uid = a.uid;
    st.st_gid = a.gid;
    st.st_rdev = a.rdev;
    st.st_nlink = inode.names;
    if (S_ISDIR(a.mode)) {
      st.st_nlink = 2;
      for (const auto& [name, child] : inode.live.entries) {
        if (S_ISDIR(inodes_.at(child).live.attributes.mode)) ++st.st_nlink;
      }
    }
    st.st_size = static_cast<off_t>(inode.live.data.size());
    st.st_blksize = 4096;
    st.st_blocks = (st.st_size + 511) / 512;
    st.st_mtim = a.mtime;
    st.st_ctim = a.ctime;
    st.st_atim = a.mtime;
    return st;
  }

  // Zero timeouts: the kernel asks again every time, so what a program sees
  // is exactly this process's state, also right after a cut.
  void replyEntry(fuse_req_t req, fuse_ino_t ino, fuse_file_info* opened = nullptr) const {
    fuse_entry_param entry{};
    entry.ino = ino;
    entry.attr = statOf(ino);
    if (opened) {
      fuse_reply_create(req, &entry, opened);
    } else {
      fuse_reply_entry(req, &entry);
    }
  }

  void changed(Inode& inode) { inode.live.attributes.mtime = inode.live.attributes.ctime = now(); }

  void addNew(fuse_req_t req, const char* operation, fuse_ino_t parent, const char* name,
              mode_t mode, std::string data, dev_t rdev = 0, fuse_file_info* opened = nullptr) {
    if (!admit(req, operation, parent, name)) return;
    Inode* dir = directory(parent);
    if (!dir) return static_cast<void>(fuse_reply_err(req, ENOTDIR));
    if (std::strlen(name) > NAME_MAX) return static_cast<void>(fuse_reply_err(req, ENAMETOOLONG));
    if (dir->live.entries.count(name)) return static_cast<void>(fuse_reply_err(req, EEXIST));
    const fuse_ctx* caller = fuse_req_ctx(req);
    const fuse_ino_t ino = nextIno_++;
    Inode& inode = inodes_[ino];
    inode.live.attributes = {mode, caller->uid, caller->gid, rdev, now(), now()};
    inode.live.data = std::move(data);
    inode.names = 1;
    // If a durable entry ever names it, it comes back as it is now.
    inode.durable = inode.live;
    dir->live.entries[name] = ino;
    changed(*dir);
    replyEntry(req, ino, opened);
  }

  void lookup(fuse_req_t req, fuse_ino_t parent, const char* name);
  void setattr(fuse_req_t req, fuse_ino_t ino, const struct stat& attr, int toSet);
  void unlink(fuse_req_t req, fuse_ino_t parent, const char* name, bool isDirectory);
  void rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent,
              const char* newName, unsigned int flags);
  void link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newParent, const char* newName);
  void open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
  void write(fuse_req_t req, fuse_ino_t ino, std::string_view bytes, off_t offset);
  void sync(fuse_req_t req, fuse_ino_t ino, bool datasync, bool isDirectory);
  void opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
  void readdir(fuse_req_t req, size_t size, off_t offset, const fuse_file_info* fi);

  Options options_;
  std::map<fuse_ino_t, Inode> inodes_;  // never shrinks while mounted: a test's worth
  fuse_ino_t nextIno_ = FUSE_ROOT_ID + 1;
  std::uint64_t operations_ = 0;
  std::uint64_t refused_ = 0;
  bool powerCut_ = false;
  // Directory listings, snapshot at opendir, by handle.
  std::map<std::uint64_t, std::vector<std::pair<std::string, fuse_ino_t>>> listings_;
  std::uint64_t nextListing_ = 1;
};

void FileSystem::load(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    Inode& root = inodes_[FUSE_ROOT_ID];
    root.live.attributes = {S_IFDIR | 0755, 0, 0, 0, now(), now()};
    root.durable = root.live;
    return;
  }
  Reader reader{std::string(std::istreambuf_iterator<char>(in), {})};
  if (!reader.startsWith(imageMagic)) throw std::runtime_error(path + " is not an image");
  for (std::uint64_t count = reader.number(); count > 0; --count) {
    const fuse_ino_t ino = reader.number();
    Node node;
    node.attributes.mode = static_cast<mode_t>(reader.number());
    node.attributes.uid = static_cast<uid_t>(reader.number());
    node.attributes.gid = static_cast<gid_t>(reader.number());
    node.attributes.rdev = static_cast<dev_t>(reader.number());
    node.attributes.mtime.tv_sec = static_cast<time_t>(reader.number());
    node.attributes.ctime.tv_sec = static_cast<time_t>(reader.number());
    node.data = reader.string();
    for (std::uint64_t entries = reader.number(); entries > 0; --entries) {
      std::string name = reader.string();
      node.entries[std::move(name)] = reader.number();
    }
    inodes_[ino] = {node, node, 0};
    nextIno_ = std::max(nextIno_, ino + 1);
  }
  if (!reader.done() || !directory(FUSE_ROOT_ID)) throw std::runtime_error(path + " is damaged");
  for (const auto& [ino, inode] : inodes_) {
    for (const auto& [name, child] : inode.live.entries) ++inodes_.at(child).names;
  }
}

// Only what the durable entries reach from the root: an inode no durable
// name leads to is lost, as after a real crash (fsck would free it).
void FileSystem::save(const std::string& path) const {
  std::set<fuse_ino_t> reached{FUSE_ROOT_ID};
  std::vector<fuse_ino_t> pending{FUSE_ROOT_ID};
  while (!pending.empty()) {
    const fuse_ino_t ino = pending.back();
    pending.pop_back();
    for (const auto& [name, child] : inodes_.at(ino).durable.entries) {
      if (reached.insert(child).second) pending.push_back(child);
    }
  }
  std::string out(imageMagic);
  putNumber(out, reached.size());
  for (const fuse_ino_t ino : reached) {
    const Node& node = inodes_.at(ino).durable;
    putNumber(out, ino);
    putNumber(out, node.attributes.mode);
    putNumber(out, node.attributes.uid);
    putNumber(out, node.attributes.gid);
    putNumber(out, node.attributes.rdev);
    putNumber(out, static_cast<std::uint64_t>(node.attributes.mtime.tv_sec));
    putNumber(out, static_cast<std::uint64_t>(node.attributes.ctime.tv_sec));
    putString(out, node.data);
    putNumber(out, node.entries.size());
    for (const auto& [name, child] : node.entries) {
      putString(out, name);
      putNumber(out, child);
    }
  }
  const std::string partial = path + ".partial";
  {
    std::ofstream file(partial, std::ios::binary | std::ios::trunc);
    file.write(out.data(), static_cast<std::streamsize>(out.size()));
    if (!file.flush()) throw std::runtime_error("cannot write " + partial);
  }
  std::filesystem::rename(partial, path);
}

void FileSystem::writeReport(const std::string& path) const {
  std::ofstream report(path, std::ios::trunc);
  report << "operations=" << operations_ << "\nrefused=" << refused_ << "\n";
  if (!report.flush()) throw std::runtime_error("cannot write " + path);
}

void FileSystem::lookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  const Inode* dir = directory(parent);
  if (!dir) return static_cast<void>(fuse_reply_err(req, ENOTDIR));
  const auto it = dir->live.entries.find(name);
  if (it == dir->live.entries.end()) return static_cast<void>(fuse_reply_err(req, ENOENT));
  replyEntry(req, it->second);
}

void FileSystem::setattr(fuse_req_t req, fuse_ino_t ino, const struct stat& attr, int toSet) {
  if (!admit(req, "setattr", ino)) return;
  Inode* inode = find(ino);
  if (!inode) return static_cast<void>(fuse_reply_err(req, ENOENT));
  Attributes& a = inode->live.attributes;
  if (toSet & FUSE_SET_ATTR_SIZE) {
    if (!S_ISREG(a.mode)) return static_cast<void>(fuse_reply_err(req, EINVAL));
    inode->live.data.resize(static_cast<std::size_t>(attr.st_size));
    a.mtime = now();
  }
  if (toSet & FUSE_SET_ATTR_MODE) a.mode = (a.mode & S_IFMT) | (attr.st_mode & ~S_IFMT);
  if (toSet & FUSE_SET_ATTR_UID) a.uid = attr.st_uid;
  if (toSet & FUSE_SET_ATTR_GID) a.gid = attr.st_gid;
  if (toSet & FUSE_SET_ATTR_MTIME) a.mtime = attr.st_mtim;
  if (toSet & FUSE_SET_ATTR_MTIME_NOW) a.mtime = now();
  a.ctime = now();
  const struct stat st = statOf(ino);
  fuse_reply_attr(req, &st, 0);
}

void FileSystem::unlink(fuse_req_t req, fuse_ino_t parent, const char* name, bool isDirectory) {
  if (!admit(req, isDirectory ? "rmdir" : "unlink", parent, name)) return;
  Inode* dir = directory(parent);
  if (!dir) return static_cast<void>(fuse_reply_err(req, ENOTDIR));
  const auto it = dir->live.entries.find(name);
  if (it == dir->live.entries.end()) return static_cast<void>(fuse_reply_err(req, ENOENT));
  Inode& inode = inodes_.at(it->second);
  if (S_ISDIR(inode.live.attributes.mode) != isDirectory) {
    return static_cast<void>(fuse_reply_err(req, isDirectory ? ENOTDIR : EISDIR));
  }
  if (isDirectory && !inode.live.entries.empty()) {
    return static_cast<void>(fuse_reply_err(req, ENOTEMPTY));
  }
  dir->live.entries.erase(it);
  if (!isDirectory) --inode.names;
  inode.live.attributes.ctime = now();
  changed(*dir);
  fuse_reply_err(req, 0);
}

void FileSystem::rename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent,
                        const char* newName, unsigned int flags) {
  if (!admit(req, "rename", parent, name)) return;
  if (flags & ~static_cast<unsigned int>(RENAME_NOREPLACE)) {
    return static_cast<void>(fuse_reply_err(req, EINVAL));
  }
  Inode* from = directory(parent);
  Inode* to = directory(newParent);
  if (!from || !to) return static_cast<void>(fuse_reply_err(req, ENOTDIR));
  if (std::strlen(newName) > NAME_MAX) {
    return static_cast<void>(fuse_reply_err(req, ENAMETOOLONG));
  }
  const auto source = from->live.entries.find(name);
  if (source == from->live.entries.end()) return static_cast<void>(fuse_reply_err(req, ENOENT));
  const fuse_ino_t moving = source->second;
  const bool movingDirectory = S_ISDIR(inodes_.at(moving).live.attributes.mode);
  // Only a parent pointer would let us refuse moving a directory into
  // itself; the tests never move directories between parents.
  if (movingDirectory && parent != newParent) return static_cast<void>(fuse_reply_err(req, EXDEV));
  const auto existing = to->live.entries.find(newName);
  if (existing != to->live.entries.end()) {
    if (flags & RENAME_NOREPLACE) return static_cast<void>(fuse_reply_err(req, EEXIST));
    if (existing->second == moving) return static_cast<void>(fuse_reply_err(req, 0));
    Inode& replaced = inodes_.at(existing->second);
    const bool replacedDirectory = S_ISDIR(replaced.live.attributes.mode);
    if (replacedDirectory && !movingDirectory)
      return static_cast<void>(fuse_reply_err(req, EISDIR));
    if (!replacedDirectory && movingDirectory) {
      return static_cast<void>(fuse_reply_err(req, ENOTDIR));
    }
    if (replacedDirectory && !replaced.live.entries.empty()) {
      return static_cast<void>(fuse_reply_err(req, ENOTEMPTY));
    }
    if (!replacedDirectory) --replaced.names;
    replaced.live.attributes.ctime = now();
  }
  from->live.entries.erase(source);
  to->live.entries[newName] = moving;
  changed(*from);
  changed(*to);
  fuse_reply_err(req, 0);
}

void FileSystem::link(fuse_req_t req, fuse_ino_t ino, fuse_ino_t newParent, const char* newName) {
  if (!admit(req, "link", ino, newName)) return;
  Inode* inode = find(ino);
  Inode* dir = directory(newParent);
  if (!inode || !dir) return static_cast<void>(fuse_reply_err(req, ENOENT));
  if (S_ISDIR(inode->live.attributes.mode)) return static_cast<void>(fuse_reply_err(req, EPERM));
  if (inode->names == 0) return static_cast<void>(fuse_reply_err(req, ENOENT));
  if (std::strlen(newName) > NAME_MAX) {
    return static_cast<void>(fuse_reply_err(req, ENAMETOOLONG));
  }
  if (dir->live.entries.count(newName)) return static_cast<void>(fuse_reply_err(req, EEXIST));
  dir->live.entries[newName] = ino;
  ++inode->names;
  inode->live.attributes.ctime = now();
  changed(*dir);
  replyEntry(req, ino);
}

void FileSystem::open(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  Inode* inode = find(ino);
  if (!inode) return static_cast<void>(fuse_reply_err(req, ENOENT));
  if ((fi->flags & O_TRUNC) && (fi->flags & O_ACCMODE) != O_RDONLY) {
    if (!admit(req, "open O_TRUNC", ino)) return;
    inode->live.data.clear();
    changed(*inode);
  }
  fuse_reply_open(req, fi);
}

void FileSystem::write(fuse_req_t req, fuse_ino_t ino, std::string_view bytes, off_t offset) {
  if (!admit(req, "write", ino)) return;
  Inode* inode = find(ino);
  if (!inode || !S_ISREG(inode->live.attributes.mode)) {
    return static_cast<void>(fuse_reply_err(req, EBADF));
  }
  std::string& data = inode->live.data;
  const auto at = static_cast<std::size_t>(offset);
  if (data.size() < at + bytes.size()) data.resize(at + bytes.size());
  data.replace(at, bytes.size(), bytes);
  changed(*inode);
  fuse_reply_write(req, bytes.size());
}

// fsync, fdatasync and a directory's fsync: the only ways anything becomes
// durable before a cut.
void FileSystem::sync(fuse_req_t req, fuse_ino_t ino, bool datasync, bool isDirectory) {
  if (!admit(req, isDirectory ? "fsyncdir" : datasync ? "fdatasync" : "fsync", ino)) return;
  Inode* inode = find(ino);
  if (!inode) return static_cast<void>(fuse_reply_err(req, ENOENT));
  if (isDirectory) {
    inode->durable.entries = inode->live.entries;
  } else {
    inode->durable.data = inode->live.data;  // the size with it: fdatasync covers that too
  }
  if (!datasync) inode->durable.attributes = inode->live.attributes;
  fuse_reply_err(req, 0);
}

void FileSystem::opendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  const Inode* dir = directory(ino);
  if (!dir) return static_cast<void>(fuse_reply_err(req, ENOTDIR));
  auto& listing = listings_[nextListing_];
  listing = {{".", ino}, {"..", ino}};
  listing.insert(listing.end(), dir->live.entries.begin(), dir->live.entries.end());
  fi->fh = nextListing_++;
  fuse_reply_open(req, fi);
}

void FileSystem::readdir(fuse_req_t req, size_t size, off_t offset, const fuse_file_info* fi) {
  const auto& listing = listings_.at(fi->fh);
  std::string buffer(size, '\0');
  std::size_t used = 0;
  for (auto index = static_cast<std::size_t>(offset); index < listing.size(); ++index) {
    struct stat st {};
    st.st_ino = listing[index].second;
    const Inode* inode = find(st.st_ino);
    st.st_mode = inode ? inode->live.attributes.mode : S_IFDIR;
    const std::size_t length =
        fuse_add_direntry(req, buffer.data() + used, size - used, listing[index].first.c_str(), &st,
                          static_cast<off_t>(index + 1));
    if (length > size - used) break;
    used += length;
  }
  fuse_reply_buf(req, buffer.data(), used);
}

fuse_lowlevel_ops FileSystem::operations() {
  fuse_lowlevel_ops ops{};
  ops.init = [](void*, fuse_conn_info* connection) {
    // Every write reaches this process at once: a kernel write-back cache
    // would decide on its own what this process sees before a cut.
    connection->want &= ~FUSE_CAP_WRITEBACK_CACHE;
    // A large write arrives in pieces, so a cut can fall between them.
    connection->max_write = 128 * 1024;
  };
  ops.lookup = [](fuse_req_t req, fuse_ino_t parent, const char* name) {
    of(req).lookup(req, parent, name);
  };
  ops.getattr = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info*) {
    FileSystem& fs = of(req);
    if (!fs.find(ino)) return static_cast<void>(fuse_reply_err(req, ENOENT));
    const struct stat st = fs.statOf(ino);
    fuse_reply_attr(req, &st, 0);
  };
  ops.setattr = [](fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet, fuse_file_info*) {
    of(req).setattr(req, ino, *attr, toSet);
  };
  ops.readlink = [](fuse_req_t req, fuse_ino_t ino) {
    const Inode* inode = of(req).find(ino);
    if (!inode || !S_ISLNK(inode->live.attributes.mode)) {
      return static_cast<void>(fuse_reply_err(req, EINVAL));
    }
    fuse_reply_readlink(req, inode->live.data.c_str());
  };
  ops.mknod = [](fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, dev_t rdev) {
    of(req).addNew(req, "mknod", parent, name, mode, {}, rdev);
  };
  ops.mkdir = [](fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
    of(req).addNew(req, "mkdir", parent, name, S_IFDIR | (mode & 07777), {});
  };
  ops.symlink = [](fuse_req_t req, const char* destination, fuse_ino_t parent, const char* name) {
    of(req).addNew(req, "symlink", parent, name, S_IFLNK | 0777, destination);
  };
  ops.create = [](fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode,
                  fuse_file_info* fi) {
    of(req).addNew(req, "create", parent, name, S_IFREG | (mode & 07777), {}, 0, fi);
  };
  ops.unlink = [](fuse_req_t req, fuse_ino_t parent, const char* name) {
    of(req).unlink(req, parent, name, false);
  };
  ops.rmdir = [](fuse_req_t req, fuse_ino_t parent, const char* name) {
    of(req).unlink(req, parent, name, true);
  };
  ops.rename = [](fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newParent,
                  const char* newName, unsigned int flags) {
    of(req).rename(req, parent, name, newParent, newName, flags);
  };
  ops.link = [](fuse_req_t req, fuse_ino_t ino, fuse_ino_t newParent, const char* newName) {
    of(req).link(req, ino, newParent, newName);
  };
  ops.open = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) { of(req).open(req, ino, fi); };
  ops.read = [](fuse_req_t req, fuse_ino_t ino, size_t size, off_t offset, fuse_file_info*) {
    const Inode* inode = of(req).find(ino);
    if (!inode) return static_cast<void>(fuse_reply_err(req, ENOENT));
    const std::string& data = inode->live.data;
    const auto at = std::min(static_cast<std::size_t>(offset), data.size());
    fuse_reply_buf(req, data.data() + at, std::min(size, data.size() - at));
  };
  ops.write = [](fuse_req_t req, fuse_ino_t ino, const char* bytes, size_t size, off_t offset,
                 fuse_file_info*) {
    of(req).write(req, ino, {bytes, size}, offset);
  };
  ops.fsync = [](fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info*) {
    of(req).sync(req, ino, datasync != 0, false);
  };
  ops.opendir = [](fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
    of(req).opendir(req, ino, fi);
  };
  ops.readdir = [](fuse_req_t req, fuse_ino_t, size_t size, off_t offset, fuse_file_info* fi) {
    of(req).readdir(req, size, offset, fi);
  };
  ops.releasedir = [](fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
    of(req).listings_.erase(fi->fh);
    fuse_reply_err(req, 0);
  };
  ops.fsyncdir = [](fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info*) {
    of(req).sync(req, ino, datasync != 0, true);
  };
  ops.statfs = [](fuse_req_t req, fuse_ino_t) {
    struct statvfs st {};
    st.f_bsize = st.f_frsize = 4096;
    st.f_blocks = st.f_files = 1 << 20;
    st.f_bfree = st.f_bavail = st.f_ffree = st.f_favail = 1 << 19;
    st.f_namemax = NAME_MAX;
    fuse_reply_statfs(req, &st);
  };
  // No extended attributes: the installer copes (it reads and removes only
  // the access ACL, and takes "not supported" as "none").
  ops.setxattr = [](fuse_req_t req, fuse_ino_t, const char*, const char*, size_t, int) {
    fuse_reply_err(req, ENOTSUP);
  };
  ops.getxattr = [](fuse_req_t req, fuse_ino_t, const char*, size_t) {
    fuse_reply_err(req, ENOTSUP);
  };
  ops.listxattr = [](fuse_req_t req, fuse_ino_t, size_t) { fuse_reply_err(req, ENOTSUP); };
  ops.removexattr = [](fuse_req_t req, fuse_ino_t, const char*) { fuse_reply_err(req, ENOTSUP); };
  return ops;
}

Options parseOptions(int argc, char** argv) {
  Options options;
  std::vector<std::string> positional;
  for (int i = 1; i < argc; ++i) {
    const std::string_view arg = argv[i];
    const auto value = [&](std::string_view name) -> std::optional<std::string> {
      if (arg.substr(0, name.size()) != name) return std::nullopt;
      return std::string(arg.substr(name.size()));
    };
    if (auto n = value("--cut-after=")) {
      options.cutAfter = std::stoull(*n);
    } else if (auto m = value("--model=")) {
      if (*m != "fsync" && *m != "journal") throw std::invalid_argument("--model=fsync|journal");
      options.model = *m == "journal" ? Model::journal : Model::fsync;
    } else if (auto r = value("--report=")) {
      options.report = *r;
    } else if (arg == "--clean") {
      options.clean = true;
    } else if (arg == "--trace") {
      options.trace = true;
    } else if (arg == "--exit-with-parent") {
      options.exitWithParent = true;
    } else if (!arg.empty() && arg[0] == '-') {
      throw std::invalid_argument("unknown option " + std::string(arg));
    } else {
      positional.emplace_back(arg);
    }
  }
  if (positional.size() != 2) throw std::invalid_argument("IMAGE and MOUNTPOINT expected");
  options.image = positional[0];
  options.mountPoint = positional[1];
  return options;
}

struct ArgumentsDeleter {
  void operator()(fuse_args* args) const { fuse_opt_free_args(args); }
};

struct SessionDeleter {
  void operator()(fuse_session* session) const { fuse_session_destroy(session); }
};

int run(const Options& options) {
  const pid_t parent = ::getppid();
  FileSystem fs(options);
  fs.load(options.image);

  // default_permissions: the kernel checks modes and owners as on a disk
  // file system; this process need not.
  std::string program = "powerloss_fs";
  std::string dashO = "-o";
  std::string mountOptions = "default_permissions,fsname=powerloss,subtype=powerloss";
  char* arguments[] = {program.data(), dashO.data(), mountOptions.data(), nullptr};
  // The parser may copy the arguments into memory of its own: freed on
  // every path.
  fuse_args args = FUSE_ARGS_INIT(3, arguments);
  const std::unique_ptr<fuse_args, ArgumentsDeleter> ownedArgs(&args);
  const fuse_lowlevel_ops ops = FileSystem::operations();
  const std::unique_ptr<fuse_session, SessionDeleter> session(
      fuse_session_new(&args, &ops, sizeof ops, &fs));
  if (!session) return 1;
  if (fuse_set_signal_handlers(session.get()) != 0) return 1;
  if (fuse_session_mount(session.get(), options.mountPoint.c_str()) != 0) return 1;
  if (options.exitWithParent) {
    // SIGTERM ends the loop like an unmount: the handlers above catch it.
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (::getppid() != parent) ::raise(SIGTERM);
  }
  const int loop = fuse_session_loop(session.get());
  fuse_session_unmount(session.get());
  fuse_remove_signal_handlers(session.get());

  fs.shutDown();
  fs.save(options.image);
  if (!options.report.empty()) fs.writeReport(options.report);
  return loop < 0 ? 1 : 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    return run(parseOptions(argc, argv));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "powerloss_fs: %s\n", e.what());
    return 2;
  }
}
