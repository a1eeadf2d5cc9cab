#include "service/lifecycle.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "service/service_fixture.h"

namespace tarn_core::service {
namespace {

using namespace testing;
namespace fs = std::filesystem;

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

// Another writer of the directory (here a second path string, which the
// registry keeps apart as it would another process) changes the log while
// this process holds no lock: the next open must not reuse what it had.
TEST(LifecycleTest, OpenAfterAnotherWriterReloads) {
  TempDir tmp;
  const std::string p = tmp.file("c");
  const std::string alias = tmp.file("./c");
  {
    auto h = create(p);
    ASSERT_TRUE(upsert(*h, {doc_n("a", 1)}));
  }
  for (const bool checkpoint : {false, true}) {
    SCOPED_TRACE(checkpoint ? "other writer checkpointed" : "other writer only logged");
    {
      auto other = open_with(alias, false, true);
      ASSERT_TRUE(other) << other.error().message();
      ASSERT_TRUE(upsert(**other, {doc_n("a", checkpoint ? 3 : 2)}));
      if (checkpoint) {
        ASSERT_TRUE(flush(**other));
      }
    }
    auto h = open_with(p);
    ASSERT_TRUE(h) << h.error().message();
    EXPECT_EQ(n_of(**h, "a"), checkpoint ? 3 : 2);
  }
}

// Another opener destroys the directory and makes it again with numbers and
// a log that look as this process left them (one checkpoint, then one write
// of the same size): the next open must read the new directory, not reuse
// the old documents, which its next checkpoint would write over the new ones.
TEST(LifecycleTest, OpenAfterAnotherOpenerMadeTheDirectoryAgainReloads) {
  TempDir tmp;
  const std::string p = tmp.file("c");
  const std::string alias = tmp.file("./c");
  {
    auto h = create(p);
    ASSERT_TRUE(upsert(*h, {doc_n("a", 1)}));
  }
  const auto before = read_disk_mark(p);
  ASSERT_TRUE(before);
  ASSERT_TRUE(destroy_collection(alias));
  {
    auto other = create(alias);
    ASSERT_TRUE(upsert(*other, {doc_n("b", 2)}));
  }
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

TEST(LifecycleTest, DestroyOfNothing) {
  TempDir tmp;
  std::ofstream(tmp.file("plain")) << "x";
  EXPECT_TRUE(destroy_collection(tmp.file("missing")));
  EXPECT_TRUE(destroy_collection(tmp.file("plain/below")));  // ENOTDIR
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
