#include "service/lifecycle.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "engine/persistence/files.h"
#include "engine/persistence/load.h"
#include "service/index_ops.h"
#include "service/service_fixture.h"

namespace tarn_core::service {
namespace {

using namespace testing;
namespace fs = std::filesystem;

// Every file below `dir` with its bytes ("" for a directory).
std::map<std::string, std::string> tree_of(const std::string& dir) {
  std::map<std::string, std::string> tree;
  if (!fs::exists(dir)) return tree;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    std::ostringstream bytes;
    if (entry.is_regular_file()) bytes << std::ifstream(entry.path()).rdbuf();
    tree[fs::relative(entry.path(), dir).string()] = bytes.str();
  }
  return tree;
}

// Descriptors of this process open on files below `dir`.
size_t descriptors_under(const std::string& dir) {
  size_t n = 0;
  for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(entry.path(), ec);
    if (!ec && target.string().starts_with(dir + "/")) ++n;
  }
  return n;
}

void expect_error(const Result<std::shared_ptr<Handle>>& r, ErrorKind kind,
                  const std::string& message) {
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), kind);
  EXPECT_EQ(r.error().message(), message);
}

TEST(LifecycleTest, RefusedArgumentsTouchNoFile) {
  TempDir tmp;
  const std::string p = tmp.file("c");
  struct Case {
    const char* name;
    std::string path;
    const char* mode;
    const char* message;
  };
  const Case cases[] = {
      {"mode in capitals", p, "ALWAYS", "durability_mode must be one of: always, interval, manual"},
      {"empty path", "", "always", "Path must not be empty"},
      {"NUL in path", p + std::string("\0x", 2), "always", "Path must not contain a NUL character"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    expect_error(open_with(c.path, false, false, settings(c.mode)), ErrorKind::InvalidArgument,
                 c.message);
    CreateOptions o;
    o.write = settings(c.mode);
    expect_error(create_and_open(c.path, small_schema(), o), ErrorKind::InvalidArgument, c.message);
    EXPECT_FALSE(fs::exists(p));
  }
  auto destroyed = destroy_collection("");
  ASSERT_FALSE(destroyed);
  EXPECT_EQ(destroyed.error().message(), "Path must not be empty");
}

TEST(LifecycleTest, OpenOfADirectoryWithoutCollectionLeavesTheLockFile) {
  TempDir tmp;
  auto h = open_with(tmp.file("none"));
  ASSERT_FALSE(h);
  EXPECT_EQ(h.error().kind(), ErrorKind::NotFound);
  EXPECT_TRUE(fs::exists(tmp.file("none/tarn.lock")));
}

TEST(LifecycleTest, OpenReusesTheRegisteredCollectionWithoutReadingTheDisk) {
  TempDir tmp;
  const std::string p = tmp.file("c");
  auto h1 = create(p);
  ASSERT_TRUE(upsert(*h1, {doc_n("a", 1)}));
  auto h2 = open_with(p);
  ASSERT_TRUE(h2);
  EXPECT_EQ(&(*h2)->engine(), &h1->engine());
  // A hand edit of the documents file is not seen while the lock is held...
  ASSERT_TRUE(flush(*h1));
  std::ofstream(p + "/docs.json") << "[]";
  h1.reset();
  h2->reset();
  // ...nor after it was released: the manifest and log did not change.
  auto h3 = open_with(p);
  ASSERT_TRUE(h3) << h3.error().message();
  EXPECT_EQ(n_of(**h3, "a"), 1);
  // reload reads it.
  auto h4 = open_with(p, false, true);
  ASSERT_TRUE(h4) << h4.error().message();
  EXPECT_EQ(count(**h4), 0u);
}

// Another process writes the directory while this process holds no lock:
// the next open must not reuse what it had.
TEST(LifecycleTest, OpenAfterAnotherWriterReloads) {
  TempDir tmp;
  const std::string p = tmp.file("c");
  {
    auto h = create(p);
    ASSERT_TRUE(upsert(*h, {doc_n("a", 1)}));
  }
  for (const bool checkpoint : {false, true}) {
    SCOPED_TRACE(checkpoint ? "other writer checkpointed" : "other writer only logged");
    const std::string child = in_child_process([&]() -> std::string {
      auto other = open_with(p);
      if (!other) return failure_of(other);
      auto written = upsert(**other, {doc_n("a", checkpoint ? 3 : 2)});
      if (!written || !checkpoint) return failure_of(written);
      return failure_of(flush(**other));
    });
    ASSERT_EQ(child, "");
    auto h = open_with(p);
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(n_of(**h, "a"), checkpoint ? 3 : 2);
  }
}

// Another process destroys the directory and makes it again with numbers
// and a log that look as this process left them (one checkpoint, then one
// write of the same size): the next open must read the new directory, not
// reuse the old documents, which its next checkpoint would write over the
// new ones.
TEST(LifecycleTest, OpenAfterAnotherOpenerMadeTheDirectoryAgainReloads) {
  TempDir tmp;
  const std::string p = tmp.file("c");
  {
    auto h = create(p);
    ASSERT_TRUE(upsert(*h, {doc_n("a", 1)}));
  }
  const auto before = read_disk_mark(p);
  ASSERT_TRUE(before);
  const std::string child = in_child_process([&]() -> std::string {
    auto destroyed = destroy_collection(p);
    if (!destroyed) return failure_of(destroyed);
    auto other = create_and_open(p, small_schema(), CreateOptions{});
    if (!other) return failure_of(other);
    return failure_of(upsert(**other, {doc_n("b", 2)}));
  });
  ASSERT_EQ(child, "");
  const auto after = read_disk_mark(p);
  ASSERT_TRUE(after);
  // Only the manifest's file tells the two directories apart.
  EXPECT_EQ(after->manifest, before->manifest);
  EXPECT_EQ(after->active_log_bytes, before->active_log_bytes);
  auto h = open_with(p);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(count(**h), 1u);
  EXPECT_EQ(n_of(**h, "b"), 2);
}

// The mark kept without reading the disk after each append must equal what
// the disk shows, or every reuse after the lock was released would reload.
TEST(LifecycleTest, DiskMarkFollowsWritesAndCheckpoints) {
  TempDir tmp;
  const std::string p = tmp.file("c");
  auto h = create(p, settings("interval", 3));
  for (int i = 0; i < 7; ++i) {
    ASSERT_TRUE(upsert(*h, {doc_n("a" + std::to_string(i), i)}));
    auto disk = read_disk_mark(h->io_dir());
    ASSERT_TRUE(disk);
    EXPECT_EQ(h->engine().disk_mark(), *disk) << "after write " << i;
  }
}

TEST(LifecycleTest, ReloadRetiresTheOldCollection) {
  TempDir tmp;
  const std::string p = tmp.file("c");
  auto old = create(p);
  ASSERT_TRUE(upsert(*old, {doc_n("a", 1)}));
  for (const bool by_create : {false, true}) {
    SCOPED_TRACE(by_create ? "create_and_open" : "open with reload");
    Result<std::shared_ptr<Handle>> fresh =
        by_create ? create_and_open(p, small_schema(), CreateOptions{}) : open_with(p, false, true);
    ASSERT_TRUE(fresh) << fresh.error().message();
    EXPECT_NE(&(*fresh)->engine(), &old->engine());
    EXPECT_EQ(n_of(**fresh, "a"), 1);  // the old handle's logged write
    auto refused = upsert(*old, {doc_n("b", 2)});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), ErrorKind::Internal);
    EXPECT_EQ(refused.error().message(), "collection was reopened: " + p);
    auto flushed = flush(*old);
    ASSERT_FALSE(flushed);
    EXPECT_EQ(flushed.error().message(), "collection was reopened: " + p);
    EXPECT_EQ(n_of(*old, "a"), 1);  // reads still answer
    old = *fresh;
  }
}

TEST(LifecycleTest, FailedReloadLeavesTheOldCollectionWritable) {
  TempDir tmp;
  const std::string p = tmp.file("c");
  auto h = create(p);
  std::ofstream(p + "/schema.json") << "{";
  ASSERT_FALSE(open_with(p, false, true));
  EXPECT_TRUE(upsert(*h, {doc_n("a", 1)}));
}

TEST(LifecycleTest, DestroyRetiresLiveHandlesAndRemovesTheTree) {
  TempDir tmp;
  const std::string p = tmp.file("c");
  auto h = create(p);
  ASSERT_TRUE(upsert(*h, {doc_n("a", 1)}));
  ASSERT_TRUE(destroy_collection(p));
  EXPECT_FALSE(fs::exists(p));
  EXPECT_EQ(count(*h), 1u);
  auto refused = upsert(*h, {doc_n("b", 2)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "collection was destroyed: " + p);
  EXPECT_FALSE(fs::exists(p));  // the refused write made no directory
  // A new collection at the path while the old handle lives.
  auto fresh = create(p);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(count(*fresh), 0u);
}

// "c", "./c", "c/", the absolute path, a link and a path through ".." name
// one directory, so they open one engine collection under one process lock.
// As two keys they were two collections, each checkpoint rewriting the
// directory from its own memory, and a second writable open was refused by
// the process's own lock.
TEST(LifecycleTest, EverySpellingOfADirectoryIsOneCollection) {
  TempDir tmp;
  ScopedWorkingDir cwd(tmp.path());
  fs::create_directory("sub");
  auto h = create("c");
  ASSERT_TRUE(h);
  fs::create_directory_symlink(tmp.file("c"), "link");
  const std::string spellings[] = {"c",   "./c",         "c/",   "c/.",     "sub/../c",
                                   "c//", tmp.file("c"), "link", "./link/", tmp.file("link")};
  for (const std::string& spelling : spellings) {
    SCOPED_TRACE(spelling);
    auto again = open_with(spelling);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(&(*again)->engine(), &h->engine());
    EXPECT_EQ((*again)->io_dir(), h->io_dir());
    EXPECT_EQ((*again)->path(), spelling);  // kept as given, for messages
    ASSERT_TRUE(upsert(**again, {doc_n(spelling, 1)}));
  }
  EXPECT_EQ(count(*h), std::size(spellings));
  EXPECT_EQ(h->io_dir(), fs::canonical(tmp.file("c")).string());
}

// A relative name means the directory it names when opened: from another
// working directory it is another collection. Reusing the first one there
// read the first directory's documents and wrote them into the second.
TEST(LifecycleTest, OneRelativeNameFromTwoWorkingDirectoriesIsTwoCollections) {
  TempDir tmp;
  fs::create_directory(tmp.file("a"));
  fs::create_directory(tmp.file("b"));
  std::shared_ptr<Handle> in_a;
  {
    ScopedWorkingDir cwd(tmp.file("a"));
    in_a = create("c");
    ASSERT_TRUE(in_a);
    ASSERT_TRUE(upsert(*in_a, {doc_n("x", 1)}));
  }
  ScopedWorkingDir cwd(tmp.file("b"));
  auto missing = open_with("c");  // b/c holds no collection
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), ErrorKind::NotFound);
  auto in_b = create("c");
  ASSERT_TRUE(in_b);
  EXPECT_NE(&in_b->engine(), &in_a->engine());
  EXPECT_EQ(count(*in_b), 0u);
  ASSERT_TRUE(upsert(*in_b, {doc_n("y", 2)}));
  ASSERT_TRUE(flush(*in_b));
  ASSERT_TRUE(flush(*in_a));
  for (const auto& [dir, id] : {std::pair{"a/c", "x"}, std::pair{"b/c", "y"}}) {
    SCOPED_TRACE(dir);
    auto loaded = engine::Collection::load_from_path(tmp.file(dir));
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->docs().size(), 1u);
    EXPECT_TRUE(loaded->get(id));
  }
}

// destroy finds the collection of the directory it removes under any
// spelling and retires it: its handles' writes would otherwise go on into
// an unlinked log or make the directory again.
TEST(LifecycleTest, DestroyUnderAnotherSpellingRetiresTheCollection) {
  TempDir tmp;
  ScopedWorkingDir cwd(tmp.path());
  fs::create_directory("sub");
  const std::string spellings[] = {"./c", "c/", tmp.file("c"), "sub/../c", "link"};
  for (const std::string& spelling : spellings) {
    SCOPED_TRACE(spelling);
    auto h = create("c");
    ASSERT_TRUE(h);
    ASSERT_TRUE(upsert(*h, {doc_n("a", 1)}));
    if (spelling == "link") fs::create_directory_symlink(tmp.file("c"), "link");
    ASSERT_TRUE(destroy_collection(spelling));
    EXPECT_FALSE(fs::exists("c"));
    EXPECT_FALSE(fs::exists(fs::symlink_status("link")));  // a link goes with its directory
    EXPECT_EQ(h->engine().retired.load(), Retired::kDestroyed);
    EXPECT_EQ(*CollectionRegistry::instance().find(h->io_dir()), nullptr);
    auto refused = upsert(*h, {doc_n("b", 2)});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message(), "collection was destroyed: c");
    EXPECT_FALSE(fs::exists("c"));  // the refused write made no directory
    EXPECT_EQ(count(*h), 1u);       // reads still answer
  }
}

// The directory was removed behind the writer's back (by hand, or by a
// process that did not wait for the lock), perhaps made again by another
// process: the writer's lock guards a file that is no longer there. Its
// writes, flushes and schema changes must write nothing: into a removed
// directory they made one that no open can load, and into a new collection
// they would mix two writers, one's checkpoint pruning the other's log.
TEST(LifecycleTest, WriterRefusesOnceItsLockFileLeftTheDirectory) {
  struct Case {
    const char* name;
    bool remove_directory;
    bool other_process_creates;
  };
  const Case cases[] = {
      {"directory removed", true, false},
      {"directory made again by another process", true, true},
      {"lock file replaced", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir tmp;
    const std::string p = tmp.file("c");
    auto h = create(p, settings("always", 1));
    ASSERT_TRUE(h);
    ASSERT_TRUE(upsert(*h, {doc_n("a", 1)}));
    if (c.remove_directory) fs::remove_all(p);
    if (c.other_process_creates) {
      ASSERT_EQ(in_child_process([&]() -> std::string {
                  auto other = create_and_open(p, small_schema(), CreateOptions{});
                  if (!other) return failure_of(other);
                  return failure_of(upsert(**other, {doc_n("b", 2)}));
                }),
                "");
    }
    if (!c.remove_directory) {
      fs::remove(p + "/tarn.lock");
      std::ofstream(p + "/tarn.lock").flush();
    }
    const auto before = tree_of(p);
    const std::string destroyed = "collection was destroyed: " + p;
    auto written = upsert(*h, {doc_n("z", 9)});
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().kind(), ErrorKind::Internal);
    EXPECT_EQ(written.error().message(), destroyed);
    EXPECT_EQ(refusal_of(flush(*h), destroyed), "");
    EXPECT_EQ(refusal_of(optimize(*h, OptimizeSteps{}, true), destroyed), "");
    EXPECT_EQ(tree_of(p), before);
    EXPECT_EQ(n_of(*h, "z"), std::nullopt);
    if (!c.remove_directory || c.other_process_creates) {
      // The lock this process holds no longer guards the directory, so
      // destroy must not count on it: the new file's lock, held elsewhere,
      // keeps the directory.
      const int other = ::open((p + "/tarn.lock").c_str(), O_RDWR | O_CLOEXEC);
      ASSERT_GE(other, 0);
      ASSERT_EQ(::flock(other, LOCK_EX | LOCK_NB), 0);
      EXPECT_EQ(refusal_of(destroy_collection(p),
                           "failed to destroy collection: " + p + ": open in another process"),
                "");
      ::close(other);
      EXPECT_EQ(tree_of(p), before);
    }
  }
}

// Another process has the directory open: destroy removes nothing. Before,
// it removed the tree under the writer, which made it again on its next
// write and pruned the log of whoever had created it meanwhile.
TEST(LifecycleTest, DestroyRefusesWhileAnotherProcessHasTheDirectoryOpen) {
  TempDir tmp;
  const std::string p = tmp.file("c");
  { create(p); }
  for (const bool read_only : {false, true}) {
    SCOPED_TRACE(read_only ? "reader" : "writer");
    auto h = open_with(p, read_only);
    ASSERT_TRUE(h) << h.error().message();
    for (const std::string& spelling : {p, p + "/"}) {
      EXPECT_EQ(in_child_process([&] {
                  return refusal_of(
                      destroy_collection(spelling),
                      "failed to destroy collection: " + spelling + ": open in another process");
                }),
                "");
    }
    EXPECT_TRUE(fs::exists(p + "/schema.json"));
    if (!read_only) {
      EXPECT_TRUE(upsert(**h, {doc_n("a", 1)}));
    }
  }
  // With no handle left, another process may destroy it.
  EXPECT_EQ(in_child_process([&] { return failure_of(destroy_collection(p)); }), "");
  EXPECT_FALSE(fs::exists(p));
}

// A child made by fork() inherits the parent's handles and registries. The
// parent holds the lock and goes on writing, so the child's writes through
// an inherited handle would be lost at the parent's next checkpoint, and a
// write open in the child must meet the parent's lock as any other
// process's would.
TEST(LifecycleTest, ForkedChildReadsInheritedHandlesButWritesNothing) {
  TempDir tmp;
  const std::string p = tmp.file("c");
  auto h = create(p);
  ASSERT_TRUE(h);
  ASSERT_TRUE(upsert(*h, {doc_n("a", 1)}));
  const std::string inherited = "collection was opened in another process: " + p;
  const std::string child = in_child_process([&]() -> std::string {
    std::string out;
    out += refusal_of(upsert(*h, {doc_n("b", 2)}), inherited);
    out += refusal_of(flush(*h), inherited);
    out += refusal_of(optimize(*h, OptimizeSteps{}, true), inherited);
    if (n_of(*h, "a") != 1) out += " inherited handle does not read;";
    out += refusal_of(open_with(p), "Collection at \"" + p +
                                        "\" is already open by another process (flock error: "
                                        "Resource temporarily unavailable (os error 11)). Close "
                                        "all other processes before reopening.");
    out += refusal_of(open_with(p, true),
                      "Collection at \"" + p +
                          "\" is locked for writing by another process (flock error: lock "
                          "acquisition failed because the operation would block). Wait for the "
                          "writer to finish before reading.");
    h.reset();  // the child's copy of the lock file closes; the parent's lock stays
    return out;
  });
  EXPECT_EQ(child, "");
  // The child's close left the parent's lock in force.
  EXPECT_EQ(in_child_process([&] {
              auto other = open_with(p);
              return other ? std::string("the parent's lock was released") : std::string();
            }),
            "");
  ASSERT_TRUE(upsert(*h, {doc_n("c", 3)}));
  ASSERT_TRUE(flush(*h));
  auto reloaded = open_with(p, false, true);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(count(**reloaded), 2u);
  EXPECT_EQ(n_of(**reloaded, "b"), std::nullopt);
}

// A child that still holds the descriptor of the parent's lock file keeps
// that file's lock alive as long as it runs; the parent releases its lock
// itself when its last handle goes, so it can open the directory again.
TEST(LifecycleTest, ParentReopensWhileAForkedChildKeepsItsInheritedHandle) {
  TempDir tmp;
  const std::string p = tmp.file("c");
  auto h = create(p);
  ASSERT_TRUE(h);
  int hold[2];
  ASSERT_EQ(::pipe(hold), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {  // keeps everything inherited until the parent closes the pipe
    ::close(hold[1]);
    char byte;
    while (::read(hold[0], &byte, 1) != 0) {
    }
    ::_exit(0);
  }
  ::close(hold[0]);
  h.reset();
  auto again = open_with(p);
  EXPECT_TRUE(again) << again.error().message();
  ::close(hold[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
}

// The log segment is open only while a handle of the collection lives, so
// a process can write any number of collections one after another.
TEST(LifecycleTest, LastHandleClosesTheLogSegment) {
  TempDir tmp;
  const std::string p = tmp.file("c");
  auto h1 = create(p);
  ASSERT_TRUE(h1);
  auto h2 = open_with(p, true);
  ASSERT_TRUE(h2);
  const std::string dir = h1->io_dir();
  ASSERT_TRUE(upsert(*h1, {doc_n("a", 1)}));
  EXPECT_EQ(descriptors_under(dir), 2u);  // the lock file and the log segment
  h1.reset();
  EXPECT_EQ(descriptors_under(dir), 2u);  // a handle lives
  h2->reset();
  EXPECT_EQ(descriptors_under(dir), 0u);
  auto h3 = open_with(p);
  ASSERT_TRUE(h3);
  ASSERT_TRUE(upsert(**h3, {doc_n("b", 2)}));  // reopens the segment
  EXPECT_EQ(descriptors_under(dir), 2u);
  auto reloaded = open_with(p, false, true);
  ASSERT_TRUE(reloaded);
  EXPECT_EQ(count(**reloaded), 2u);
}

TEST(LifecycleTest, DestroyOfNothing) {
  TempDir tmp;
  std::ofstream(tmp.file("plain")) << "x";
  EXPECT_TRUE(destroy_collection(tmp.file("missing")));
  EXPECT_TRUE(destroy_collection(tmp.file("plain/below")));  // ENOTDIR
  // A path that cannot be looked at is no missing path.
  fs::create_symlink("loop", tmp.file("loop"));
  auto looped = destroy_collection(tmp.file("loop"));
  ASSERT_FALSE(looped);
  EXPECT_EQ(looped.error().message(),
            "failed to destroy collection: Too many levels of symbolic links");
  EXPECT_TRUE(fs::exists(fs::symlink_status(tmp.file("loop"))));
}

// A read-only open that reuses the collection of a live writable handle must
// not make the engine skip that handle's acknowledged writes.
TEST(LifecycleTest, ReadOnlyReuseBesideAWriterKeepsWritesApplied) {
  TempDir tmp;
  const std::string p = tmp.file("c");
  auto writer = create(p);
  auto reader = open_with(p, true);
  ASSERT_TRUE(reader) << reader.error().message();
  ASSERT_TRUE(upsert(*writer, {doc_n("a", 1)}));
  EXPECT_EQ(n_of(**reader, "a"), 1);
  auto refused = upsert(**reader, {doc_n("b", 1)});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "collection is read-only");
  auto flags = collection_flags(**reader);
  ASSERT_TRUE(flags);
  EXPECT_FALSE(flags->read_only);
  // Once the writer is gone a read-only reuse does mark it.
  writer.reset();
  reader->reset();
  auto later = open_with(p, true);
  ASSERT_TRUE(later);
  EXPECT_TRUE(collection_flags(**later)->read_only);
}

TEST(LifecycleTest, ReadOnlyOpenAndStatisticsWriteNoManifest) {
  TempDir tmp;
  const std::string p = tmp.file("c");
  {
    auto h = create(p, settings("manual"));
    ASSERT_TRUE(upsert(*h, {doc_n("a", 1)}));
    ASSERT_TRUE(flush(*h));
  }
  // A directory whose manifest is gone but has no log left to lose.
  for (const auto& entry : fs::directory_iterator(p)) {
    if (entry.path().extension() == ".jsonl") fs::remove(entry.path());
  }
  fs::remove(p + "/manifest.json");
  auto h = open_with(p, true, true);
  ASSERT_TRUE(h) << h.error().message();
  EXPECT_EQ(n_of(**h, "a"), 1);
  auto stats = collect_stats(**h);
  ASSERT_TRUE(stats);
  EXPECT_EQ(stats->wal_active_seq, 0u);
  EXPECT_FALSE(fs::exists(p + "/manifest.json"));
}

TEST(LifecycleTest, SegmentCountOfCreateAndOfLaterOpens) {
  TempDir tmp;
  const std::string p = tmp.file("c");
  {
    auto h = create(p, settings(), 4);
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(fs::exists(p + "/docs-" + std::to_string(i) + ".json"));
    EXPECT_FALSE(fs::exists(p + "/docs.json"));
  }
  auto h = open_with(p);
  ASSERT_TRUE(h);
  ASSERT_TRUE(flush(**h));
  EXPECT_TRUE(fs::exists(p + "/docs.json"));
  EXPECT_FALSE(fs::exists(p + "/docs-0.json"));
}

TEST(LifecycleTest, CreateOverAnExistingCollectionKeepsItsSchema) {
  TempDir tmp;
  const std::string p = tmp.file("c");
  { create(p); }
  model::CollectionSchema other{"other", {}, {}};
  auto h = create_and_open(p, other, CreateOptions{});
  ASSERT_TRUE(h);
  EXPECT_EQ(collection_schema(**h)->name, "small");
}

}  // namespace
}  // namespace tarn_core::service
