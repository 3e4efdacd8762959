#include "data_folder.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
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
};

class OwnersAndLinksTest : public ::testing::TestWithParam<FolderCase> {};

TEST_P(OwnersAndLinksTest, OnlyTheUsersOwnFilesAreUsedOrChanged) {
  const FolderCase& c = GetParam();
  if (c.other_user && ::geteuid() != 0) GTEST_SKIP() << "giving files to another user needs root";
  WideUmask umask_zero;
  TempDir tmp;
  const fs::path dir = tmp.path() / "data" / "com.corvane.desktop";
  // The folder above the data folder is as in a home: the user's, and only the user may write it.
  fs::create_directory(tmp.path() / "data");
  ::chmod((tmp.path() / "data").c_str(), 0755);
  c.arrange(tmp.path(), dir);
  if (HasFatalFailure()) return;
  FakeShell shell;
  std::optional<std::string> refusal = start_on(dir, shell);
  if (c.refused) {
    std::string reason = c.reason;
    if (auto at = reason.find("{base}"); at != std::string::npos) reason.replace(at, 6, tmp.path().string());
    EXPECT_EQ(refusal, "Corvane Desktop will not use " + (tmp.path() / c.refused).string() + ": " + reason);
    EXPECT_EQ(shell.state().get<Store>(), nullptr);
  } else {
    ASSERT_EQ(refusal, std::nullopt);
    auto store = shell.state().get<Store>();
    ASSERT_NE(store, nullptr);
    store->set_bridge_key("k");
    EXPECT_EQ(count_rows(dir / "activity.db", "SELECT COUNT(*) FROM settings"), 1);
  }
  c.verify(tmp.path(), dir);
}

INSTANTIATE_TEST_SUITE_P(Table, OwnersAndLinksTest, ::testing::ValuesIn(FOLDER_CASES),
                         [](const ::testing::TestParamInfo<FolderCase>& info) { return std::string(info.param.name); });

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

  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    const fs::path next = tmp.path() / "next";
    for (bool to_other = true; !stop.load(); to_other = !to_other) {
      ::symlink((to_other ? other : mine).c_str(), next.c_str());
      ::rename(next.c_str(), dir.c_str());
    }
  });
  std::map<std::string, int> outcomes;
  for (int i = 0; i < 2000; ++i) {
    try {
      outcomes[prepare_data_folder(dir).string()]++;
    } catch (const std::exception& e) {
      outcomes[e.what()]++;
    }
  }
  stop = true;
  swapper.join();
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
