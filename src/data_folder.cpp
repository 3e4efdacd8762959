#include "data_folder.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/acl.h>
#include <sys/stat.h>

#include <cerrno>
#include <deque>
#include <fstream>
#include <map>
#include <optional>
#include <system_error>
#include <vector>

#include "store.h"

namespace corvane {

namespace {

constexpr mode_t OWNER_ONLY = S_IRWXU;
constexpr mode_t GROUP_OR_OTHERS = S_IRWXG | S_IRWXO;
constexpr const char* DB_JOURNAL_SUFFIXES[] = {"-journal", "-wal", "-shm"};

[[noreturn]] void refuse(const std::filesystem::path& what, const std::string& why) {
  throw FatalError("Corvane Desktop will not use " + what.string() + ": " + why);
}

std::string another_user(uid_t uid) { return "it belongs to another user (uid " + std::to_string(uid) + ")"; }

// The uid that stands for every owner a user namespace does not map, when the agent runs in one
// (its uid map is not the identity): root's files show it there. Nothing outside one, or when
// the maps cannot be read.
std::optional<uid_t> unmapped_owner() {
  std::ifstream map("/proc/self/uid_map");
  unsigned long long inside = 0, outside = 0, count = 0;
  if (!(map >> inside >> outside >> count)) return std::nullopt;
  unsigned long long more = 0;
  if (inside == 0 && outside == 0 && count == 4294967295ULL && !(map >> more)) return std::nullopt;
  std::ifstream overflow("/proc/sys/kernel/overflowuid");
  unsigned long uid = 0;
  if (!(overflow >> uid)) return std::nullopt;
  return static_cast<uid_t>(uid);
}

// Whether uid is another user than the user and root, for the folders and links on the way to a
// folder of the agent's (where the system's own are fine); the folder and its files must be the
// user's themselves.
class Owners {
 public:
  Owners() : user_(::geteuid()), unmapped_(unmapped_owner()) {}
  uid_t user() const { return user_; }
  bool theirs(uid_t uid) const { return uid != user_ && uid != 0 && uid != unmapped_; }

 private:
  uid_t user_;
  std::optional<uid_t> unmapped_;
};

// Narrows what the descriptor names to its owner, once its owner is known to be the user.
void narrow(int fd, const struct stat& st, mode_t keep) {
  if ((st.st_mode & GROUP_OR_OTHERS) != 0) ::fchmod(fd, st.st_mode & keep);
}

// The folder dir as make_private_folder leaves it, open; -1 when it is not a folder.
Fd open_private_folder(const std::filesystem::path& dir) {
  if (dir.empty()) return Fd();
  // The folders that are missing, nearest last.
  std::vector<std::filesystem::path> missing;
  struct stat st {};
  for (std::filesystem::path p = dir; !p.empty(); p = p.parent_path()) {
    if (::stat(p.c_str(), &st) == 0 || errno != ENOENT) break;
    missing.push_back(p);
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), OWNER_ONLY) != 0 && errno != EEXIST) return Fd();
  }
  const Owners owners;
  const uid_t user = owners.user();
  // The folder may be a link the user made to a folder elsewhere; a link another user made is
  // refused, whatever it names.
  if (::lstat(dir.c_str(), &st) == 0 && S_ISLNK(st.st_mode) && owners.theirs(st.st_uid)) {
    refuse(dir, "it is a link that belongs to another user (uid " + std::to_string(st.st_uid) + ")");
  }
  Fd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0 || ::fstat(fd.get(), &st) != 0 || !S_ISDIR(st.st_mode)) return Fd();
  if (st.st_uid != user) refuse(dir, another_user(st.st_uid));
  narrow(fd.get(), st, OWNER_ONLY);
  return fd;
}

// Whether no one but the user (and root) is in the group gid: it must be the user's primary
// group, carry the user's name, list no other member and be the primary group of no other
// account. Anything the account database cannot tell counts as shared.
bool group_is_the_users_alone(gid_t gid) {
  const uid_t user = ::geteuid();
  std::vector<char> buf(65536);
  struct passwd pw {};
  struct passwd* own = nullptr;
  if (::getpwuid_r(user, &pw, buf.data(), buf.size(), &own) != 0 || own == nullptr || pw.pw_gid != gid) return false;
  const std::string name = pw.pw_name;
  std::vector<char> group_buf(65536);
  struct group gr {};
  struct group* found = nullptr;
  if (::getgrgid_r(gid, &gr, group_buf.data(), group_buf.size(), &found) != 0 || found == nullptr) return false;
  if (name != gr.gr_name) return false;
  for (char** member = gr.gr_mem; member != nullptr && *member != nullptr; ++member) {
    if (name != *member) return false;
  }
  bool alone = true;
  ::setpwent();
  for (;;) {
    struct passwd* other = nullptr;
    int rc = ::getpwent_r(&pw, buf.data(), buf.size(), &other);
    if (rc == ENOENT) break;
    if (rc != 0 || other == nullptr || (pw.pw_gid == gid && pw.pw_uid != user)) {
      alone = false;
      break;
    }
  }
  ::endpwent();
  return alone;
}

// Whether the access ACL of folder lets a named user other than the user and root, or a named
// group that is not the user's alone, write it, as far as the ACL's mask lets them. A default
// ACL gives nothing on the folder itself, and a file system without ACLs has none. An ACL that
// cannot be read counts as letting them.
template <typename Alone>
bool acl_lets_others_write(const std::filesystem::path& folder, uid_t user, Alone&& alone) {
  acl_t acl = ::acl_get_file(folder.c_str(), ACL_TYPE_ACCESS);
  // A folder gone since it was looked up adds nothing here: the walk stops at it.
  if (acl == nullptr) return errno != ENOTSUP && errno != ENOSYS && errno != ENOENT && errno != ENOTDIR;
  bool masked = false;  // without a mask entry the ACL has no named entries
  std::vector<std::pair<acl_tag_t, id_t>> writers;
  bool unread = false;
  acl_entry_t entry = nullptr;
  for (int which = ACL_FIRST_ENTRY;; which = ACL_NEXT_ENTRY) {
    int got = ::acl_get_entry(acl, which, &entry);
    if (got == 0) break;
    acl_tag_t tag = ACL_UNDEFINED_TAG;
    acl_permset_t perms = nullptr;
    int writes = -1;
    if (got < 0 || ::acl_get_tag_type(entry, &tag) != 0 || ::acl_get_permset(entry, &perms) != 0 ||
        (writes = ::acl_get_perm(perms, ACL_WRITE)) < 0) {
      unread = true;
      break;
    }
    if (tag == ACL_MASK) {
      masked = writes == 0;
    } else if ((tag == ACL_USER || tag == ACL_GROUP) && writes == 1) {
      void* qualifier = ::acl_get_qualifier(entry);
      if (qualifier == nullptr) {
        unread = true;
        break;
      }
      writers.emplace_back(tag, tag == ACL_USER ? *static_cast<uid_t*>(qualifier) : *static_cast<gid_t*>(qualifier));
      ::acl_free(qualifier);
    }
  }
  ::acl_free(acl);
  if (unread) return true;
  if (masked) return false;
  for (const auto& [tag, id] : writers) {
    if (tag == ACL_USER ? id != user && id != 0 : !alone(static_cast<gid_t>(id))) return true;
  }
  return false;
}

}  // namespace

// Refuses dir when another user could change where its path leads: a folder that the lookup of
// dir passes through (every one from "/" on, and on from each link it follows, up to dir's own
// parent) that belongs to another user than root, or that others, or a group that is not the
// user's alone, may write without the sticky bit; or a link followed on the way that belongs
// to another user. "May write" counts the grants of an access ACL too. With the sticky bit only
// an entry's owner may move it, and every entry on the way is the user's or root's. Inside a
// user namespace root's files show the overflow uid, which counts as root's here. The lookup
// stops where a folder is missing: the agent makes those; a loop of links is refused.
void check_the_way_to(const std::filesystem::path& dir) {
  if (dir.empty()) return;
  const Owners owners;
  auto theirs = [&owners](uid_t uid) { return owners.theirs(uid); };
  auto uid_of = [](uid_t uid) { return " (uid " + std::to_string(uid) + ")"; };
  std::error_code ec;
  const std::filesystem::path given = std::filesystem::absolute(dir, ec);
  if (ec) return;
  // The names still to look up, in order; the given path's last one is the data folder itself,
  // whose own checks follow in open_private_folder.
  std::deque<std::string> names;
  auto push_front = [&names](const std::filesystem::path& path) {
    std::vector<std::string> parts;
    for (const auto& part : path.relative_path()) {
      if (!part.empty() && part != ".") parts.push_back(part.string());
    }
    names.insert(names.begin(), parts.begin(), parts.end());
  };
  push_front(given);
  std::filesystem::path folder = "/";
  std::map<gid_t, bool> groups;  // whether each is the user's alone, once asked
  auto alone = [&groups](gid_t gid) {
    auto known = groups.find(gid);
    if (known == groups.end()) known = groups.emplace(gid, group_is_the_users_alone(gid)).first;
    return known->second;
  };
  bool past_the_given_path = false;  // a link at its end is being followed
  int links = 0;
  while (!names.empty()) {
    const std::string name = std::move(names.front());
    names.pop_front();
    if (name == "..") {
      folder = folder.parent_path();  // folder has no link left in it
      continue;
    }
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0) return;
    if (theirs(st.st_uid)) refuse(dir, folder.string() + " belongs to another user" + uid_of(st.st_uid));
    if ((st.st_mode & S_ISVTX) == 0) {
      bool shared = (st.st_mode & S_IWOTH) != 0;
      if (!shared && (st.st_mode & S_IWGRP) != 0) shared = !alone(st.st_gid);
      if (!shared) shared = acl_lets_others_write(folder, owners.user(), alone);
      if (shared) refuse(dir, folder.string() + " may be written by another user");
    }
    const std::filesystem::path entry = folder / name;
    if (::lstat(entry.c_str(), &st) != 0) return;
    const bool last = names.empty();
    if (S_ISLNK(st.st_mode)) {
      // The data folder's own link is refused by open_private_folder with its own text.
      if ((!last || past_the_given_path) && theirs(st.st_uid)) {
        refuse(dir, entry.string() + " is a link that belongs to another user" + uid_of(st.st_uid));
      }
      if (++links > 40) refuse(dir, "it is a loop of links");  // as many as the lookup follows
      std::filesystem::path target = std::filesystem::read_symlink(entry, ec);
      if (ec) return;
      if (last) past_the_given_path = true;
      if (target.is_absolute()) folder = "/";
      push_front(target);
      continue;
    }
    if (last || !S_ISDIR(st.st_mode)) return;
    folder = entry;
  }
}

namespace {

// The folder's path with every link resolved, checked to name the folder that was opened.
std::filesystem::path resolved_path(const std::filesystem::path& dir, int folder_fd) {
  std::error_code ec;
  std::filesystem::path real = std::filesystem::canonical(dir, ec);
  struct stat opened {};
  struct stat named {};
  if (ec || ::fstat(folder_fd, &opened) != 0 || ::stat(real.c_str(), &named) != 0 ||
      opened.st_dev != named.st_dev || opened.st_ino != named.st_ino) {
    refuse(dir, "it changed while it was being checked");
  }
  return real;
}

}  // namespace

// Opens name in the folder folder_fd without following a link, checks that it is the user's and
// narrows it; shown names it in a refusal. Gives the descriptor, or -1 when it is missing (and
// create is not set) or cannot be opened.
Fd open_private_file(int folder_fd, const std::string& name, const std::filesystem::path& shown, bool create,
                     int access) {
  int flags = access | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW;
  if (create) flags |= O_CREAT;
  Fd fd(::openat(folder_fd, name.c_str(), flags, S_IRUSR | S_IWUSR));
  if (fd.get() < 0) {
    if (errno == ELOOP) refuse(shown, "it is a symbolic link");
    return Fd();
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return Fd();
  if (st.st_uid != ::geteuid()) refuse(shown, another_user(st.st_uid));
  if (S_ISREG(st.st_mode)) narrow(fd.get(), st, S_IRUSR | S_IWUSR | S_IXUSR);
  return fd;
}

// The folder as open_private_folder leaves it, once no other user can change the way to it.
Fd open_checked_private_folder(const std::filesystem::path& dir) {
  check_the_way_to(dir);
  return open_private_folder(dir);
}

Fd open_data_folder(const std::filesystem::path& dir) { return open_checked_private_folder(dir); }

bool make_private_folder(const std::filesystem::path& dir) { return open_private_folder(dir).get() >= 0; }

void make_private_file(const std::filesystem::path& file, bool create) {
  std::filesystem::path parent = file.parent_path();
  if (parent.empty()) parent = ".";
  Fd folder(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOCTTY));
  if (folder.get() < 0) return;
  open_private_file(folder.get(), file.filename().string(), file, create, create ? O_RDWR : O_RDONLY);
}

std::filesystem::path prepare_data_folder(const std::filesystem::path& dir) {
  Fd folder = open_data_folder(dir);
  // Not a folder: the store's own open gives the reason.
  if (folder.get() < 0) return dir;
  const std::string db(ACTIVITY_DB_FILE);
  open_private_file(folder.get(), db, dir / db, true, O_RDWR);
  for (const char* suffix : DB_JOURNAL_SUFFIXES) {
    open_private_file(folder.get(), db + suffix, dir / (db + suffix), false, O_RDONLY);
  }
  return resolved_path(dir, folder.get());
}

}  // namespace corvane
