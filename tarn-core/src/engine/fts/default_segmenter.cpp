#include "engine/fts/default_segmenter.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cassert>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "concurrency/mutex.h"
#include "engine/fts/builtin_dict.h"
#include "unicode/debug_quote.h"

namespace tarn_core::engine::fts {
namespace {

using concurrency::Mutex;
using concurrency::MutexLock;
using concurrency::ReadLock;
using concurrency::SharedMutex;
using concurrency::WriteLock;

struct State {
  // Serialises builds of the default segmenter so it is built at most once.
  Mutex build_mu;
  // Held only to copy or exchange the reference, never while building.
  // Lock order: build_mu before mu.
  SharedMutex mu TARN_ACQUIRED_AFTER(build_mu);
  std::shared_ptr<const Segmenter> current TARN_GUARDED_BY(mu);  // null until first use
  Mutex dir_mu;
  std::optional<std::string> dir TARN_GUARDED_BY(dir_mu);
};

// Process-wide and never destroyed, so no thread can outlive it.
State& state() {
  static State* s = new State;
  return *s;
}

std::shared_ptr<const Segmenter> build_default() {
  auto dict = WordDict::parse(builtin_dict_text());
  // The embedded dictionary is checked by the tests; should a broken one ever
  // be embedded, cutting still works, one character per piece.
  assert(dict.has_value());
  if (!dict) dict = WordDict::parse("");
  return std::make_shared<const Segmenter>(std::move(*dict));
}

// Closes the descriptor on every path out of set_jieba_dict_dir.
struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

// Reads the whole open file. Returns the OS error text on failure.
std::optional<std::string> read_all(int fd, std::string& out) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[64 * 1024];
  for (;;) {
    const ssize_t got = ::read(fd, buf, sizeof buf);
    if (got > 0) {
      out.append(buf, static_cast<size_t>(got));
    } else if (got == 0) {
      return std::nullopt;
    } else if (errno != EINTR) {
      return std::string(std::strerror(errno));
    }
  }
}

}  // namespace

std::shared_ptr<const Segmenter> current_segmenter() {
  State& s = state();
  {
    ReadLock lock(s.mu);
    if (s.current) return s.current;
  }
  MutexLock build(s.build_mu);
  {
    ReadLock lock(s.mu);
    if (s.current) return s.current;  // built, or replaced, while we waited
  }
  auto built = build_default();
  WriteLock lock(s.mu);
  if (!s.current) s.current = std::move(built);
  return s.current;
}

std::optional<std::string> get_jieba_dict_dir() {
  State& s = state();
  MutexLock lock(s.dir_mu);
  return s.dir;
}

Result<void> set_jieba_dict_dir(std::string_view dir) {
  const std::string path = (std::filesystem::path(dir) / "dict.txt").string();
  if (path.find('\0') != std::string::npos) {
    return TarnError::invalid_argument("cannot open jieba dict at " + path +
                                       ": path contains a NUL byte");
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return TarnError::invalid_argument("cannot open jieba dict at " + path + ": " +
                                       std::strerror(errno));
  }
  std::string text;
  {
    FdCloser closer{fd};
    if (auto reason = read_all(fd, text)) {
      return TarnError::invalid_argument("failed to load jieba dict: ReadFailed { reason: " +
                                         unicode::debug_quote(*reason) + " }");
    }
  }
  auto dict = WordDict::parse(text);
  if (!dict)
    return TarnError::invalid_argument("failed to load jieba dict: " + dict.error().message());
  auto loaded = std::make_shared<const Segmenter>(std::move(*dict));

  State& s = state();
  {
    MutexLock lock(s.dir_mu);
    s.dir = std::string(dir);
  }
  std::shared_ptr<const Segmenter> previous;
  {
    WriteLock lock(s.mu);
    previous = std::exchange(s.current, std::move(loaded));
  }
  // `previous` is released here, outside the lock: freeing a large dictionary
  // must not stall readers.
  return ok();
}

}  // namespace tarn_core::engine::fts
