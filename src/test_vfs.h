// A file layer over SQLite's default one for the store's tests. It counts the shared locks
// taken on database files and the sleeps SQLite's busy handler asks for, and it can leave
// those sleeps out: a test then counts busy waits without waiting them out. It is the
// default layer while it lives, so every connection opened meanwhile goes through it.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <utility>

namespace corvane::test {

class ObservingVfs {
 public:
  enum class Sleeps { slept, skipped };

  explicit ObservingVfs(Sleeps sleeps = Sleeps::slept) : sleeps_(sleeps) {
    sqlite3_initialize();
    base_ = sqlite3_vfs_find(nullptr);
    vfs_ = *base_;
    vfs_.pNext = nullptr;
    vfs_.zName = "observing";
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + base_->szOsFile;
    vfs_.pAppData = this;
    vfs_.xOpen = &open;
    vfs_.xSleep = &sleep;
    io_ = sqlite3_io_methods{};
    io_.iVersion = 1;  // no shared memory, no memory mapping: the rollback journal needs neither
    io_.xClose = [](sqlite3_file* f) {
      const int rc = real_of(f)->pMethods->xClose(real_of(f));
      f->pMethods = nullptr;
      return rc;
    };
    io_.xRead = [](sqlite3_file* f, void* buf, int n, sqlite3_int64 at) {
      return real_of(f)->pMethods->xRead(real_of(f), buf, n, at);
    };
    io_.xWrite = [](sqlite3_file* f, const void* buf, int n, sqlite3_int64 at) {
      return real_of(f)->pMethods->xWrite(real_of(f), buf, n, at);
    };
    io_.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) { return real_of(f)->pMethods->xTruncate(real_of(f), size); };
    io_.xSync = [](sqlite3_file* f, int flags) { return real_of(f)->pMethods->xSync(real_of(f), flags); };
    io_.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) {
      return real_of(f)->pMethods->xFileSize(real_of(f), size);
    };
    io_.xLock = [](sqlite3_file* f, int level) {
      auto* file = reinterpret_cast<File*>(f);
      if (file->main_db && level == SQLITE_LOCK_SHARED) file->vfs->shared_locks_.fetch_add(1);
      return real_of(f)->pMethods->xLock(real_of(f), level);
    };
    io_.xUnlock = [](sqlite3_file* f, int level) { return real_of(f)->pMethods->xUnlock(real_of(f), level); };
    io_.xCheckReservedLock = [](sqlite3_file* f, int* out) {
      return real_of(f)->pMethods->xCheckReservedLock(real_of(f), out);
    };
    io_.xFileControl = [](sqlite3_file* f, int op, void* arg) {
      return real_of(f)->pMethods->xFileControl(real_of(f), op, arg);
    };
    io_.xSectorSize = [](sqlite3_file* f) { return real_of(f)->pMethods->xSectorSize(real_of(f)); };
    io_.xDeviceCharacteristics = [](sqlite3_file* f) {
      return real_of(f)->pMethods->xDeviceCharacteristics(real_of(f));
    };
    sqlite3_vfs_register(&vfs_, 1);
  }
  ~ObservingVfs() { sqlite3_vfs_unregister(&vfs_); }
  ObservingVfs(const ObservingVfs&) = delete;
  ObservingVfs& operator=(const ObservingVfs&) = delete;

  // Shared locks taken on main database files (one per transaction, or per statement
  // outside one).
  std::int64_t shared_locks() const { return shared_locks_.load(); }
  // What the busy handler asked to sleep, in milliseconds: one busy wait asks for the whole
  // busy timeout.
  std::int64_t slept_ms() const { return slept_us_.load() / 1000; }
  // Runs on the sleeping thread before each sleep.
  void on_sleep(std::function<void()> hook) {
    std::lock_guard lock(hook_mutex_);
    hook_ = std::move(hook);
  }

 private:
  struct File {
    sqlite3_file base;
    ObservingVfs* vfs;
    bool main_db;
  };
  static sqlite3_file* real_of(sqlite3_file* f) { return reinterpret_cast<sqlite3_file*>(reinterpret_cast<File*>(f) + 1); }

  static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* f, int flags, int* out_flags) {
    auto* self = static_cast<ObservingVfs*>(vfs->pAppData);
    auto* file = reinterpret_cast<File*>(f);
    file->vfs = self;
    file->main_db = (flags & SQLITE_OPEN_MAIN_DB) != 0;
    const int rc = self->base_->xOpen(self->base_, name, real_of(f), flags, out_flags);
    f->pMethods = real_of(f)->pMethods != nullptr ? &self->io_ : nullptr;
    return rc;
  }
  static int sleep(sqlite3_vfs* vfs, int microseconds) {
    auto* self = static_cast<ObservingVfs*>(vfs->pAppData);
    self->slept_us_.fetch_add(microseconds);
    {
      std::lock_guard lock(self->hook_mutex_);
      if (self->hook_) self->hook_();
    }
    if (self->sleeps_ == Sleeps::skipped) return microseconds;
    return self->base_->xSleep(self->base_, microseconds);
  }

  const Sleeps sleeps_;
  sqlite3_vfs* base_ = nullptr;
  sqlite3_vfs vfs_{};
  sqlite3_io_methods io_{};
  std::atomic<std::int64_t> shared_locks_{0};
  std::atomic<std::int64_t> slept_us_{0};
  std::mutex hook_mutex_;
  std::function<void()> hook_;
};

}  // namespace corvane::test
