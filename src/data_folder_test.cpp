#include "data_folder.h"

#include <acl/libacl.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/acl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "lib_test_fixture.h"
#include "store.h"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using namespace lib_test;

mode_t mode_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return 07777;
  return st.st_mode & 07777;
}

// Sets a permissive umask for the scope: the modes under test come from the agent, not from it.
class WideUmask {
 public:
  WideUmask() : old_(::umask(0)) {}
  ~WideUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

TEST(DataFolderTest, ANewFolderAndItsDatabaseAreTheOwnersOnly) {
  WideUmask umask_zero;
  TempDir tmp;
  fs::path dir = tmp.path() / "missing" / "com.corvane.desktop";
  ASSERT_EQ(lock_single_instance(dir), InstanceLock::acquired);
  FakeShell shell;
  auto probe = std::make_shared<SetupProbe>();
  ASSERT_EQ(setup_app(shell, probe_deps(dir, probe)), std::nullopt);
  EXPECT_EQ(mode_of(tmp.path() / "missing"), 0700u);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "activity.db"), 0600u);
  EXPECT_EQ(mode_of(dir / INSTANCE_LOCK_FILE), 0600u);
  // The store works in the file made for it.
  shell.state().get<Store>()->set_bridge_key("k");
  EXPECT_EQ(count_rows(dir / "activity.db", "SELECT COUNT(*) FROM settings"), 1);
}

TEST(DataFolderTest, WiderModesOfAnExistingFolderAndDatabaseAreNarrowed) {
  WideUmask umask_zero;
  TempDir tmp;
  fs::path dir = tmp.path() / "com.corvane.desktop";
  {
    fs::create_directories(dir);
    auto store = Store::open(dir);
    store->set_bridge_key("kept");
  }
  std::ofstream(dir / "activity.db-journal") << "";
  std::ofstream(dir / "notes.txt") << "not the agent's";
  ::chmod(dir.c_str(), 0775);
  ::chmod((dir / "activity.db").c_str(), 0664);
  ::chmod((dir / "activity.db-journal").c_str(), 0666);
  ::chmod((dir / "notes.txt").c_str(), 0644);
  ::chmod(tmp.path().c_str(), 0755);

  FakeShell shell;
  auto probe = std::make_shared<SetupProbe>();
  ASSERT_EQ(setup_app(shell, probe_deps(dir, probe)), std::nullopt);
  EXPECT_EQ(mode_of(dir), 0700u);
  EXPECT_EQ(mode_of(dir / "activity.db"), 0600u);
  EXPECT_EQ(mode_of(dir / "activity.db-journal"), 0600u);
  EXPECT_EQ(mode_of(dir / "notes.txt"), 0644u);  // only the agent's own files
  EXPECT_EQ(mode_of(tmp.path()), 0755u);         // and nothing above the data folder
  EXPECT_EQ(count_rows(dir / "activity.db", "SELECT COUNT(*) FROM settings"), 1);

  // A folder that is already narrower stays as it is.
  ::chmod(dir.c_str(), 0500);
  EXPECT_TRUE(make_private_folder(dir));
  EXPECT_EQ(mode_of(dir), 0500u);
  ::chmod(dir.c_str(), 0700);
  // A file where the folder belongs is left alone.
  EXPECT_FALSE(make_private_folder(dir / "notes.txt"));
  EXPECT_EQ(mode_of(dir / "notes.txt"), 0644u);
}

// Modes open to the group alone are narrowed as much as modes open to everyone.
TEST(DataFolderTest, ModesOpenToTheGroupOnlyAreNarrowedToo) {
  WideUmask umask_zero;
  struct Row {
    const char* name;
    mode_t folder, database, journal, lock;
  };
  const Row rows[] = {{"read and write for the group", 0770, 0660, 0660, 0660},
                      {"read for the group", 0750, 0640, 0640, 0640},
                      {"search for the group", 0710, 0610, 0620, 0620}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir tmp;
    fs::path dir = tmp.path() / "com.corvane.desktop";
    {
      fs::create_directories(dir);
      Store::open(dir)->set_bridge_key("kept");
    }
    std::ofstream(dir / "activity.db-journal") << "";
    std::ofstream(dir / INSTANCE_LOCK_FILE) << "";
    ::chmod((dir / "activity.db").c_str(), row.database);
    ::chmod((dir / "activity.db-journal").c_str(), row.journal);
    ::chmod((dir / INSTANCE_LOCK_FILE).c_str(), row.lock);
    ::chmod(dir.c_str(), row.folder);

    ASSERT_EQ(lock_single_instance(dir), InstanceLock::acquired);
    FakeShell shell;
    ASSERT_EQ(setup_app(shell, probe_deps(dir, std::make_shared<SetupProbe>())), std::nullopt);
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dir / "activity.db"), 0600u);
    EXPECT_EQ(mode_of(dir / "activity.db-journal"), 0600u);
    EXPECT_EQ(mode_of(dir / INSTANCE_LOCK_FILE), 0600u);
  }
}

// ---- Owners and links -------------------------------------------------------------

// Another user of the machine; files become theirs through chown, which only root may do.
constexpr uid_t OTHER_UID = 65534;

void give_away(const fs::path& path) { ASSERT_EQ(::lchown(path.c_str(), OTHER_UID, OTHER_UID), 0) << path; }

// The user that the rows run as when the tests run as root, so that root is not the user: a uid
// without an account, whose files the test hands over before it drops to it in a child.
constexpr uid_t TEST_UID = 4242420;
constexpr gid_t TEST_GID = 4242420;

// What stays root's when a row's files are handed to TEST_UID.
std::set<fs::path>& kept_for_root() {
  static std::set<fs::path> paths;
  return paths;
}

void keep_for_root(const fs::path& path) {
  ASSERT_EQ(::lchown(path.c_str(), 0, 0), 0) << path;
  kept_for_root().insert(path);
}

// base/data becomes a link of root's to base/system, a folder of root's (0755).
void data_home_through_roots_folder(const fs::path& base) {
  fs::remove(base / "data");
  fs::create_directory(base / "system");
  ::chmod((base / "system").c_str(), 0755);
  keep_for_root(base / "system");
  fs::create_directory_symlink("system", base / "data");
  keep_for_root(base / "data");
}

// Hands base and what root owns in it to TEST_UID (their group too, where it is root's), but
// for what was kept for root.
void hand_to_the_test_user(const fs::path& base) {
  std::vector<fs::path> paths = {base};
  for (const auto& entry : fs::recursive_directory_iterator(base)) paths.push_back(entry.path());
  for (const fs::path& path : paths) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || st.st_uid != 0 || kept_for_root().count(path)) continue;
    ASSERT_EQ(::lchown(path.c_str(), TEST_UID, st.st_gid == 0 ? TEST_GID : st.st_gid), 0) << path;
  }
}

// Runs fn in a child process, which may drop to another uid or enter namespaces of its own while
// this process stays as it is; gives what fn gave, and says so when the child did not end well.
std::string in_child(const std::function<std::string()>& fn) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return "no pipe";
  const pid_t pid = ::fork();
  if (pid < 0) return "no child";
  if (pid == 0) {
    ::close(fds[0]);
    std::string out;
    try {
      out = fn();
    } catch (const std::exception& e) {
      out = std::string("exception: ") + e.what();
    }
    for (std::size_t done = 0; done < out.size();) {
      ssize_t n = ::write(fds[1], out.data() + done, out.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fds[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    out += " (the child ended with status " + std::to_string(status) + ")";
  }
  return out;
}

// What a child gives when it cannot set up what a test needs: the test is skipped then.
constexpr std::string_view SKIP = "skip: ";

// Drops the child to uid and gid, with no supplementary groups. Gives a skip reason, or nothing.
std::string become(uid_t uid, gid_t gid) {
  if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0) {
    return std::string(SKIP) + "cannot drop to uid " + std::to_string(uid) + ": " + std::strerror(errno);
  }
  // A change of uid makes /proc/self root's; the user namespace's maps are written there.
  ::prctl(PR_SET_DUMPABLE, 1);
  return "";
}

void write_file(const fs::path& path, const std::string& text, mode_t mode) {
  std::ofstream(path) << text;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0) << path;
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

uid_t owner_of(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return static_cast<uid_t>(-1);
  return st.st_uid;
}

// What a start does to its data folder, in its order: the lock, then the setup hook. Gives the
// text of the refusal, or nothing when the agent started; the store is in shell then.
std::optional<std::string> start_on(const fs::path& dir, FakeShell& shell) {
  try {
    if (lock_single_instance(dir) != InstanceLock::acquired) return "not locked";
    auto error = setup_app(shell, probe_deps(dir, std::make_shared<SetupProbe>()));
    if (error) return "setup: " + *error;
  } catch (const FatalError& e) {
    return std::string(e.what());
  }
  return std::nullopt;
}

// One row: base is a fresh folder, dir (base/"data"/"com.corvane.desktop") the data folder.
struct FolderCase {
  const char* name;
  bool other_user;  // needs root, to give files away
  std::function<void(const fs::path& base, const fs::path& dir)> arrange;
  // The refused file (relative to base) and why, or nullptr when the start works.
  const char* refused;
  const char* reason;
  std::function<void(const fs::path& base, const fs::path& dir)> verify;
  bool only_when_the_user_is_not_root = false;  // what is root's is the user's own for root
};

void PrintTo(const FolderCase& c, std::ostream* os) { *os << c.name; }

const char* const THEIRS = "it belongs to another user (uid 65534)";
const char* const LINK = "it is a symbolic link";

void make_data_parent(const fs::path& dir) { fs::create_directories(dir.parent_path()); }

const FolderCase FOLDER_CASES[] = {
    {"FreshFolder", false, [](const fs::path&, const fs::path&) {}, nullptr, nullptr,
     [](const fs::path&, const fs::path& dir) {
       EXPECT_EQ(mode_of(dir), 0700u);
       EXPECT_EQ(mode_of(dir / "activity.db"), 0600u);
       EXPECT_EQ(mode_of(dir / "agent.lock"), 0600u);
     }},
    {"WiderLockAndDatabaseOfOnesOwnAreNarrowed", false,
     [](const fs::path&, const fs::path& dir) {
       fs::create_directories(dir);
       ::chmod(dir.c_str(), 0777);
       write_file(dir / "agent.lock", "", 0666);
       write_file(dir / "activity.db", "", 0644);
     },
     nullptr, nullptr,
     [](const fs::path&, const fs::path& dir) {
       EXPECT_EQ(mode_of(dir), 0700u);
       EXPECT_EQ(mode_of(dir / "agent.lock"), 0600u);
       EXPECT_EQ(mode_of(dir / "activity.db"), 0600u);
     }},
    {"FolderOfAnotherUser", true,
     [](const fs::path&, const fs::path& dir) {
       fs::create_directories(dir);
       ::chmod(dir.c_str(), 0777);
       give_away(dir);
     },
     "data/com.corvane.desktop", THEIRS,
     [](const fs::path&, const fs::path& dir) {
       EXPECT_EQ(mode_of(dir), 0777u);
       EXPECT_EQ(owner_of(dir), OTHER_UID);
       EXPECT_TRUE(fs::is_empty(dir));
     }},
    {"DatabaseOfAnotherUserHardLinkedElsewhere", true,
     [](const fs::path& base, const fs::path& dir) {
       fs::create_directories(dir);
       write_file(base / "theirs.db", "their bytes", 0666);
       give_away(base / "theirs.db");
       fs::create_hard_link(base / "theirs.db", dir / "activity.db");
     },
     "data/com.corvane.desktop/activity.db", THEIRS,
     [](const fs::path& base, const fs::path&) {
       EXPECT_EQ(mode_of(base / "theirs.db"), 0666u);
       EXPECT_EQ(owner_of(base / "theirs.db"), OTHER_UID);
       EXPECT_EQ(read_file(base / "theirs.db"), "their bytes");
     }},
    {"LockOfAnotherUser", true,
     [](const fs::path&, const fs::path& dir) {
       fs::create_directories(dir);
       write_file(dir / "agent.lock", "", 0666);
       give_away(dir / "agent.lock");
     },
     "data/com.corvane.desktop/agent.lock", THEIRS,
     [](const fs::path&, const fs::path& dir) {
       EXPECT_EQ(mode_of(dir / "agent.lock"), 0666u);
       EXPECT_FALSE(fs::exists(dir / "activity.db"));
     }},
    {"JournalOfAnotherUser", true,
     [](const fs::path&, const fs::path& dir) {
       fs::create_directories(dir);
       write_file(dir / "activity.db-journal", "their journal", 0666);
       give_away(dir / "activity.db-journal");
     },
     "data/com.corvane.desktop/activity.db-journal", THEIRS,
     [](const fs::path&, const fs::path& dir) {
       EXPECT_EQ(mode_of(dir / "activity.db-journal"), 0666u);
       EXPECT_EQ(read_file(dir / "activity.db-journal"), "their journal");
     }},
    {"DatabaseLinksOutToAFile", false,
     [](const fs::path& base, const fs::path& dir) {
       fs::create_directories(dir);
       write_file(base / "outside.db", "outside", 0644);
       fs::create_symlink(base / "outside.db", dir / "activity.db");
     },
     "data/com.corvane.desktop/activity.db", LINK,
     [](const fs::path& base, const fs::path&) {
       EXPECT_EQ(mode_of(base / "outside.db"), 0644u);
       EXPECT_EQ(read_file(base / "outside.db"), "outside");
     }},
    {"DatabaseLinksOutToNothing", false,
     [](const fs::path& base, const fs::path& dir) {
       fs::create_directories(dir);
       fs::create_symlink(base / "made-outside.db", dir / "activity.db");
     },
     "data/com.corvane.desktop/activity.db", LINK,
     [](const fs::path& base, const fs::path&) { EXPECT_FALSE(fs::exists(base / "made-outside.db")); }},
    {"DatabaseLinksInsideTheFolder", false,
     [](const fs::path&, const fs::path& dir) {
       fs::create_directories(dir);
       write_file(dir / "other.db", "", 0644);
       fs::create_symlink("other.db", dir / "activity.db");
     },
     "data/com.corvane.desktop/activity.db", LINK,
     [](const fs::path&, const fs::path& dir) { EXPECT_EQ(mode_of(dir / "other.db"), 0644u); }},
    {"LockLinksOut", false,
     [](const fs::path& base, const fs::path& dir) {
       fs::create_directories(dir);
       write_file(base / "outside.lock", "", 0644);
       fs::create_symlink(base / "outside.lock", dir / "agent.lock");
     },
     "data/com.corvane.desktop/agent.lock", LINK,
     [](const fs::path& base, const fs::path& dir) {
       EXPECT_EQ(mode_of(base / "outside.lock"), 0644u);
       EXPECT_FALSE(fs::exists(dir / "activity.db"));
     }},
    {"JournalLinksOut", false,
     [](const fs::path& base, const fs::path& dir) {
       fs::create_directories(dir);
       write_file(base / "outside-wal", "", 0644);
       fs::create_symlink(base / "outside-wal", dir / "activity.db-wal");
     },
     "data/com.corvane.desktop/activity.db-wal", LINK,
     [](const fs::path& base, const fs::path&) { EXPECT_EQ(mode_of(base / "outside-wal"), 0644u); }},
    {"FolderLinksToAFolderOfOnesOwn", false,
     [](const fs::path& base, const fs::path& dir) {
       fs::create_directories(base / "other-disk" / "corvane");
       ::chmod((base / "other-disk").c_str(), 0755);
       ::chmod((base / "other-disk" / "corvane").c_str(), 0755);
       make_data_parent(dir);
       fs::create_directory_symlink(base / "other-disk" / "corvane", dir);
     },
     nullptr, nullptr,
     [](const fs::path& base, const fs::path& dir) {
       fs::path real = base / "other-disk" / "corvane";
       EXPECT_TRUE(fs::is_symlink(dir));
       EXPECT_EQ(mode_of(real), 0700u);
       EXPECT_EQ(mode_of(real / "activity.db"), 0600u);
       EXPECT_EQ(mode_of(real / "agent.lock"), 0600u);
       EXPECT_EQ(mode_of(base / "other-disk"), 0755u);  // nothing above it
     }},
    {"FolderLinksToAFolderOfAnotherUser", true,
     [](const fs::path& base, const fs::path& dir) {
       fs::create_directories(base / "theirs");
       ::chmod((base / "theirs").c_str(), 0777);
       write_file(base / "theirs" / "activity.db", "", 0666);
       give_away(base / "theirs" / "activity.db");
       give_away(base / "theirs");
       make_data_parent(dir);
       fs::create_directory_symlink(base / "theirs", dir);
     },
     "data/com.corvane.desktop", THEIRS,
     [](const fs::path& base, const fs::path&) {
       EXPECT_EQ(mode_of(base / "theirs"), 0777u);
       EXPECT_EQ(mode_of(base / "theirs" / "activity.db"), 0666u);
       EXPECT_EQ(fs::file_size(base / "theirs" / "activity.db"), 0u);
       EXPECT_FALSE(fs::exists(base / "theirs" / "agent.lock"));
     }},
    {"FolderIsALinkOfAnotherUser", true,
     [](const fs::path& base, const fs::path& dir) {
       fs::create_directories(base / "mine");
       make_data_parent(dir);
       fs::create_directory_symlink(base / "mine", dir);
       give_away(dir);
     },
     "data/com.corvane.desktop", "it is a link that belongs to another user (uid 65534)",
     [](const fs::path& base, const fs::path&) { EXPECT_TRUE(fs::is_empty(base / "mine")); }},
    // Another user who may write a folder on the way could move the data folder aside and put one
    // of their own in its place.
    {"AFolderAboveOthersMayWrite", false,
     [](const fs::path& base, const fs::path&) { ::chmod((base / "data").c_str(), 0777); },
     "data/com.corvane.desktop", "{base}/data may be written by another user",
     [](const fs::path& base, const fs::path& dir) {
       EXPECT_FALSE(fs::exists(dir));
       EXPECT_EQ(mode_of(base / "data"), 0777u);
     }},
    {"AFolderAboveAGroupOfAnotherUserMayWrite", true,
     [](const fs::path& base, const fs::path& dir) {
       fs::create_directories(dir);
       ::chmod(dir.c_str(), 0755);
       ASSERT_EQ(::chown((base / "data").c_str(), ::geteuid(), OTHER_UID), 0);
       ::chmod((base / "data").c_str(), 0770);
     },
     "data/com.corvane.desktop", "{base}/data may be written by another user",
     [](const fs::path& base, const fs::path& dir) {
       EXPECT_EQ(mode_of(base / "data"), 0770u);
       EXPECT_EQ(mode_of(dir), 0755u);
       EXPECT_TRUE(fs::is_empty(dir));
     }},
    {"AFolderAboveBelongsToAnotherUser", true, [](const fs::path& base, const fs::path&) { give_away(base / "data"); },
     "data/com.corvane.desktop", "{base}/data belongs to another user (uid 65534)",
     [](const fs::path&, const fs::path& dir) { EXPECT_FALSE(fs::exists(dir)); }},
    {"AStickyFolderAboveOfAnotherUser", true,
     [](const fs::path& base, const fs::path&) {
       ::chmod((base / "data").c_str(), 01777);
       give_away(base / "data");
     },
     "data/com.corvane.desktop", "{base}/data belongs to another user (uid 65534)",
     [](const fs::path&, const fs::path& dir) { EXPECT_FALSE(fs::exists(dir)); }},
    {"AFolderAboveTheLinkedFolderOthersMayWrite", false,
     [](const fs::path& base, const fs::path& dir) {
       fs::create_directories(base / "shared" / "corvane");
       ::chmod((base / "shared").c_str(), 0777);
       ::chmod((base / "shared" / "corvane").c_str(), 0700);
       fs::create_directory_symlink("../shared/corvane", dir);
     },
     "data/com.corvane.desktop", "{base}/shared may be written by another user",
     [](const fs::path& base, const fs::path&) { EXPECT_TRUE(fs::is_empty(base / "shared" / "corvane")); }},
    {"AFolderAboveIsALinkOfAnotherUser", true,
     [](const fs::path& base, const fs::path&) {
       fs::remove(base / "data");
       fs::create_directory(base / "elsewhere");
       ::chmod((base / "elsewhere").c_str(), 0755);
       fs::create_directory_symlink(base / "elsewhere", base / "data");
       give_away(base / "data");
     },
     "data/com.corvane.desktop", "{base}/data is a link that belongs to another user (uid 65534)",
     [](const fs::path& base, const fs::path&) { EXPECT_TRUE(fs::is_empty(base / "elsewhere")); }},
    // With the sticky bit only an entry's owner may move it, as in /tmp.
    {"AStickyFolderAboveThatOthersMayWrite", false,
     [](const fs::path& base, const fs::path&) { ::chmod((base / "data").c_str(), 01777); }, nullptr, nullptr,
     [](const fs::path& base, const fs::path& dir) {
       EXPECT_EQ(mode_of(base / "data"), 01777u);
       EXPECT_EQ(mode_of(dir), 0700u);
     }},
    {"StickyFoldersAboveBesideEntriesOfAnotherUser", true,
     [](const fs::path& base, const fs::path& dir) {
       ::chmod((base / "data").c_str(), 01777);
       fs::create_directory(base / "data" / "theirs");
       give_away(base / "data" / "theirs");
       // The linked folder's own folder: sticky, and a group of another user may write it.
       fs::create_directories(base / "shared" / "corvane");
       ASSERT_EQ(::chown((base / "shared").c_str(), ::geteuid(), OTHER_UID), 0);
       ::chmod((base / "shared").c_str(), 01770);
       fs::create_directory(base / "shared" / "theirs");
       give_away(base / "shared" / "theirs");
       fs::create_directory_symlink(base / "shared" / "corvane", dir);
     },
     nullptr, nullptr,
     [](const fs::path& base, const fs::path&) {
       EXPECT_EQ(mode_of(base / "shared"), 01770u);
       EXPECT_EQ(mode_of(base / "shared" / "corvane"), 0700u);
       EXPECT_EQ(mode_of(base / "shared" / "corvane" / "activity.db"), 0600u);
     }},
    // The data folder's own link is the user's; the one it leads to is not.
    {"ALinkOfAnotherUserAfterTheFoldersOwnLink", true,
     [](const fs::path& base, const fs::path& dir) {
       fs::create_directory(base / "mine");
       ::chmod((base / "mine").c_str(), 0700);
       fs::create_directory_symlink(base / "mine", base / "data" / "second");
       give_away(base / "data" / "second");
       fs::create_directory_symlink("second", dir);
     },
     "data/com.corvane.desktop", "{base}/data/second is a link that belongs to another user (uid 65534)",
     [](const fs::path& base, const fs::path&) { EXPECT_TRUE(fs::is_empty(base / "mine")); }},
    {"FoldersAndLinksOfRootOnTheWay", true,
     [](const fs::path& base, const fs::path& dir) {
       data_home_through_roots_folder(base);
       // The data folder's own link, of root's, through another of root's to a folder of the user's.
       fs::create_directory(base / "mine");
       fs::create_directory_symlink(base / "mine", base / "system" / "link");
       keep_for_root(base / "system" / "link");
       fs::create_directory_symlink("link", dir);
       keep_for_root(base / "system" / "com.corvane.desktop");  // dir, by the path without links
     },
     nullptr, nullptr,
     [](const fs::path& base, const fs::path&) {
       EXPECT_EQ(owner_of(base / "system"), 0u);
       EXPECT_EQ(mode_of(base / "mine"), 0700u);
       EXPECT_EQ(mode_of(base / "mine" / "activity.db"), 0600u);
     }},
    {"TheFolderBelongsToRoot", true,
     [](const fs::path&, const fs::path& dir) {
       fs::create_directory(dir);
       ::chmod(dir.c_str(), 0777);
       keep_for_root(dir);
     },
     "data/com.corvane.desktop", "it belongs to another user (uid 0)",
     [](const fs::path&, const fs::path& dir) {
       EXPECT_EQ(mode_of(dir), 0777u);
       EXPECT_TRUE(fs::is_empty(dir));
     },
     true},
    {"TheFolderIsALoopOfLinks", false,
     [](const fs::path&, const fs::path& dir) { fs::create_directory_symlink("com.corvane.desktop", dir); },
     "data/com.corvane.desktop", "it is a loop of links",
     [](const fs::path&, const fs::path& dir) { EXPECT_TRUE(fs::is_symlink(dir)); }},
    {"AFolderAboveIsALoopOfLinks", false,
     [](const fs::path& base, const fs::path&) {
       fs::remove(base / "data");
       fs::create_directory_symlink("loop", base / "data");
       fs::create_directory_symlink("data", base / "loop");
     },
     "data/com.corvane.desktop", "it is a loop of links",
     [](const fs::path& base, const fs::path&) { EXPECT_TRUE(fs::is_symlink(base / "data")); }},
};

class OwnersAndLinksTest : public ::testing::TestWithParam<FolderCase> {};

// Runs one row, as the user of the test process, or with as_test_user as TEST_UID in a child
// (the row's files, arranged by root, handed to TEST_UID first).
void run_row(const FolderCase& c, bool as_test_user) {
  WideUmask umask_zero;
  TempDir tmp;
  kept_for_root().clear();
  const fs::path dir = tmp.path() / "data" / "com.corvane.desktop";
  // The folder above the data folder is as in a home: the user's, and only the user may write it.
  fs::create_directory(tmp.path() / "data");
  ::chmod((tmp.path() / "data").c_str(), 0755);
  c.arrange(tmp.path(), dir);
  if (::testing::Test::HasFatalFailure()) return;
  std::optional<std::string> refusal;
  if (as_test_user) {
    hand_to_the_test_user(tmp.path());
    if (::testing::Test::HasFatalFailure()) return;
    const std::string outcome = in_child([&dir]() -> std::string {
      if (std::string failed = become(TEST_UID, TEST_GID); !failed.empty()) return failed;
      FakeShell shell;
      std::optional<std::string> refused = start_on(dir, shell);
      if (refused) return *refused;
      shell.state().get<Store>()->set_bridge_key("k");
      return "started";
    });
    if (outcome.rfind(SKIP, 0) == 0) GTEST_SKIP() << outcome;
    if (outcome != "started") refusal = outcome;
    if (!c.refused) {
      EXPECT_EQ(owner_of(fs::canonical(dir) / "activity.db"), TEST_UID);
    }
  } else {
    FakeShell shell;
    refusal = start_on(dir, shell);
    if (c.refused) {
      EXPECT_EQ(shell.state().get<Store>(), nullptr);
    } else {
      ASSERT_EQ(refusal, std::nullopt);
      auto store = shell.state().get<Store>();
      ASSERT_NE(store, nullptr);
      store->set_bridge_key("k");
    }
  }
  if (c.refused) {
    std::string reason = c.reason;
    if (auto at = reason.find("{base}"); at != std::string::npos) reason.replace(at, 6, tmp.path().string());
    EXPECT_EQ(refusal, "Corvane Desktop will not use " + (tmp.path() / c.refused).string() + ": " + reason);
  } else {
    ASSERT_EQ(refusal, std::nullopt);
    EXPECT_EQ(count_rows(dir / "activity.db", "SELECT COUNT(*) FROM settings"), 1);
  }
  c.verify(tmp.path(), dir);
}

TEST_P(OwnersAndLinksTest, OnlyTheUsersOwnFilesAreUsedOrChanged) {
  const FolderCase& c = GetParam();
  if (c.other_user && ::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  if (c.only_when_the_user_is_not_root && ::geteuid() == 0) GTEST_SKIP() << "root's files are the user's own here";
  run_row(c, false);
}

// As root the user and root are one: the same rows again as a user that is not root, so that
// root's folders and links on the way count as root's, and the user's files as the user's.
TEST_P(OwnersAndLinksTest, TheSameForAUserThatIsNotRoot) {
  if (::geteuid() != 0) GTEST_SKIP() << "the rows above run as this user already";
  run_row(GetParam(), true);
}

INSTANTIATE_TEST_SUITE_P(Table, OwnersAndLinksTest, ::testing::ValuesIn(FOLDER_CASES),
                         [](const ::testing::TestParamInfo<FolderCase>& info) { return std::string(info.param.name); });

// What preparing dir gives (its path), or the text of the refusal.
std::string prepared(const fs::path& dir) {
  try {
    return prepare_data_folder(dir).string();
  } catch (const std::exception& e) {
    return e.what();
  }
}

// How 2000 preparations of dir came out, by what each gave, while another thread keeps swapping
// the link dir between mine and other.
std::map<std::string, int> preparations_while_swapping(const fs::path& dir, const fs::path& mine,
                                                       const fs::path& other) {
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const fs::path next = dir.parent_path() / "next";
    for (bool to_other = true; !stop.load(); to_other = !to_other) {
      ::symlink((to_other ? other : mine).c_str(), next.c_str());
      ::rename(next.c_str(), dir.c_str());
    }
  });
  std::map<std::string, int> outcomes;
  for (int i = 0; i < 2000; ++i) outcomes[prepared(dir)]++;
  stop = true;
  swapper.join();
  return outcomes;
}

// The data folder is a link that another thread keeps swapping between the user's folder and
// one the checks refuse (another user's as root; else one whose database is a link). Each
// preparation either refuses or gives the user's folder: never a path to the other one, which
// was not checked.
TEST(OwnersAndLinksTest, ALinkSwappedDuringTheChecksNeverGivesTheOtherFolder) {
  TempDir tmp;
  const fs::path mine = tmp.path() / "mine";
  const fs::path other = tmp.path() / "other";
  const fs::path dir = tmp.path() / "com.corvane.desktop";
  fs::create_directories(mine);
  fs::create_directories(other);
  fs::create_symlink(tmp.path() / "elsewhere.db", other / "activity.db");
  if (::geteuid() == 0) give_away(other);
  fs::create_directory_symlink(mine, dir);
  const fs::path mine_real = fs::canonical(mine);
  const std::string refusal = "Corvane Desktop will not use " + dir.string() + ": ";
  const std::set<std::string> allowed = {
      mine_real.string(),
      refusal + "it changed while it was being checked",
      refusal + THEIRS,
      "Corvane Desktop will not use " + (dir / "activity.db").string() + ": " + LINK,
  };

  const std::map<std::string, int> outcomes = preparations_while_swapping(dir, mine, other);
  for (const auto& [outcome, times] : outcomes) {
    EXPECT_TRUE(allowed.count(outcome)) << times << " x " << outcome;
  }
  EXPECT_FALSE(fs::exists(tmp.path() / "elsewhere.db"));
}

std::vector<std::string> colon_fields(const std::string& line) {
  std::vector<std::string> out;
  std::stringstream in(line);
  for (std::string part; std::getline(in, part, ':');) out.push_back(part);
  if (!line.empty() && line.back() == ':') out.emplace_back();
  return out;
}

// The user's primary group by the account files, when it is theirs alone there: named like
// them, listing no other member, and no other account's primary group.
std::optional<gid_t> private_group_of_the_user() {
  std::optional<std::string> name;
  gid_t gid = 0;
  std::vector<std::pair<uid_t, gid_t>> accounts;
  std::ifstream passwd("/etc/passwd");
  for (std::string line; std::getline(passwd, line);) {
    std::vector<std::string> f = colon_fields(line);
    if (f.size() < 4) continue;
    accounts.emplace_back(static_cast<uid_t>(std::stoul(f[2])), static_cast<gid_t>(std::stoul(f[3])));
    if (accounts.back().first == ::geteuid()) {
      name = f[0];
      gid = accounts.back().second;
    }
  }
  if (!name) return std::nullopt;
  for (auto [uid, group] : accounts) {
    if (group == gid && uid != ::geteuid()) return std::nullopt;
  }
  std::ifstream groups("/etc/group");
  for (std::string line; std::getline(groups, line);) {
    std::vector<std::string> f = colon_fields(line);
    if (f.size() < 4 || std::stoul(f[2]) != gid) continue;
    if (f[0] == *name && (f[3].empty() || f[3] == *name)) return gid;
    return std::nullopt;
  }
  return std::nullopt;
}

// With user private groups (umask 002) the folders of a home are writable by the user's own group.
TEST(OwnersAndLinksTest, AFolderAboveThatOnlyTheUsersOwnGroupMayWriteIsFine) {
  std::optional<gid_t> group = private_group_of_the_user();
  if (!group) GTEST_SKIP() << "the user's primary group is not theirs alone on this machine";
  TempDir tmp;
  const fs::path above = tmp.path() / "share";
  fs::create_directory(above);
  ASSERT_EQ(::chown(above.c_str(), ::geteuid(), *group), 0);
  ASSERT_EQ(::chmod(above.c_str(), 0775), 0);
  FakeShell shell;
  EXPECT_EQ(start_on(above / "com.corvane.desktop", shell), std::nullopt);
  EXPECT_EQ(mode_of(above), 0775u);
}

// What prepare_data_folder gives for dir: the resolved folder, or the text of its refusal.
// The account files of a machine where ann is TEST_UID with the private group ann (TEST_GID).
const std::string ROOT_ACCOUNT = "root:x:0:0:root:/root:/bin/sh\n";
const std::string ANN_ACCOUNT = "ann:x:" + std::to_string(TEST_UID) + ":" + std::to_string(TEST_GID) + "::/:/bin/sh\n";
const std::string ANN_GROUP = "root:x:0:\nann:x:" + std::to_string(TEST_GID) + ":\n";

// In a child: binds base/passwd and base/group over the account files, in a mount namespace of
// the child's own, and drops to TEST_UID. Gives a skip reason, or nothing.
std::string as_ann_with_the_account_files_in(const fs::path& base) {
  if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      ::mount((base / "passwd").c_str(), "/etc/passwd", nullptr, MS_BIND, nullptr) != 0 ||
      ::mount((base / "group").c_str(), "/etc/group", nullptr, MS_BIND, nullptr) != 0) {
    return std::string(SKIP) + "cannot bind the account files: " + std::strerror(errno);
  }
  return become(TEST_UID, TEST_GID);
}

// Grants through an access ACL count as the mode's do, within the ACL's mask; a default ACL
// gives nothing on the folder itself. As root the rows run as ann, so that the user and root
// differ; else as the user, when their primary group is theirs alone.
TEST(OwnersAndLinksTest, AFolderAboveThatAnACLLetsAnotherUserWriteIsRefused) {
  const bool root = ::geteuid() == 0;
  std::optional<gid_t> group = root ? std::optional<gid_t>(TEST_GID) : private_group_of_the_user();
  if (!group) GTEST_SKIP() << "the user's primary group is not theirs alone on this machine";
  const uid_t user = root ? TEST_UID : ::geteuid();
  struct Row {
    const char* name;
    acl_type_t type;
    std::string acl;
    bool refused;
  };
  const std::string named_user = std::to_string(user);
  const std::string own_group = std::to_string(*group);
  const Row rows[] = {
      {"a named user", ACL_TYPE_ACCESS, "u::rwx,u:65534:rwx,g::r-x,m::rwx,o::r-x", true},
      {"a named group of others", ACL_TYPE_ACCESS, "u::rwx,g::r-x,g:65534:rwx,m::rwx,o::r-x", true},
      {"the user named", ACL_TYPE_ACCESS, "u::rwx,u:" + named_user + ":rwx,g::r-x,m::rwx,o::r-x", false},
      {"root named", ACL_TYPE_ACCESS, "u::rwx,u:0:rwx,g::r-x,m::rwx,o::r-x", false},
      {"the user's own group named", ACL_TYPE_ACCESS, "u::rwx,g::r-x,g:" + own_group + ":rwx,m::rwx,o::r-x", false},
      {"a named user read only", ACL_TYPE_ACCESS, "u::rwx,u:65534:r-x,g::r-x,m::rwx,o::r-x", false},
      {"a grant masked off", ACL_TYPE_ACCESS, "u::rwx,u:65534:rwx,g:65534:rwx,g::r-x,m::r-x,o::r-x", false},
      {"a default ACL alone", ACL_TYPE_DEFAULT, "u::rwx,u:65534:rwx,g::r-x,g:65534:rwx,m::rwx,o::r-x", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir tmp;
    kept_for_root().clear();
    const fs::path above = tmp.path() / "share";
    const fs::path dir = above / "com.corvane.desktop";
    fs::create_directory(above);
    ASSERT_EQ(::chown(above.c_str(), user, *group), 0);
    ASSERT_EQ(::chmod(above.c_str(), 0755), 0);
    acl_t acl = ::acl_from_text(row.acl.c_str());
    ASSERT_NE(acl, nullptr) << row.acl;
    const int set = ::acl_set_file(above.c_str(), row.type, acl);
    const int why = errno;
    ::acl_free(acl);
    if (set != 0 && why == ENOTSUP) GTEST_SKIP() << "no ACLs on " << tmp.path();
    ASSERT_EQ(set, 0) << std::strerror(why);
    std::string outcome;
    if (root) {
      write_file(tmp.path() / "passwd", ROOT_ACCOUNT + ANN_ACCOUNT, 0644);
      write_file(tmp.path() / "group", ANN_GROUP, 0644);
      hand_to_the_test_user(tmp.path());
      if (HasFatalFailure()) return;
      outcome = in_child([&]() -> std::string {
        if (std::string failed = as_ann_with_the_account_files_in(tmp.path()); !failed.empty()) return failed;
        return prepared(dir);
      });
      if (outcome.rfind(SKIP, 0) == 0) GTEST_SKIP() << outcome;
    } else {
      outcome = prepared(dir);
    }
    if (row.refused) {
      EXPECT_EQ(outcome, "Corvane Desktop will not use " + dir.string() + ": " + above.string() +
                             " may be written by another user");
      EXPECT_FALSE(fs::exists(dir));
    } else {
      EXPECT_EQ(outcome, fs::canonical(tmp.path()).string() + "/share/com.corvane.desktop");
    }
  }
}

// Enters a user namespace that maps only the user, as `unshare -U --map-current-user` does:
// owners it does not map, root among them, show the overflow uid. Gives a skip reason, or nothing.
std::string enter_a_user_namespace() {
  const uid_t uid = ::geteuid();
  const gid_t gid = ::getegid();
  if (::unshare(CLONE_NEWUSER) != 0) return std::string(SKIP) + "no user namespace: " + std::strerror(errno);
  auto put = [](const char* file, const std::string& text) {
    Fd fd(::open(file, O_WRONLY | O_CLOEXEC));
    return fd.get() >= 0 && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
  };
  put("/proc/self/setgroups", "deny");
  if (!put("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
      !put("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
    return std::string(SKIP) + "cannot map the user: " + std::strerror(errno);
  }
  return "";
}

// In a user namespace root's folders and links show the overflow uid: they count as root's, the
// mode checks still hold for them, and the data folder must still be the user's.
TEST(OwnersAndLinksTest, InAUserNamespaceTheOverflowUidCountsAsRoots) {
  std::ifstream overflow_file("/proc/sys/kernel/overflowuid");
  uid_t overflow = 65534;
  overflow_file >> overflow;
  const bool root = ::geteuid() == 0;
  struct Row {
    const char* name;
    bool needs_root;  // to leave folders and links root's
    std::function<void(const fs::path& base, const fs::path& dir)> arrange;
    std::string refusal;  // after "Corvane Desktop will not use <dir>: ", with {base}; empty: it starts
    const char* real;     // the folder it then gives, relative to base
  };
  const std::string theirs = "it belongs to another user (uid " + std::to_string(overflow) + ")";
  const Row rows[] = {
      {"below root's folders", false, [](const fs::path&, const fs::path&) {}, "", "data/com.corvane.desktop"},
      {"a folder and links of root's on the way", true,
       [](const fs::path& base, const fs::path& dir) {
         data_home_through_roots_folder(base);
         fs::create_directory(base / "mine");
         fs::create_directory_symlink(base / "mine", dir);
         keep_for_root(base / "system" / "com.corvane.desktop");  // dir, by the path without links
       },
       "", "mine"},
      {"a folder of root's above that others may write", true,
       [](const fs::path& base, const fs::path&) {
         ::chmod((base / "data").c_str(), 0777);
         keep_for_root(base / "data");
       },
       "{base}/data may be written by another user", nullptr},
      {"the data folder of root's", true,
       [](const fs::path&, const fs::path& dir) {
         fs::create_directory(dir);
         keep_for_root(dir);
       },
       theirs, nullptr},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.needs_root && !root) continue;
    TempDir tmp;
    kept_for_root().clear();
    const fs::path dir = tmp.path() / "data" / "com.corvane.desktop";
    fs::create_directory(tmp.path() / "data");
    ::chmod((tmp.path() / "data").c_str(), 0755);
    row.arrange(tmp.path(), dir);
    if (root) hand_to_the_test_user(tmp.path());
    if (HasFatalFailure()) return;
    const std::string outcome = in_child([&]() -> std::string {
      if (root) {
        if (std::string failed = become(TEST_UID, TEST_GID); !failed.empty()) return failed;
      }
      if (std::string failed = enter_a_user_namespace(); !failed.empty()) return failed;
      return prepared(dir);
    });
    if (outcome.rfind(SKIP, 0) == 0) GTEST_SKIP() << outcome;
    if (row.refusal.empty()) {
      EXPECT_EQ(outcome, fs::canonical(tmp.path() / row.real).string());
    } else {
      std::string why = row.refusal;
      if (auto at = why.find("{base}"); at != std::string::npos) why.replace(at, 6, tmp.path().string());
      EXPECT_EQ(outcome, "Corvane Desktop will not use " + dir.string() + ": " + why);
    }
  }
}

// A group is the user's alone only when it is the user's primary group, carries the user's name,
// lists no other member and is no other account's primary group. Each row runs with account files
// of its own, bound over /etc/passwd and /etc/group in a mount namespace of the child's.
TEST(OwnersAndLinksTest, AGroupIsTheUsersAloneOnlyWhenTheAccountFilesSaySo) {
  if (::geteuid() != 0) GTEST_SKIP() << "binding account files over /etc needs root";
  const std::string uid = std::to_string(TEST_UID);
  const std::string gid = std::to_string(TEST_GID);
  struct Row {
    const char* name;
    std::string passwd, group;
    bool alone;
  };
  const Row rows[] = {
      {"a private group", ROOT_ACCOUNT + ANN_ACCOUNT, ANN_GROUP, true},
      {"a private group that lists the user", ROOT_ACCOUNT + ANN_ACCOUNT, "root:x:0:\nann:x:" + gid + ":ann\n", true},
      {"not the user's primary group", ROOT_ACCOUNT + "ann:x:" + uid + ":4242421::/:/bin/sh\n",
       "root:x:0:\nann:x:" + gid + ":\nother:x:4242421:\n", false},
      {"named otherwise", ROOT_ACCOUNT + ANN_ACCOUNT, "root:x:0:\nstaff:x:" + gid + ":\n", false},
      {"another member listed", ROOT_ACCOUNT + ANN_ACCOUNT + "bob:x:4242422:4242422::/:/bin/sh\n",
       "root:x:0:\nann:x:" + gid + ":ann,bob\nbob:x:4242422:\n", false},
      {"another account's primary group", ROOT_ACCOUNT + ANN_ACCOUNT + "bob:x:4242422:" + gid + "::/:/bin/sh\n",
       "root:x:0:\nann:x:" + gid + ":\n", false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    WideUmask umask_zero;
    TempDir tmp;
    kept_for_root().clear();
    write_file(tmp.path() / "passwd", row.passwd, 0644);
    write_file(tmp.path() / "group", row.group, 0644);
    const fs::path above = tmp.path() / "share";
    const fs::path dir = above / "com.corvane.desktop";
    fs::create_directory(above);
    ASSERT_EQ(::chown(above.c_str(), TEST_UID, TEST_GID), 0);
    ASSERT_EQ(::chmod(above.c_str(), 0775), 0);
    hand_to_the_test_user(tmp.path());
    if (HasFatalFailure()) return;
    const std::string outcome = in_child([&]() -> std::string {
      if (std::string failed = as_ann_with_the_account_files_in(tmp.path()); !failed.empty()) return failed;
      return prepared(dir);
    });
    if (outcome.rfind(SKIP, 0) == 0) GTEST_SKIP() << outcome;
    if (row.alone) {
      EXPECT_EQ(outcome, fs::canonical(dir).string());
    } else {
      EXPECT_EQ(outcome, "Corvane Desktop will not use " + dir.string() + ": " + above.string() +
                             " may be written by another user");
    }
  }
}

// The folder opened is checked to be the folder named by its device and inode: two tmpfs
// mounts give their root folders the same inode number, and a link swapped between the user's
// one and another user's one never gives the other.
TEST(OwnersAndLinksTest, ASwapBetweenFoldersOfTheSameInodeOnTwoFileSystemsNeverGivesTheOther) {
  if (::geteuid() != 0) GTEST_SKIP() << "mounting needs root";
  TempDir tmp;
  const fs::path mine = tmp.path() / "mine";
  const fs::path other = tmp.path() / "other";
  const fs::path dir = tmp.path() / "com.corvane.desktop";
  fs::create_directories(mine);
  fs::create_directories(other);
  fs::create_directory_symlink(mine, dir);
  const std::string outcome = in_child([&]() -> std::string {
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("corvane-mine", mine.c_str(), "tmpfs", 0, "mode=0700") != 0 ||
        ::mount("corvane-other", other.c_str(), "tmpfs", 0, "mode=0777,uid=65534,gid=65534") != 0) {
      return std::string(SKIP) + "cannot mount two tmpfs: " + std::strerror(errno);
    }
    struct stat a {};
    struct stat b {};
    if (::stat(mine.c_str(), &a) != 0 || ::stat(other.c_str(), &b) != 0 || a.st_ino != b.st_ino ||
        a.st_dev == b.st_dev) {
      return std::string(SKIP) + "the two tmpfs roots do not share an inode number";
    }
    const std::string refusal = "Corvane Desktop will not use " + dir.string() + ": ";
    const std::set<std::string> allowed = {fs::canonical(mine).string(),
                                           refusal + "it changed while it was being checked", refusal + THEIRS};
    std::map<std::string, int> outcomes = preparations_while_swapping(dir, mine, other);
    std::string unexpected;
    for (const auto& [text, times] : outcomes) {
      if (!allowed.count(text)) unexpected += std::to_string(times) + " x " + text + "\n";
    }
    if (outcomes[fs::canonical(mine).string()] == 0) unexpected += "never the user's folder\n";
    return unexpected;
  });
  if (outcome.rfind(SKIP, 0) == 0) GTEST_SKIP() << outcome;
  EXPECT_EQ(outcome, "");
}

TEST(OwnersAndLinksTest, TheSocketFileIsMadeOwnerOnlyWithoutFollowingALink) {
  WideUmask umask_zero;
  TempDir tmp;
  int listener = listen_for_second_starts(tmp.path());
  ASSERT_GE(listener, 0);
  EXPECT_EQ(mode_of(tmp.path() / INSTANCE_SOCKET_FILE), 0600u);
  ::close(listener);
  // A link left where the socket goes is replaced, and what it named is not touched.
  write_file(tmp.path() / "outside", "", 0644);
  fs::remove(tmp.path() / INSTANCE_SOCKET_FILE);
  fs::create_symlink(tmp.path() / "outside", tmp.path() / INSTANCE_SOCKET_FILE);
  listener = listen_for_second_starts(tmp.path());
  ASSERT_GE(listener, 0);
  EXPECT_TRUE(fs::is_socket(fs::symlink_status(tmp.path() / INSTANCE_SOCKET_FILE)));
  EXPECT_EQ(mode_of(tmp.path() / INSTANCE_SOCKET_FILE), 0600u);
  EXPECT_EQ(mode_of(tmp.path() / "outside"), 0644u);
  ::close(listener);
}

}  // namespace
}  // namespace corvane
