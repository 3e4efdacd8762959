// The data folder and the agent's other private folders and files.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>

namespace corvane {

// A start-up failure that ends the process: its text is written, the exit code is 101.
class FatalError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Only the user's own files are used or changed. A folder or file of the agent's that belongs to
// another user, or a file inside the data folder that is a symbolic link, ends start-up with a
// FatalError whose text names it (exit code 101). Modes are changed only through a descriptor
// whose owner was checked first. The data folder itself may be a link (people move their data to
// another disk), as long as the folder it names is the user's and the link is the user's or the
// system's. No other user may change the way to the data folder either: a folder on it (from "/"
// on, also above the folder a link names) that belongs to another user than root, or that others
// or a group not the user's alone may write without the sticky bit, or a link on it of another
// user, ends start-up the same way, naming the data folder. A folder on the way may also be
// written by another user through its access ACL. The web engine's folders and the agent's cache
// folder get the same checks, each refusal naming that folder.

// Makes dir a folder only its owner may use: missing folders on the way are created
// owner-only, and an existing dir that group or others may use is narrowed to its owner.
// Gives false when dir is not a folder afterwards. Throws FatalError when dir (or the link at
// its place) belongs to another user; nothing is changed then.
bool make_private_folder(const std::filesystem::path& dir);

// Makes file (a regular file) readable and writable by its owner only: created empty with
// mode 0600 when create is set and it is missing, narrowed when group or others may use it.
// Throws FatalError when it is a symbolic link or belongs to another user.
void make_private_file(const std::filesystem::path& file, bool create);

// Prepares the data folder for the store: the way to it checked, the folder as
// make_private_folder leaves it, activity.db created 0600 (its journals narrowed) after the
// checks above. Gives the folder's path with every link resolved, so the database is opened
// without following any link.
// Throws FatalError for what is refused.
std::filesystem::path prepare_data_folder(const std::filesystem::path& dir);

// A descriptor closed when it goes out of scope.
class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(Fd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  Fd& operator=(Fd&& other) noexcept {
    if (this != &other) {
      if (fd_ >= 0) ::close(fd_);
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

// The data folder as prepare_data_folder checks it (the way to it, the folder itself), open;
// -1 when it is not a folder. Throws FatalError for what is refused.
Fd open_data_folder(const std::filesystem::path& dir);

// Refuses dir, by a FatalError naming it, when another user could change the way to it (see
// above); nothing is made or changed. The checks that open_data_folder and
// open_checked_private_folder begin with.
void check_the_way_to(const std::filesystem::path& dir);

// Another private folder of the agent's (the web engine's, the agent's cache) with the data
// folder's checks, the refusals naming dir: open as make_private_folder leaves it, -1 when it is
// not a folder. Nothing is made there before the way to it is checked.
Fd open_checked_private_folder(const std::filesystem::path& dir);

// Opens name in the folder folder_fd without following a link, checks that it is the user's and
// narrows it; shown names it in a refusal. Gives the descriptor, or -1 when it is missing (and
// create is not set) or cannot be opened. Throws FatalError when it is a link or another user's.
Fd open_private_file(int folder_fd, const std::string& name, const std::filesystem::path& shown, bool create,
                     int access);

}  // namespace corvane
