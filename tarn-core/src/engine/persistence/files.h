#pragma once
// The file-system seam of the persistence code. Every open, read, write,
// sync, rename, truncate, remove and directory listing of a collection
// directory goes through an `Fs`: `posix_fs()` in production, an in-memory
// one (testing/mem_fs.h) in tests, which fails chosen calls and forgets what was not
// synced.
//
// I/O errors carry the path and the system's text for the error number, as
// "{path}: {strerror}", and are of kind not found exactly when the error
// number is ENOENT, else of kind internal (io_error). Callers wrap them into
// their own messages ("create temp file failed: {}").
//
// Every file is opened non-blocking and must be a regular file: a FIFO or a
// device in place of a collection file would hang a load or feed it without
// end. Reads of a whole file are bounded by its size when opened.
//
// Thread safety: `posix_fs()` is safe for concurrent use; a `File` is used by
// one thread at a time.

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "result.h"

namespace tarn_core::engine::persistence {

// The error of a failed call on `path` with error number `err`.
TarnError io_error(std::string_view path, int err);
// The internal error "{context} failed: {detail}" wrapping `e`.
TarnError failed(std::string_view context, const TarnError& e);
// True when an error of this module says the file does not exist (ENOENT).
inline bool is_not_found(const TarnError& e) {
  return e.kind() == ErrorKind::NotFound;
}

// dir + "/" + name ("" dir gives the name alone).
std::string join_path(std::string_view dir, std::string_view name);
// The directory part of `path`, or "" when it has none.
std::string parent_dir(std::string_view path);

enum class OpenMode {
  kRead,           // read only; the file must exist
  kWriteTruncate,  // write only; created with bits 0666 (before the umask) or truncated
  kReadAppend,     // read and append; created with bits 0666 when absent
};

// An open file, closed when destroyed. Writes always go to the end of the
// file. Not copyable.
class File {
 public:
  File() = default;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  virtual ~File() = default;

  virtual const std::string& path() const = 0;
  // Writes every byte at the end of the file, retrying short writes. On
  // failure an unknown prefix of `bytes` may have been written.
  virtual Result<void> write(std::string_view bytes) = 0;
  // Reads up to buf.size() bytes at `offset`; fewer only at the end of file.
  virtual Result<size_t> read_at(uint64_t offset, std::span<char> buf) = 0;
  virtual Result<uint64_t> size() = 0;
  // Asks the system to start writing bytes [offset, offset + length) to the
  // disk now, without waiting for it: a large file written before a sync
  // then reaches the disk while later bytes are still being produced. A
  // hint only; the sync decides durability and reports errors.
  virtual void start_writeback(uint64_t offset, uint64_t length) {}
  virtual Result<void> sync() = 0;       // data and metadata (fsync)
  virtual Result<void> data_sync() = 0;  // data only (fdatasync)
  virtual Result<void> truncate(uint64_t length) = 0;
};

// A whole file mapped read-only, unmapped when destroyed. The bytes stay
// valid while the object lives; the collection's files are replaced by
// rename, never rewritten in place, so a mapped file does not change.
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  virtual ~MappedFile() = default;
  virtual std::string_view bytes() const = 0;
  // Says the bytes [offset, offset + length) will not be read again soon, so
  // their pages may leave the process's resident memory; a later read of
  // them stays valid (the pages come back from the file). A parse that has
  // copied out what it needs calls this, so a large file is never resident
  // whole beside what was built from it. Safe from any thread.
  virtual void release(uint64_t offset, uint64_t length) const {}
};

// The names of a directory's entries ("." and ".." left out), in listing
// order, and the error of the entry that could not be read, if any (the
// listing stops there).
struct DirListing {
  std::vector<std::string> names;
  std::optional<TarnError> entry_error;
};

class Fs {
 public:
  Fs() = default;
  Fs(const Fs&) = delete;
  Fs& operator=(const Fs&) = delete;
  virtual ~Fs() = default;

  virtual Result<std::unique_ptr<File>> open(const std::string& path, OpenMode mode) = 0;
  // The size of an existing file or directory (stat); not found when absent.
  virtual Result<uint64_t> file_size(const std::string& path) = 0;
  // The whole content of a file: the bytes up to its size when opened.
  virtual Result<std::string> read_file(const std::string& path) = 0;
  // The whole content of a file, mapped: for large files, which it spares
  // a copy into fresh memory.
  virtual Result<std::unique_ptr<MappedFile>> map_file(const std::string& path) = 0;
  virtual Result<void> rename(const std::string& from, const std::string& to) = 0;
  virtual Result<void> remove(const std::string& path) = 0;
  // Creates the directory and its missing parents with bits 0777 (before
  // the umask); an existing directory is success.
  virtual Result<void> create_dirs(const std::string& path) = 0;
  // Makes the directory's entries durable (fsync of the directory).
  virtual Result<void> sync_dir(const std::string& path) = 0;
  virtual Result<DirListing> list_dir(const std::string& path) = 0;
};

// The process-wide POSIX file system: descriptors opened with O_CLOEXEC,
// EINTR retried. Never destroyed.
Fs& posix_fs();

// The temporary sibling of an atomic write: the target with its extension
// replaced by "tmp" (docs-3.json -> docs-3.tmp; a name without extension
// gets ".tmp" appended).
std::string temp_path_for(std::string_view path);

// One atomic replacement of a file: content goes to the temporary sibling,
// which `commit` syncs (when asked), renames over the target and, when asked,
// follows with a sync of the parent directory, whose failure is ignored (the
// file is in place; only the durability of its name is in doubt, and the next
// synced replacement in the directory settles it).
// After any failure the temporary file may remain; the target is unchanged.
class AtomicFile {
 public:
  // Opens the temporary file. Error: "create temp file failed: {}".
  static Result<AtomicFile> create(Fs& fs, std::string path, bool sync);
  // Error: "write temp file failed: {}".
  Result<void> write(std::string_view bytes);
  // Syncs the temporary file now (when asked) rather than in commit.
  // Error: "sync temp file failed: {}".
  Result<void> flush();
  // Errors: "sync temp file failed: {}", "atomic rename failed: {}".
  Result<void> commit();
  // commit without the directory sync, for a caller that renames several
  // files and then syncs their directory once. Same errors.
  Result<void> rename_into_place();

 private:
  AtomicFile(Fs& fs, std::string path, std::string temp, std::unique_ptr<File> file, bool sync)
      : fs_(&fs),
        path_(std::move(path)),
        temp_(std::move(temp)),
        file_(std::move(file)),
        sync_(sync) {}
  Fs* fs_;
  std::string path_;
  std::string temp_;
  std::unique_ptr<File> file_;
  bool sync_;
  bool flushed_ = false;
  uint64_t written_ = 0;         // bytes written so far
  uint64_t writeback_from_ = 0;  // bytes before this were handed to start_writeback
};

// AtomicFile in one call: create, write all bytes, commit.
Result<void> atomic_write(Fs& fs, const std::string& path, std::string_view bytes, bool sync);

// Removes `path`, treating an absent file as removed.
Result<void> remove_if_present(Fs& fs, const std::string& path);

}  // namespace tarn_core::engine::persistence
