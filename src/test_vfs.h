// File layers over SQLite's default one, for the store's tests and the benchmarks.
#pragma once

#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string_view>
#include <utility>

namespace corvane::test {

// A file layer that hands every call on to the layer beneath it (the default one when it was
// made). A layer built on it overrides only the calls it treats otherwise, and calls the
// method it overrides to go on to the layer beneath. Its constructor ends with install(),
// which makes it the default: every connection opened from then on goes through it. No
// connection opened through it may outlive it.
class PassThroughVfs {
 public:
  virtual ~PassThroughVfs() {
    if (installed_) sqlite3_vfs_unregister(&vfs_);
  }
  PassThroughVfs(const PassThroughVfs&) = delete;
  PassThroughVfs& operator=(const PassThroughVfs&) = delete;

  // The layer beneath, for a connection that must not go through this one.
  const char* base_name() const { return base_->zName; }

 protected:
  // One open file: this layer's part, then the file of the layer beneath.
  struct File {
    sqlite3_file header;
    PassThroughVfs* layer;
    bool main_db;
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };

  explicit PassThroughVfs(const char* name) : base_(default_vfs()) {
    vfs_ = sqlite3_vfs{};
    vfs_.iVersion = base_->iVersion;
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + base_->szOsFile;
    vfs_.mxPathname = base_->mxPathname;
    vfs_.zName = name;
    vfs_.pAppData = this;
    vfs_.xOpen = [](sqlite3_vfs* v, const char* name, sqlite3_file* f, int flags, int* out_flags) {
      PassThroughVfs& layer = layer_of(v);
      File& file = *reinterpret_cast<File*>(f);
      file.layer = &layer;
      file.main_db = (flags & SQLITE_OPEN_MAIN_DB) != 0;
      file.real()->pMethods = nullptr;
      layer.on_file_call();
      const int rc = layer.open(name, file, flags, out_flags);
      f->pMethods = file.real()->pMethods != nullptr ? &layer.io_ : nullptr;
      return rc;
    };
    vfs_.xDelete = [](sqlite3_vfs* v, const char* name, int sync_dir) {
      layer_of(v).on_file_call();
      return layer_of(v).remove(name, sync_dir);
    };
    vfs_.xAccess = [](sqlite3_vfs* v, const char* name, int flags, int* out) {
      layer_of(v).on_file_call();
      return layer_of(v).access(name, flags, out);
    };
    vfs_.xFullPathname = [](sqlite3_vfs* v, const char* name, int n, char* out) {
      layer_of(v).on_file_call();
      return layer_of(v).full_pathname(name, n, out);
    };
    vfs_.xSleep = [](sqlite3_vfs* v, int microseconds) { return layer_of(v).sleep(microseconds); };
    // The rest goes straight to the layer beneath: no layer treats it otherwise.
    vfs_.xDlOpen = [](sqlite3_vfs* v, const char* path) { return base_of(v)->xDlOpen(base_of(v), path); };
    vfs_.xDlError = [](sqlite3_vfs* v, int n, char* out) { base_of(v)->xDlError(base_of(v), n, out); };
    vfs_.xDlSym = [](sqlite3_vfs* v, void* lib, const char* symbol) -> void (*)(void) {
      return base_of(v)->xDlSym(base_of(v), lib, symbol);
    };
    vfs_.xDlClose = [](sqlite3_vfs* v, void* lib) { base_of(v)->xDlClose(base_of(v), lib); };
    vfs_.xRandomness = [](sqlite3_vfs* v, int n, char* out) { return base_of(v)->xRandomness(base_of(v), n, out); };
    vfs_.xCurrentTime = [](sqlite3_vfs* v, double* out) { return base_of(v)->xCurrentTime(base_of(v), out); };
    vfs_.xGetLastError = [](sqlite3_vfs* v, int n, char* out) {
      return base_of(v)->xGetLastError(base_of(v), n, out);
    };
    if (base_->iVersion >= 2) {
      vfs_.xCurrentTimeInt64 = [](sqlite3_vfs* v, sqlite3_int64* out) {
        return base_of(v)->xCurrentTimeInt64(base_of(v), out);
      };
    }
    if (base_->iVersion >= 3) {
      vfs_.xSetSystemCall = [](sqlite3_vfs* v, const char* name, sqlite3_syscall_ptr call) {
        return base_of(v)->xSetSystemCall(base_of(v), name, call);
      };
      vfs_.xGetSystemCall = [](sqlite3_vfs* v, const char* name) {
        return base_of(v)->xGetSystemCall(base_of(v), name);
      };
      vfs_.xNextSystemCall = [](sqlite3_vfs* v, const char* name) {
        return base_of(v)->xNextSystemCall(base_of(v), name);
      };
    }

    io_ = sqlite3_io_methods{};
    io_.iVersion = 1;  // no shared memory, no memory mapping: the rollback journal needs neither
    io_.xClose = [](sqlite3_file* f) {
      File& file = file_of(f);
      file.layer->on_file_call();
      const int rc = file.layer->close(file);
      f->pMethods = nullptr;
      return rc;
    };
    io_.xRead = &Forward<&PassThroughVfs::read>::call;
    io_.xWrite = &Forward<&PassThroughVfs::write>::call;
    io_.xTruncate = &Forward<&PassThroughVfs::truncate>::call;
    io_.xSync = &Forward<&PassThroughVfs::sync>::call;
    io_.xFileSize = &Forward<&PassThroughVfs::file_size>::call;
    io_.xLock = &Forward<&PassThroughVfs::lock>::call;
    io_.xUnlock = &Forward<&PassThroughVfs::unlock>::call;
    io_.xCheckReservedLock = &Forward<&PassThroughVfs::check_reserved_lock>::call;
    io_.xFileControl = &Forward<&PassThroughVfs::file_control>::call;
    io_.xSectorSize = &Forward<&PassThroughVfs::sector_size>::call;
    io_.xDeviceCharacteristics = &Forward<&PassThroughVfs::device_characteristics>::call;
  }

  // The last step of a layer's constructor: from here on calls reach the whole layer.
  void install() {
    sqlite3_vfs_register(&vfs_, 1);
    installed_ = true;
  }

  // Before every call for a file or a path (opening, deleting, checking or naming one, and each
  // method of an open file); not before sleeps, the clock or randomness.
  virtual void on_file_call() {}

  virtual int open(const char* name, File& file, int flags, int* out_flags) {
    return base_->xOpen(base_, name, file.real(), flags, out_flags);
  }
  virtual int remove(const char* name, int sync_dir) { return base_->xDelete(base_, name, sync_dir); }
  virtual int access(const char* name, int flags, int* out) { return base_->xAccess(base_, name, flags, out); }
  virtual int full_pathname(const char* name, int n, char* out) { return base_->xFullPathname(base_, name, n, out); }
  virtual int sleep(int microseconds) { return base_->xSleep(base_, microseconds); }

  virtual int close(File& f) { return f.real()->pMethods->xClose(f.real()); }
  virtual int read(File& f, void* buf, int n, sqlite3_int64 at) { return f.real()->pMethods->xRead(f.real(), buf, n, at); }
  virtual int write(File& f, const void* buf, int n, sqlite3_int64 at) {
    return f.real()->pMethods->xWrite(f.real(), buf, n, at);
  }
  virtual int truncate(File& f, sqlite3_int64 size) { return f.real()->pMethods->xTruncate(f.real(), size); }
  virtual int sync(File& f, int flags) { return f.real()->pMethods->xSync(f.real(), flags); }
  virtual int file_size(File& f, sqlite3_int64* size) { return f.real()->pMethods->xFileSize(f.real(), size); }
  virtual int lock(File& f, int level) { return f.real()->pMethods->xLock(f.real(), level); }
  virtual int unlock(File& f, int level) { return f.real()->pMethods->xUnlock(f.real(), level); }
  virtual int check_reserved_lock(File& f, int* out) { return f.real()->pMethods->xCheckReservedLock(f.real(), out); }
  virtual int file_control(File& f, int op, void* arg) { return f.real()->pMethods->xFileControl(f.real(), op, arg); }
  virtual int sector_size(File& f) { return f.real()->pMethods->xSectorSize(f.real()); }
  virtual int device_characteristics(File& f) { return f.real()->pMethods->xDeviceCharacteristics(f.real()); }

  // A rollback journal: in the default journal mode every write transaction that changed a
  // page ends by deleting one.
  static bool is_rollback_journal(const char* name) { return name && std::string_view(name).ends_with("-journal"); }

 private:
  static sqlite3_vfs* default_vfs() {
    sqlite3_initialize();
    return sqlite3_vfs_find(nullptr);
  }
  static PassThroughVfs& layer_of(sqlite3_vfs* v) { return *static_cast<PassThroughVfs*>(v->pAppData); }
  static sqlite3_vfs* base_of(sqlite3_vfs* v) { return layer_of(v).base_; }
  static File& file_of(sqlite3_file* f) { return *reinterpret_cast<File*>(f); }
  // The entry SQLite calls for one method of an open file: the file's layer, then its method.
  template <auto method>
  struct Forward;
  template <class... Args, int (PassThroughVfs::*method)(File&, Args...)>
  struct Forward<method> {
    static int call(sqlite3_file* f, Args... args) {
      File& file = file_of(f);
      file.layer->on_file_call();
      return (file.layer->*method)(file, args...);
    }
  };

  sqlite3_vfs* const base_;
  sqlite3_vfs vfs_{};
  sqlite3_io_methods io_{};
  bool installed_ = false;
};

// Counts the shared locks taken on database files and the sleeps SQLite's busy handler asks
// for, and can leave those sleeps out: a test then counts busy waits without waiting them out.
class ObservingVfs : public PassThroughVfs {
 public:
  enum class Sleeps { slept, skipped };

  explicit ObservingVfs(Sleeps sleeps = Sleeps::slept) : PassThroughVfs("observing"), sleeps_(sleeps) { install(); }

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
  int lock(File& f, int level) override {
    if (f.main_db && level == SQLITE_LOCK_SHARED) shared_locks_.fetch_add(1);
    return PassThroughVfs::lock(f, level);
  }
  int sleep(int microseconds) override {
    slept_us_.fetch_add(microseconds);
    {
      std::lock_guard lock(hook_mutex_);
      if (hook_) hook_();
    }
    if (sleeps_ == Sleeps::skipped) return microseconds;
    return PassThroughVfs::sleep(microseconds);
  }

  const Sleeps sleeps_;
  std::atomic<std::int64_t> shared_locks_{0};
  std::atomic<std::int64_t> slept_us_{0};
  std::mutex hook_mutex_;
  std::function<void()> hook_;
};

}  // namespace corvane::test
