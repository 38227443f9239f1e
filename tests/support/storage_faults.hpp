#pragma once
// The two ways the action log cannot be written, made on demand:
// - `HeldWriteLock`: another connection to the same file holding a write transaction, so every
//   write of Kavro's connection waits out its busy timeout and fails with "database is locked";
// - `FullDisk`: a pass-through SQLite file layer (registered as the default, so connections
//   opened after `install` use it) whose writes fail with SQLITE_FULL while the disk is "full",
//   as SQLite sees a data disk with no space left; or only those that would make a write-ahead
//   log longer than a limit, as on a small disk that the log alone fills.
#include <sqlite3.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <string>

namespace kavro::testing {

class HeldWriteLock {
 public:
  explicit HeldWriteLock(const std::string& database_file) {
    if (sqlite3_open_v2(database_file.c_str(), &handle_, SQLITE_OPEN_READWRITE, nullptr) ==
        SQLITE_OK) {
      held_ = sqlite3_exec(handle_, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
  }
  ~HeldWriteLock() { release(); }
  HeldWriteLock(const HeldWriteLock&) = delete;
  HeldWriteLock& operator=(const HeldWriteLock&) = delete;
  bool held() const { return held_; }
  void release() {
    if (handle_ == nullptr) return;
    if (held_) sqlite3_exec(handle_, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(handle_);
    handle_ = nullptr;
    held_ = false;
  }

 private:
  sqlite3* handle_ = nullptr;
  bool held_ = false;
};

class FullDisk {
 public:
  // Registers the layer once per process as SQLite's default.
  static void install() {
    static const bool registered = [] {
      base() = sqlite3_vfs_find(nullptr);
      sqlite3_vfs& vfs = layer();
      vfs = *base();
      vfs.zName = "kavro-full-disk";
      vfs.szOsFile = static_cast<int>(sizeof(File)) + base()->szOsFile;
      vfs.xOpen = open_file;
      return sqlite3_vfs_register(&vfs, 1) == SQLITE_OK;
    }();
    (void)registered;
  }
  // While full, every write fails. `writes_left` >= 0 lets that many writes through first.
  static void set_full(bool full, int writes_left = 0) {
    writes_left_.store(full ? writes_left : -1);
  }
  // Writes past `bytes` into any write-ahead log fail; a negative limit lifts it.
  static void set_log_limit(int64_t bytes) { log_limit_.store(bytes); }

 private:
  struct File {
    sqlite3_file base;
    sqlite3_file* real;
    bool log;
  };

  static sqlite3_vfs*& base() {
    static sqlite3_vfs* vfs = nullptr;
    return vfs;
  }
  static sqlite3_vfs& layer() {
    static sqlite3_vfs vfs{};
    return vfs;
  }
  static sqlite3_io_methods& methods() {
    static sqlite3_io_methods table{};
    return table;
  }
  static sqlite3_file* real(sqlite3_file* file) { return reinterpret_cast<File*>(file)->real; }

  static bool refuse_write() {
    int left = writes_left_.load();
    while (left >= 0) {
      if (left == 0) return true;
      if (writes_left_.compare_exchange_weak(left, left - 1)) return false;
    }
    return false;
  }

  static int open_file(sqlite3_vfs*, const char* name, sqlite3_file* file, int flags,
                       int* out_flags) {
    File* shim = reinterpret_cast<File*>(file);
    shim->real = reinterpret_cast<sqlite3_file*>(shim + 1);
    shim->log = (flags & SQLITE_OPEN_WAL) != 0;
    std::memset(shim->real, 0, static_cast<size_t>(base()->szOsFile));
    const int code = base()->xOpen(base(), name, shim->real, flags, out_flags);
    if (shim->real->pMethods == nullptr) {
      shim->base.pMethods = nullptr;
      return code;
    }
    sqlite3_io_methods& table = methods();
    if (table.xClose == nullptr) fill_methods(*shim->real->pMethods);
    shim->base.pMethods = &table;
    return code;
  }

  static void fill_methods(const sqlite3_io_methods& from) {
    sqlite3_io_methods& table = methods();
    table = from;
    table.xClose = [](sqlite3_file* f) { return real(f)->pMethods->xClose(real(f)); };
    table.xRead = [](sqlite3_file* f, void* data, int amount, sqlite3_int64 offset) {
      return real(f)->pMethods->xRead(real(f), data, amount, offset);
    };
    table.xWrite = [](sqlite3_file* f, const void* data, int amount, sqlite3_int64 offset) {
      if (refuse_write()) return SQLITE_FULL;
      const int64_t limit = log_limit_.load();
      if (limit >= 0 && reinterpret_cast<File*>(f)->log && offset + amount > limit) {
        return SQLITE_FULL;
      }
      return real(f)->pMethods->xWrite(real(f), data, amount, offset);
    };
    table.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) {
      return real(f)->pMethods->xTruncate(real(f), size);
    };
    table.xSync = [](sqlite3_file* f, int flags) {
      return real(f)->pMethods->xSync(real(f), flags);
    };
    table.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) {
      return real(f)->pMethods->xFileSize(real(f), size);
    };
    table.xLock = [](sqlite3_file* f, int level) {
      return real(f)->pMethods->xLock(real(f), level);
    };
    table.xUnlock = [](sqlite3_file* f, int level) {
      return real(f)->pMethods->xUnlock(real(f), level);
    };
    table.xCheckReservedLock = [](sqlite3_file* f, int* out) {
      return real(f)->pMethods->xCheckReservedLock(real(f), out);
    };
    table.xFileControl = [](sqlite3_file* f, int op, void* arg) {
      return real(f)->pMethods->xFileControl(real(f), op, arg);
    };
    table.xSectorSize = [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); };
    table.xDeviceCharacteristics = [](sqlite3_file* f) {
      return real(f)->pMethods->xDeviceCharacteristics(real(f));
    };
    if (from.iVersion >= 2) {
      table.xShmMap = [](sqlite3_file* f, int page, int size, int extend, void volatile** out) {
        return real(f)->pMethods->xShmMap(real(f), page, size, extend, out);
      };
      table.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
        return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
      };
      table.xShmBarrier = [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); };
      table.xShmUnmap = [](sqlite3_file* f, int remove) {
        return real(f)->pMethods->xShmUnmap(real(f), remove);
      };
    }
    if (from.iVersion >= 3) {
      table.xFetch = [](sqlite3_file* f, sqlite3_int64 offset, int amount, void** out) {
        return real(f)->pMethods->xFetch(real(f), offset, amount, out);
      };
      table.xUnfetch = [](sqlite3_file* f, sqlite3_int64 offset, void* data) {
        return real(f)->pMethods->xUnfetch(real(f), offset, data);
      };
    }
  }

  static inline std::atomic<int> writes_left_{-1};
  static inline std::atomic<int64_t> log_limit_{-1};
};

}  // namespace kavro::testing
