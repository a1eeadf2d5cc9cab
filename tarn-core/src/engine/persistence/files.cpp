#include "engine/persistence/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <utility>

namespace tarn_core::engine::persistence {
namespace {

// Every descriptor is closed on exec: a child process started by the host
// program must not inherit a collection file.
constexpr int OPEN_BASE_FLAGS = O_CLOEXEC;
// Files (not directories) are opened non-blocking, so a FIFO in place of a
// collection file cannot block the open, and are then refused unless they
// are regular files. Reads and writes of a regular file do not block either
// way.
constexpr int FILE_OPEN_FLAGS = OPEN_BASE_FLAGS | O_NONBLOCK;

// The error for a file that is no regular file: "{path}: not a regular
// file" (a directory: "Is a directory").
TarnError not_regular_error(const std::string& path, mode_t mode) {
  if (S_ISDIR(mode)) return io_error(path, EISDIR);
  return TarnError::internal(path + ": not a regular file");
}

// Opens a file with `flags` and checks that it is a regular file; its size
// goes to `size`. Returns the descriptor, or the error.
Result<int> open_regular(const std::string& path, int flags, uint64_t* size = nullptr);

class PosixFile final : public File {
 public:
  PosixFile(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~PosixFile() override { ::close(fd_); }

  const std::string& path() const override { return path_; }

  Result<void> write(std::string_view bytes) override {
    // Writes go to the end: the descriptor was opened with O_APPEND, or is a
    // fresh truncated file written front to back.
    const char* p = bytes.data();
    size_t left = bytes.size();
    while (left > 0) {
      ssize_t n = ::write(fd_, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return io_error(path_, errno);
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    return ok();
  }

  Result<size_t> read_at(uint64_t offset, std::span<char> buf) override {
    size_t done = 0;
    while (done < buf.size()) {
      ssize_t n =
          ::pread(fd_, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return io_error(path_, errno);
      }
      if (n == 0) break;
      done += static_cast<size_t>(n);
    }
    return done;
  }

  Result<uint64_t> size() override {
    struct stat st;
    if (::fstat(fd_, &st) != 0) return io_error(path_, errno);
    return static_cast<uint64_t>(st.st_size);
  }

  void start_writeback(uint64_t offset, uint64_t length) override {
    (void)::sync_file_range(fd_, static_cast<off64_t>(offset), static_cast<off64_t>(length),
                            SYNC_FILE_RANGE_WRITE);
  }

  Result<void> sync() override {
    if (::fsync(fd_) != 0) return io_error(path_, errno);
    return ok();
  }

  Result<void> data_sync() override {
    if (::fdatasync(fd_) != 0) return io_error(path_, errno);
    return ok();
  }

  Result<void> truncate(uint64_t length) override {
    while (::ftruncate(fd_, static_cast<off_t>(length)) != 0) {
      if (errno != EINTR) return io_error(path_, errno);
    }
    return ok();
  }

 private:
  int fd_;
  std::string path_;
};

class PosixMapping final : public MappedFile {
 public:
  PosixMapping(void* addr, size_t size) : addr_(addr), size_(size) {}
  ~PosixMapping() override {
    if (size_ > 0) ::munmap(addr_, size_);
  }
  std::string_view bytes() const override { return {static_cast<const char*>(addr_), size_}; }
  // The whole pages inside the range; those at its edges may hold bytes
  // of a neighbouring range still being read.
  void release(uint64_t offset, uint64_t length) const override {
    if (offset >= size_) return;
    length = std::min<uint64_t>(length, size_ - offset);
    static const uint64_t page = static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
    const uint64_t first = (offset + page - 1) / page * page;
    const uint64_t last = (offset + length) / page * page;
    if (first >= last) return;
    // The mapping is private and never written: dropped pages are read
    // from the file again if touched.
    (void)::madvise(static_cast<char*>(addr_) + first, last - first, MADV_DONTNEED);
  }

 private:
  void* addr_;
  size_t size_;
};

int open_retrying(const std::string& path, int flags, mode_t mode) {
  int fd;
  do {
    fd = ::open(path.c_str(), flags | OPEN_BASE_FLAGS, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

class PosixFs final : public Fs {
 public:
  Result<std::unique_ptr<File>> open(const std::string& path, OpenMode mode) override {
    int flags = 0;
    switch (mode) {
      case OpenMode::kRead:
        flags = O_RDONLY;
        break;
      case OpenMode::kWriteTruncate:
        flags = O_WRONLY | O_CREAT | O_TRUNC;
        break;
      case OpenMode::kReadAppend:
        flags = O_RDWR | O_CREAT | O_APPEND;
        break;
    }
    auto fd = open_regular(path, flags);
    if (!fd) return std::move(fd).error();
    return std::unique_ptr<File>(std::make_unique<PosixFile>(*fd, path));
  }

  Result<uint64_t> file_size(const std::string& path) override {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return io_error(path, errno);
    return static_cast<uint64_t>(st.st_size);
  }

  Result<std::string> read_file(const std::string& path) override {
    uint64_t size = 0;
    auto fd = open_regular(path, O_RDONLY, &size);
    if (!fd) return std::move(fd).error();
    PosixFile file(*fd, path);
    // Exactly the size found when opened: a file that grows meanwhile is
    // read as it was, and nothing is copied twice.
    std::string out(size, '\0');
    auto n = file.read_at(0, std::span<char>(out.data(), out.size()));
    if (!n) return std::move(n).error();
    out.resize(*n);
    return out;
  }

  Result<std::unique_ptr<MappedFile>> map_file(const std::string& path) override {
    uint64_t file_size = 0;
    auto fd = open_regular(path, O_RDONLY, &file_size);
    if (!fd) return std::move(fd).error();
    const size_t size = static_cast<size_t>(file_size);
    void* addr = nullptr;
    if (size > 0) {
      addr = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, *fd, 0);
      if (addr == MAP_FAILED) {
        int err = errno;
        ::close(*fd);
        return io_error(path, err);
      }
      // The whole file is about to be read: start reading ahead now.
      (void)::madvise(addr, size, MADV_WILLNEED);
    }
    ::close(*fd);  // the mapping keeps the file
    return std::unique_ptr<MappedFile>(std::make_unique<PosixMapping>(addr, size));
  }

  Result<void> rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) return io_error(from, errno);
    return ok();
  }

  Result<void> remove(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) return io_error(path, errno);
    return ok();
  }

  Result<void> create_dirs(const std::string& path) override {
    if (path.empty()) return ok();
    if (::mkdir(path.c_str(), 0777) == 0) return ok();
    int err = errno;
    if (err == EEXIST) {
      struct stat st;
      if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return ok();
      return io_error(path, EEXIST);
    }
    if (err != ENOENT) return io_error(path, err);
    std::string parent = parent_dir(path);
    if (parent.empty() || parent == path) return io_error(path, err);
    TARN_RETURN_IF_ERROR(create_dirs(parent));
    if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) return io_error(path, errno);
    return ok();
  }

  Result<void> sync_dir(const std::string& path) override {
    int fd = open_retrying(path.empty() ? "." : path, O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0) return io_error(path, errno);
    int rc = ::fsync(fd);
    int err = errno;
    ::close(fd);
    if (rc != 0) return io_error(path, err);
    return ok();
  }

  Result<DirListing> list_dir(const std::string& path) override {
    int fd = open_retrying(path.empty() ? "." : path, O_RDONLY | O_DIRECTORY, 0);
    if (fd < 0) return io_error(path, errno);
    DIR* dir = ::fdopendir(fd);
    if (dir == nullptr) {
      int err = errno;
      ::close(fd);
      return io_error(path, err);
    }
    DirListing out;
    for (;;) {
      errno = 0;
      const dirent* entry = ::readdir(dir);
      if (entry == nullptr) {
        if (errno != 0) out.entry_error = io_error(path, errno);
        break;
      }
      std::string_view name = entry->d_name;
      if (name == "." || name == "..") continue;
      out.names.emplace_back(name);
    }
    ::closedir(dir);
    return out;
  }
};

Result<int> open_regular(const std::string& path, int flags, uint64_t* size) {
  int fd = open_retrying(path, flags | FILE_OPEN_FLAGS, 0666);
  if (fd < 0) return io_error(path, errno);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return io_error(path, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return not_regular_error(path, st.st_mode);
  }
  if (size != nullptr) *size = static_cast<uint64_t>(st.st_size);
  return fd;
}

}  // namespace

TarnError io_error(std::string_view path, int err) {
  std::string message(path);
  message += ": ";
  message += std::strerror(err);
  return err == ENOENT ? TarnError::not_found(std::move(message))
                       : TarnError::internal(std::move(message));
}

TarnError failed(std::string_view context, const TarnError& e) {
  return TarnError::internal(std::string(context) + " failed: " + e.message());
}

std::string join_path(std::string_view dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  std::string out(dir);
  if (out.back() != '/') out += '/';
  out += name;
  return out;
}

std::string parent_dir(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return "";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

Fs& posix_fs() {
  static Fs* fs = new PosixFs();  // never destroyed: used until the process ends
  return *fs;
}

std::string temp_path_for(std::string_view path) {
  size_t name_start = path.rfind('/');
  name_start = name_start == std::string_view::npos ? 0 : name_start + 1;
  size_t dot = path.rfind('.');
  // A dot that starts the name (".hidden") or sits in a directory part is no extension.
  if (dot == std::string_view::npos || dot <= name_start) return std::string(path) + ".tmp";
  return std::string(path.substr(0, dot)) + ".tmp";
}

Result<AtomicFile> AtomicFile::create(Fs& fs, std::string path, bool sync) {
  std::string temp = temp_path_for(path);
  auto file = fs.open(temp, OpenMode::kWriteTruncate);
  if (!file) return TarnError::internal("create temp file failed: " + file.error().message());
  return AtomicFile(fs, std::move(path), std::move(temp), std::move(file).value(), sync);
}

Result<void> AtomicFile::write(std::string_view bytes) {
  auto r = file_->write(bytes);
  if (!r) return TarnError::internal("write temp file failed: " + r.error().message());
  written_ += bytes.size();
  // A file that will be synced starts going to the disk every few megabytes
  // while the rest is still being written, so that the sync at the end
  // finds little left to do.
  constexpr uint64_t WRITEBACK_BYTES = uint64_t{8} << 20;
  if (sync_ && written_ - writeback_from_ >= WRITEBACK_BYTES) {
    file_->start_writeback(writeback_from_, written_ - writeback_from_);
    writeback_from_ = written_;
  }
  return ok();
}

Result<void> AtomicFile::flush() {
  if (sync_ && !flushed_) {
    auto r = file_->sync();
    if (!r) return TarnError::internal("sync temp file failed: " + r.error().message());
  }
  flushed_ = true;
  return ok();
}

Result<void> AtomicFile::rename_into_place() {
  TARN_RETURN_IF_ERROR(flush());
  auto r = fs_->rename(temp_, path_);
  if (!r) return TarnError::internal("atomic rename failed: " + r.error().message());
  file_.reset();
  return ok();
}

Result<void> AtomicFile::commit() {
  TARN_RETURN_IF_ERROR(rename_into_place());
  if (sync_) {
    std::string dir = parent_dir(path_);
    if (!dir.empty()) (void)fs_->sync_dir(dir);  // ignored: see the class comment
  }
  return ok();
}

Result<void> atomic_write(Fs& fs, const std::string& path, std::string_view bytes, bool sync) {
  auto file = AtomicFile::create(fs, path, sync);
  if (!file) return std::move(file).error();
  TARN_RETURN_IF_ERROR(file->write(bytes));
  return file->commit();
}

Result<void> remove_if_present(Fs& fs, const std::string& path) {
  auto r = fs.remove(path);
  if (!r && !is_not_found(r.error())) return r;
  return ok();
}

}  // namespace tarn_core::engine::persistence
