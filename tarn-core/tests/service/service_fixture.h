#pragma once
// Collections in temporary directories for the service tests: a small
// schema, documents to write, shorthands for the logged writes, and a child
// process for what another process does.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "concurrency/cancel.h"
#include "engine/persistence/files.h"
#include "engine/persistence/wal_record.h"
#include "service/lifecycle.h"
#include "service/reads.h"
#include "service/write_road.h"
#include "testing/doc_fixture.h"
#include "testing/temp_dir.h"

namespace tarn_core::service::testing {

using engine::persistence::WalRecord;
using engine::testing::make_doc;
using tarn_core::testing::TempDir;

// A field "n" and a four-dimensional dense vector "v".
inline model::CollectionSchema small_schema() {
  return model::CollectionSchema{"small",
                                 {engine::testing::field_column("n", DataType::Int64)},
                                 {engine::testing::vector_column("v", DataType::VectorFp32, 4)}};
}

inline model::Doc doc_n(const std::string& id, int64_t n) {
  return make_doc(id, {{"n", n}}, {{"v", model::Dense{1, 2, 3, float(n)}}});
}

inline WriteSettings settings(const char* mode = "always", uint64_t interval = 100,
                              std::optional<uint64_t> max_ops = {},
                              std::optional<uint64_t> max_bytes = {}) {
  return WriteSettings{mode, interval, max_ops, max_bytes};
}

inline std::shared_ptr<Handle> create(const std::string& path, WriteSettings w = settings(),
                                      uint32_t segment_num = 0) {
  CreateOptions o;
  o.segment_num = segment_num;
  o.write = std::move(w);
  auto h = create_and_open(path, small_schema(), o);
  EXPECT_TRUE(h) << h.error().message();
  return h ? *h : nullptr;
}

inline Result<std::shared_ptr<Handle>> open_with(const std::string& path, bool read_only = false,
                                                 bool reload = false,
                                                 WriteSettings w = settings()) {
  OpenOptions o;
  o.read_only = read_only;
  o.reload = reload;
  o.write = std::move(w);
  return open_collection(path, o);
}

inline Result<void> upsert(Handle& h, std::vector<model::Doc> docs) {
  return write_logged(h, WalRecord::upsert(std::move(docs)));
}

// A collection at `path` in "manual" mode (nothing checkpointed by the
// writes) holding doc_n("d0") .. doc_n("d{n-1}"), logged.
inline std::shared_ptr<Handle> create_with_docs(const std::string& path, int n) {
  auto h = create(path, settings("manual"));
  if (h == nullptr) return nullptr;
  std::vector<model::Doc> docs;
  for (int i = 0; i < n; ++i) docs.push_back(doc_n("d" + std::to_string(i), i));
  EXPECT_TRUE(upsert(*h, std::move(docs)));
  return h;
}

inline uint64_t count(const Handle& h) {
  auto n = count_docs(h);
  EXPECT_TRUE(n);
  return n ? *n : 0;
}

inline std::optional<int64_t> n_of(const Handle& h, const std::string& id) {
  auto doc = get_doc(h, id);
  if (!doc || !*doc) return std::nullopt;
  const model::JsonValue* n = (*doc)->field("n");
  return n ? std::optional<int64_t>(n->get<int64_t>()) : std::nullopt;
}

// Every file under `dir` with its bytes.
inline std::map<std::string, std::string> files_of(const std::string& dir) {
  namespace fs = std::filesystem;
  std::map<std::string, std::string> out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (!e.is_regular_file()) continue;
    std::ifstream in(e.path(), std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    out[fs::relative(e.path(), dir).string()] = bytes.str();
  }
  return out;
}

// Runs `body` in a child process made by fork() and returns what it
// returned: "" when all went well, else what went wrong (GoogleTest's
// assertions do not cross processes). The child ends with _exit, so it runs
// no destructor of the parent's state; a child that dies is reported too.
inline std::string in_child_process(const std::function<std::string()>& body) {
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) return "pipe failed";
  const pid_t pid = ::fork();
  if (pid < 0) return "fork failed";
  if (pid == 0) {
    ::close(pipe_fds[0]);
    std::string out;
    try {
      out = body();
    } catch (const std::exception& e) {
      out = std::string("exception: ") + e.what();
    }
    for (size_t done = 0; done < out.size();) {
      const ssize_t n = ::write(pipe_fds[1], out.data() + done, out.size() - done);
      if (n <= 0 && errno != EINTR) break;
      if (n > 0) done += static_cast<size_t>(n);
    }
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string out;
  char buf[512];
  for (;;) {
    const ssize_t n = ::read(pipe_fds[0], buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(pipe_fds[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    return "child died (status " + std::to_string(status) + "): " + out;
  }
  return out;
}

// The POSIX file system, except that opening a file for writing whose path
// ends with `suffix` waits until the opening thread's work is cancelled
// (concurrency/cancel.h): a cancel then arrives at a known step of the
// operation, whatever the machine's speed. The wait gives up after many
// rounds, so a cancel that never comes fails the test instead of hanging it.
class CancelAtOpenFs final : public engine::persistence::Fs {
 public:
  explicit CancelAtOpenFs(std::string suffix) : suffix_(std::move(suffix)) {}
  bool reached() const { return reached_; }

  Result<std::unique_ptr<engine::persistence::File>> open(
      const std::string& path, engine::persistence::OpenMode mode) override {
    if (mode == engine::persistence::OpenMode::kWriteTruncate && path.ends_with(suffix_)) {
      reached_ = true;
      for (long round = 0; round < 100000000 && !concurrency::stop_requested(); ++round) {
        std::this_thread::yield();
      }
    }
    return posix().open(path, mode);
  }
  Result<uint64_t> file_size(const std::string& path) override { return posix().file_size(path); }
  Result<std::string> read_file(const std::string& path) override {
    return posix().read_file(path);
  }
  Result<std::unique_ptr<engine::persistence::MappedFile>> map_file(
      const std::string& path) override {
    return posix().map_file(path);
  }
  Result<void> rename(const std::string& from, const std::string& to) override {
    return posix().rename(from, to);
  }
  Result<void> remove(const std::string& path) override { return posix().remove(path); }
  Result<void> create_dirs(const std::string& path) override { return posix().create_dirs(path); }
  Result<void> sync_dir(const std::string& path) override { return posix().sync_dir(path); }
  Result<engine::persistence::DirListing> list_dir(const std::string& path) override {
    return posix().list_dir(path);
  }

 private:
  static engine::persistence::Fs& posix() { return engine::persistence::posix_fs(); }
  std::string suffix_;
  bool reached_ = false;
};

// Makes the engine collection of `h` go through `fs`: loaded again from its
// directory through it. REQUIRES: `fs` outlives the collection.
inline void use_fs(Handle& h, engine::persistence::Fs& fs) {
  auto loaded = engine::Collection::load_from_path(h.io_dir(), fs);
  ASSERT_TRUE(loaded) << loaded.error().message();
  concurrency::WriteLock lock(h.engine().mu);
  h.engine().collection = std::move(*loaded);
}

// "" when `r` succeeded, else its message.
template <class T>
std::string failure_of(const Result<T>& r) {
  return r ? std::string() : "unexpected error: " + r.error().message();
}

// "" when `r` failed with `message`, else what it did instead.
template <class T>
std::string refusal_of(const Result<T>& r, const std::string& message) {
  if (r) return "succeeded, expected \"" + message + "\"";
  if (r.error().message() != message) {
    return "\"" + r.error().message() + "\", expected \"" + message + "\"";
  }
  return "";
}

// Makes `dir` the working directory until the scope ends.
class ScopedWorkingDir {
 public:
  explicit ScopedWorkingDir(const std::string& dir) : saved_(std::filesystem::current_path()) {
    std::filesystem::current_path(dir);
  }
  ~ScopedWorkingDir() { std::filesystem::current_path(saved_); }
  ScopedWorkingDir(const ScopedWorkingDir&) = delete;
  ScopedWorkingDir& operator=(const ScopedWorkingDir&) = delete;

 private:
  std::filesystem::path saved_;
};

}  // namespace tarn_core::service::testing
