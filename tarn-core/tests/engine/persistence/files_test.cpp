#include "engine/persistence/files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "testing/mem_fs.h"
#include "testing/temp_dir.h"

namespace tarn_core::engine::persistence {
namespace {

using Op = MemFs::Op;
using testing::TempDir;

// Reads with std::ifstream rather than through Fs, so the check does not depend on the code under
// test; a missing file yields "".
std::string slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

TEST(TempPath, ReplacesTheExtensionWithTmp) {
  struct Case {
    const char* path;
    const char* temp;
  };
  // Only the last extension is replaced ("a.tar.gz" becomes "a.tar.tmp"). A name with no dot, a
  // leading dot only (".hidden"), or a dot only in a directory ("/c.d/plain") gets ".tmp" appended
  // instead.
  const Case CASES[] = {
      {"/c/docs-3.json", "/c/docs-3.tmp"}, {"/c/schema.json", "/c/schema.tmp"},
      {"manifest.json", "manifest.tmp"},   {"/c.d/plain", "/c.d/plain.tmp"},
      {"/c/.hidden", "/c/.hidden.tmp"},    {"/c/a.tar.gz", "/c/a.tar.tmp"},
  };
  for (const auto& c : CASES) EXPECT_EQ(temp_path_for(c.path), c.temp) << c.path;
}

TEST(PosixFs, AtomicWriteReplacesTheTargetAndLeavesNoTemporary) {
  TempDir dir;
  Fs& fs = posix_fs();
  // The first write is synced and the second is not; either way the target is replaced and no
  // docs-3.tmp remains in the listing.
  ASSERT_TRUE(atomic_write(fs, dir.file("docs-3.json"), "first", true));
  ASSERT_TRUE(atomic_write(fs, dir.file("docs-3.json"), "second", false));
  EXPECT_EQ(slurp(dir.file("docs-3.json")), "second");
  auto listing = fs.list_dir(dir.path());
  ASSERT_TRUE(listing);
  EXPECT_EQ(listing->names, std::vector<std::string>{"docs-3.json"});
  EXPECT_FALSE(listing->entry_error);
}

TEST(PosixFs, ErrorsNameThePathAndKeepNotFoundApart) {
  TempDir dir;
  Fs& fs = posix_fs();
  auto missing = fs.read_file(dir.file("absent.json"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  // A missing file is reported as NotFound, and the message is the path followed by the system
  // error text.
  EXPECT_EQ(missing.error().message(), dir.file("absent.json") + ": No such file or directory");

  ASSERT_TRUE(atomic_write(fs, dir.file("plain"), "x", false));
  // A path through a regular file fails with "Not a directory", reported as Internal, not
  // NotFound.
  auto not_dir = fs.create_dirs(dir.file("plain/sub"));
  ASSERT_FALSE(not_dir);
  EXPECT_EQ(not_dir.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(not_dir.error().message(), dir.file("plain/sub") + ": Not a directory");
}

TEST(PosixFs, FileOperationsRoundTrip) {
  TempDir dir;
  Fs& fs = posix_fs();
  const std::string nested = dir.file("a/b/c");
  ASSERT_TRUE(fs.create_dirs(nested));
  ASSERT_TRUE(fs.create_dirs(nested));  // existing: fine
  const std::string path = nested + "/seg";
  auto file = fs.open(path, OpenMode::kReadAppend);
  ASSERT_TRUE(file);
  ASSERT_TRUE((*file)->write("hello\nworld"));
  // Truncating to 6 bytes keeps "hello\n"; in append mode the next write lands at the new end,
  // giving 12 bytes.
  ASSERT_TRUE((*file)->truncate(6));
  ASSERT_TRUE((*file)->write("there\n"));  // appends at the new end
  ASSERT_TRUE((*file)->data_sync());
  ASSERT_TRUE((*file)->sync());
  char buf[5];
  // read_at reads at most the buffer's 5 bytes from offset 6, which gives "there".
  auto n = (*file)->read_at(6, buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "there");
  EXPECT_EQ(*fs.file_size(path), 12u);
  EXPECT_EQ(*fs.read_file(path), "hello\nthere\n");
  ASSERT_TRUE(fs.sync_dir(nested));
  ASSERT_TRUE(fs.remove(path));
  // Removing an absent file is a NotFound error, while remove_if_present counts the same case as
  // success.
  EXPECT_TRUE(is_not_found(fs.remove(path).error()));
  EXPECT_TRUE(remove_if_present(fs, path));
}

TEST(PosixFs, MapFileShowsTheWholeFile) {
  TempDir dir;
  Fs& fs = posix_fs();
  ASSERT_TRUE(atomic_write(fs, dir.file("a.json"), "[1,2]", false));
  ASSERT_TRUE(atomic_write(fs, dir.file("empty.json"), "", false));
  auto a = fs.map_file(dir.file("a.json"));
  ASSERT_TRUE(a);
  EXPECT_EQ((*a)->bytes(), "[1,2]");
  // Replacing the file does not change a mapping of the old one.
  ASSERT_TRUE(atomic_write(fs, dir.file("a.json"), "[3]", false));
  EXPECT_EQ((*a)->bytes(), "[1,2]");
  // Pages let go are read from the file again: any range, the edges of
  // the file and beyond it included, leaves the bytes as they were.
  std::string big(size_t{5} << 12, 'x');
  for (size_t i = 0; i < big.size(); i += 97) big[i] = static_cast<char>('a' + i % 26);
  ASSERT_TRUE(atomic_write(fs, dir.file("big.json"), big, false));
  auto mapped = fs.map_file(dir.file("big.json"));
  ASSERT_TRUE(mapped);
  // The ranges cover a single byte, an unaligned span, exactly one page, the whole file, a tail
  // running past the end, and an offset of 1 MiB, far beyond the file.
  const std::pair<uint64_t, uint64_t> RANGES[] = {
      {0, 1}, {100, 9000}, {4096, 4096}, {0, big.size()}, {big.size() - 5, 100}, {1u << 20, 5}};
  for (const auto& [offset, length] : RANGES) {
    (*mapped)->release(offset, length);
    EXPECT_EQ((*mapped)->bytes(), big) << offset << "+" << length;
  }
  auto empty = fs.map_file(dir.file("empty.json"));
  ASSERT_TRUE(empty);
  EXPECT_EQ((*empty)->bytes(), "");
  auto missing = fs.map_file(dir.file("none.json"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(is_not_found(missing.error()));
  auto directory = fs.map_file(dir.path());
  ASSERT_FALSE(directory);
  EXPECT_EQ(directory.error().message(), dir.path() + ": Is a directory");
}

// Each step of an atomic write failing: its message, the target untouched.
TEST(AtomicWrite, FailureLeavesTheTargetAsItWas) {
  struct Case {
    Op op;
    const char* message;
  };
  // Every failure message names the failing step and the temporary path, and the error kind is
  // Internal in each case.
  const Case CASES[] = {
      {Op::kOpen, "create temp file failed: /c/schema.tmp: Input/output error"},
      {Op::kWrite, "write temp file failed: /c/schema.tmp: Input/output error"},
      {Op::kSync, "sync temp file failed: /c/schema.tmp: Input/output error"},
      {Op::kRename, "atomic rename failed: /c/schema.tmp: Input/output error"},
  };
  for (const auto& c : CASES) {
    MemFs fs;
    fs.put("/c/schema.json", "old");
    fs.fail_nth(c.op, 1, EIO, 2);
    auto r = atomic_write(fs, "/c/schema.json", "new", true);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().kind(), ErrorKind::Internal);
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(fs.contents("/c/schema.json"), "old");
  }
}

TEST(AtomicWrite, AFailedDirectorySyncIsNotAnError) {
  MemFs fs;
  fs.put("/c/schema.json", "old");
  // The directory sync after the rename fails, yet atomic_write succeeds and the new contents are
  // in place.
  fs.fail_nth(Op::kSyncDir, 1);
  ASSERT_TRUE(atomic_write(fs, "/c/schema.json", "new", true));
  EXPECT_EQ(fs.contents("/c/schema.json"), "new");
}

TEST(AtomicWrite, OnlyASyncedWriteSurvivesACrash) {
  MemFs fs;
  fs.put("/c/docs-3.json", "old");
  // Unsynced, the replacement is visible and no temporary is left, but a crash restores "old":
  // neither the data nor the rename was durable.
  ASSERT_TRUE(atomic_write(fs, "/c/docs-3.json", "unsynced", false));
  EXPECT_EQ(fs.names("/c"), std::vector<std::string>{"docs-3.json"});
  fs.crash();
  EXPECT_EQ(fs.contents("/c/docs-3.json"), "old");
  EXPECT_EQ(fs.names("/c"), std::vector<std::string>{"docs-3.json"});

  // With sync true, both the data and the rename survive the crash.
  ASSERT_TRUE(atomic_write(fs, "/c/docs-3.json", "synced", true));
  fs.crash();
  EXPECT_EQ(fs.contents("/c/docs-3.json"), "synced");
}

// The crash model the fault tests rely on.
TEST(MemFs, CrashKeepsOnlyWhatWasSynced) {
  MemFs fs;
  ASSERT_TRUE(fs.create_dirs("/c"));
  auto f = fs.open("/c/a", OpenMode::kReadAppend);
  ASSERT_TRUE(f);
  ASSERT_TRUE((*f)->write("durable"));
  ASSERT_TRUE((*f)->sync());
  ASSERT_TRUE(fs.sync_dir("/c"));
  // This data was written after the last sync, so the crash drops it and keeps "durable".
  ASSERT_TRUE((*f)->write("+lost"));
  ASSERT_TRUE(fs.rename("/c/a", "/c/b"));  // the directory is not synced again
  auto g = fs.open("/c/new", OpenMode::kWriteTruncate);
  ASSERT_TRUE((*g)->write("x"));
  ASSERT_TRUE((*g)->sync());  // file synced, its name not
  fs.crash();
  // The rename to "b" and the name of "new" were never made durable by a directory sync, so only
  // "a" remains.
  EXPECT_EQ(fs.names("/c"), std::vector<std::string>{"a"});
  EXPECT_EQ(fs.contents("/c/a"), "durable");
}

// The same history, crashed keeping each subset of the three directory
// changes made since the last sync: a creation, a rename, a removal.
TEST(MemFs, ACrashMayKeepAnySubsetOfUnsyncedDirectoryChanges) {
  MemFs fs;
  fs.put("/c/old", "o");
  auto f = fs.open("/c/a", OpenMode::kWriteTruncate);
  ASSERT_TRUE((*f)->write("1"));
  ASSERT_TRUE((*f)->sync());
  ASSERT_TRUE(fs.rename("/c/a", "/c/b"));
  ASSERT_TRUE(fs.remove("/c/old"));
  // The three changes are the creation of "a", the rename to "b" and the removal of "old"; put
  // does not count as one.
  ASSERT_EQ(fs.unsynced_dir_changes(), 3u);
  using Names = std::vector<std::string>;
  // Indexed by keep as a bit mask: bit 0 is the creation, bit 1 the rename, bit 2 the removal. For
  // example, 5 keeps the creation and the removal, giving {"a"}.
  const Names EXPECTED[] = {
      {"old"},       // nothing kept
      {"a", "old"},  // the creation
      {"b", "old"},  // the rename alone: the file it moved is there under the new name
      {"b", "old"},  // creation and rename
      {},            // the removal
      {"a"},        {"b"}, {"b"},
  };
  for (uint64_t keep = 0; keep < 8; ++keep) {
    auto crashed = fs.crashed(keep);
    EXPECT_EQ(crashed->names("/c"), EXPECTED[keep]) << keep;
    for (const auto& name : crashed->names("/c")) {
      // "old" keeps its "o"; any other name holds "1", since that data was synced before the
      // crash.
      EXPECT_EQ(crashed->contents("/c/" + name), name == "old" ? "o" : "1") << keep;
    }
  }
  // crashed(keep) builds a separate copy, so the live state, with "old" removed and "a" renamed,
  // stays unchanged.
  EXPECT_EQ(fs.names("/c"), Names{"b"});  // the file system itself is unchanged
  ASSERT_TRUE(fs.sync_dir("/c"));
  EXPECT_EQ(fs.unsynced_dir_changes(), 0u);
}

// A FIFO or a device in place of a file: refused before any read (a FIFO
// would block the open or the read, /dev/zero would never end).
TEST(PosixFs, OnlyRegularFilesAreOpened) {
  TempDir dir;
  Fs& fs = posix_fs();
  const std::string fifo = dir.file("fifo.json"), device = dir.file("device.json");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // The symlink is followed, so it is /dev/zero, not the link, that is judged; each entry point
  // refuses both paths with the same message.
  ASSERT_EQ(::symlink("/dev/zero", device.c_str()), 0);
  for (const std::string& path : {fifo, device}) {
    SCOPED_TRACE(path);
    const std::string message = path + ": not a regular file";
    auto text = fs.read_file(path);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), message);
    auto mapped = fs.map_file(path);
    ASSERT_FALSE(mapped);
    EXPECT_EQ(mapped.error().message(), message);
    for (OpenMode mode : {OpenMode::kRead, OpenMode::kReadAppend}) {
      auto file = fs.open(path, mode);
      ASSERT_FALSE(file);
      EXPECT_EQ(file.error().message(), message);
    }
  }
}

TEST(MemFs, StopAfterFailsEveryLaterChange) {
  MemFs fs;
  ASSERT_TRUE(fs.create_dirs("/c"));
  // One more change is allowed: the first open succeeds, and the second fails and stops the file
  // system.
  fs.stop_after(1);
  ASSERT_TRUE(fs.open("/c/a", OpenMode::kWriteTruncate));
  EXPECT_FALSE(fs.open("/c/b", OpenMode::kWriteTruncate));
  EXPECT_TRUE(fs.stopped());
  EXPECT_FALSE(fs.read_file("/c/a"));  // a stopped process reads nothing either
  fs.crash();
  EXPECT_FALSE(fs.stopped());
  // crash() clears the stop, and since nothing was synced, no entry under /c survives.
  EXPECT_TRUE(fs.names("/c").empty());
}

}  // namespace
}  // namespace tarn_core::engine::persistence
