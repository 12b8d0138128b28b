#pragma once
// SQLite's file layer over the machine's own, made the default for the whole process: while a
// fault is set, every write of a database file fails as a full disk, an I/O error or a file
// system remounted read-only would (the machine's layer answers the refused write of an open file
// with an I/O error, and a file cannot be opened for writing). Installed before any database
// opens.
#include <sqlite3.h>

#include <atomic>
#include <cstddef>
#include <mutex>

namespace tovrel::test {

enum class WriteFault { none, full, io_error, read_only };

class FailingVfs {
 public:
  // Once per process; later calls answer the same layer.
  static FailingVfs& install() {
    static FailingVfs* vfs = [] {
      auto* made = new FailingVfs();
      sqlite3_vfs_register(&made->vfs_, 1);
      return made;
    }();
    return *vfs;
  }

  void set(WriteFault fault) { fault_.store(fault); }
  // Writes refused since the layer was installed.
  std::size_t refused() const { return refused_.load(); }

 private:
  struct File {
    sqlite3_file base;
    sqlite3_file* real;
  };

  FailingVfs() {
    real_ = sqlite3_vfs_find(nullptr);
    vfs_ = *real_;
    vfs_.zName = "tovrel-test-failing";
    vfs_.pAppData = this;
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.xOpen = &FailingVfs::open;
  }

  static FailingVfs& of(sqlite3_vfs* vfs) { return *static_cast<FailingVfs*>(vfs->pAppData); }
  static sqlite3_file* real(sqlite3_file* file) { return reinterpret_cast<File*>(file)->real; }
  static FailingVfs& self() { return install(); }

  // The code a refused write answers, or SQLITE_OK while no fault is set.
  int refusal() {
    int code = SQLITE_OK;
    switch (fault_.load()) {
      case WriteFault::none: return SQLITE_OK;
      case WriteFault::full: code = SQLITE_FULL; break;
      case WriteFault::io_error:
      case WriteFault::read_only: code = SQLITE_IOERR_WRITE; break;
    }
    refused_.fetch_add(1);
    return code;
  }

  static int open(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags,
                  int* out_flags) {
    FailingVfs& me = of(vfs);
    auto* wrapped = reinterpret_cast<File*>(file);
    wrapped->base.pMethods = nullptr;
    if (me.fault_.load() == WriteFault::read_only && (flags & SQLITE_OPEN_READWRITE) != 0) {
      me.refused_.fetch_add(1);
      return SQLITE_CANTOPEN;
    }
    wrapped->real = reinterpret_cast<sqlite3_file*>(wrapped + 1);
    const int rc = me.real_->xOpen(me.real_, name, wrapped->real, flags, out_flags);
    if (rc != SQLITE_OK || wrapped->real->pMethods == nullptr) return rc;
    // The machine's layer gives every file of a database the same methods.
    std::call_once(me.methods_made_,
                   [&] { me.methods_ = wrapped_methods(*wrapped->real->pMethods); });
    wrapped->base.pMethods = &me.methods_;
    return rc;
  }

  static sqlite3_io_methods wrapped_methods(const sqlite3_io_methods& r) {
    sqlite3_io_methods m = r;
    m.xClose = [](sqlite3_file* f) {
      sqlite3_file* inner = real(f);
      return inner->pMethods->xClose(inner);
    };
    m.xRead = [](sqlite3_file* f, void* out, int n, sqlite3_int64 at) {
      return real(f)->pMethods->xRead(real(f), out, n, at);
    };
    m.xWrite = [](sqlite3_file* f, const void* in, int n, sqlite3_int64 at) {
      if (const int refused = self().refusal(); refused != SQLITE_OK) return refused;
      return real(f)->pMethods->xWrite(real(f), in, n, at);
    };
    m.xTruncate = [](sqlite3_file* f, sqlite3_int64 size) {
      if (const int refused = self().refusal(); refused != SQLITE_OK) return refused;
      return real(f)->pMethods->xTruncate(real(f), size);
    };
    m.xSync = [](sqlite3_file* f, int flags) { return real(f)->pMethods->xSync(real(f), flags); };
    m.xFileSize = [](sqlite3_file* f, sqlite3_int64* size) {
      return real(f)->pMethods->xFileSize(real(f), size);
    };
    m.xLock = [](sqlite3_file* f, int level) { return real(f)->pMethods->xLock(real(f), level); };
    m.xUnlock = [](sqlite3_file* f, int level) {
      return real(f)->pMethods->xUnlock(real(f), level);
    };
    m.xCheckReservedLock = [](sqlite3_file* f, int* out) {
      return real(f)->pMethods->xCheckReservedLock(real(f), out);
    };
    m.xFileControl = [](sqlite3_file* f, int op, void* arg) {
      return real(f)->pMethods->xFileControl(real(f), op, arg);
    };
    m.xSectorSize = [](sqlite3_file* f) { return real(f)->pMethods->xSectorSize(real(f)); };
    m.xDeviceCharacteristics = [](sqlite3_file* f) {
      return real(f)->pMethods->xDeviceCharacteristics(real(f));
    };
    m.xShmMap = [](sqlite3_file* f, int page, int size, int extend, void volatile** out) {
      return real(f)->pMethods->xShmMap(real(f), page, size, extend, out);
    };
    m.xShmLock = [](sqlite3_file* f, int offset, int n, int flags) {
      return real(f)->pMethods->xShmLock(real(f), offset, n, flags);
    };
    m.xShmBarrier = [](sqlite3_file* f) { real(f)->pMethods->xShmBarrier(real(f)); };
    m.xShmUnmap = [](sqlite3_file* f, int drop) {
      return real(f)->pMethods->xShmUnmap(real(f), drop);
    };
    m.xFetch = [](sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
      return real(f)->pMethods->xFetch(real(f), at, n, out);
    };
    m.xUnfetch = [](sqlite3_file* f, sqlite3_int64 at, void* p) {
      return real(f)->pMethods->xUnfetch(real(f), at, p);
    };
    return m;
  }

  sqlite3_vfs* real_ = nullptr;
  sqlite3_vfs vfs_{};
  sqlite3_io_methods methods_{};
  std::once_flag methods_made_;
  std::atomic<WriteFault> fault_{WriteFault::none};
  std::atomic<std::size_t> refused_{0};
};

}  // namespace tovrel::test
