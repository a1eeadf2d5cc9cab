#include "service/process_lock.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include "testing/temp_dir.h"

namespace tarn_core::service {
namespace {

using tarn_core::testing::TempDir;

// flock locks belong to an open file, so two keys of one directory (two
// lock files opened) exclude each other as two processes would.
TEST(ProcessLockTest, OneKeySharesItsFileAndTwoKeysExcludeEachOther) {
  TempDir tmp;
  const std::string a = tmp.path() + "/c";
  const std::string b = tmp.path() + "/./c";  // the same directory, another key
  struct Step {
    const char* name;
    std::string key;
    bool exclusive;
    const char* error;  // nullptr: acquired
  };
  {
    auto first = acquire_process_lock(a, a, true);
    ASSERT_TRUE(first) << first.error().message();
    EXPECT_TRUE(first->taken_anew);
    EXPECT_TRUE(std::filesystem::exists(a + "/tarn.lock"));
    const std::string other_writer =
        "Collection at \"" + b +
        "\" is already open by another process (flock error: Resource temporarily unavailable "
        "(os error 11)). Close all other processes before reopening.";
    const std::string other_reader =
        "Collection at \"" + b +
        "\" is locked for writing by another process (flock error: lock acquisition failed "
        "because the operation would block). Wait for the writer to finish before reading.";
    const Step steps[] = {
        {"second writer, same key", a, true, nullptr},
        {"reader beside the writer, same key", a, false, nullptr},
        {"writer, other key", b, true, other_writer.c_str()},
        {"reader, other key", b, false, other_reader.c_str()},
    };
    for (const Step& s : steps) {
      auto got = acquire_process_lock(s.key, s.key, s.exclusive);
      if (s.error == nullptr) {
        ASSERT_TRUE(got) << s.name << ": " << got.error().message();
        EXPECT_FALSE(got->taken_anew) << s.name;
        EXPECT_EQ(got->file, first->file) << s.name;
      } else {
        ASSERT_FALSE(got) << s.name;
        EXPECT_EQ(got.error().kind(), ErrorKind::InvalidArgument) << s.name;
        EXPECT_EQ(got.error().message(), s.error) << s.name;
      }
    }
  }
  // The last reference went: the lock is released, so the other key gets it.
  auto again = acquire_process_lock(b, b, true);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_TRUE(again->taken_anew);
}

TEST(ProcessLockTest, ReadersShareAndAWriterWaitsForTheLastReaderOfItsKey) {
  TempDir tmp;
  const std::string a = tmp.path() + "/c";
  const std::string b = tmp.path() + "/c/";
  {
    auto r1 = acquire_process_lock(a, a, false);
    auto r2 = acquire_process_lock(b, b, false);  // another "process" reading too
    ASSERT_TRUE(r1 && r2);
    auto w = acquire_process_lock(a, a, true);
    ASSERT_FALSE(w);
    EXPECT_EQ(w.error().message(),
              "Collection at \"" + a +
                  "\" is already open as read-only in this process. Close all read-only handles "
                  "before opening for writing.");
  }
  auto w = acquire_process_lock(a, a, true);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_TRUE(w->taken_anew);
  EXPECT_TRUE(w->file->exclusive());
}

TEST(ProcessLockTest, DirectoryThatCannotBeMadeIsAnInternalError) {
  TempDir tmp;
  std::ofstream(tmp.file("plain")) << "x";
  const std::string path = tmp.file("plain") + "/c";
  auto got = acquire_process_lock(path, path, true);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), ErrorKind::Internal);
  EXPECT_EQ(got.error().message().rfind("create_dir_all failed: ", 0), 0u) << got.error().message();
}

TEST(ProcessLockTest, ForgottenEntryLetsTheNextOpenTakeANewLock) {
  TempDir tmp;
  const std::string a = tmp.path() + "/c";
  auto held = acquire_process_lock(a, a, false);
  ASSERT_TRUE(held);
  forget_process_lock(a);
  // No live entry: a writer opens the file again and meets the reader's lock.
  auto w = acquire_process_lock(a, a, true);
  ASSERT_FALSE(w);
  EXPECT_NE(w.error().message().find("already open by another process"), std::string::npos);
}

// Stands in for another process that, between this process's open of
// "tarn.lock" and its lock, replaces the file and locks the new one.
int other_fd = -1;
int opens = 0;
void replace_and_lock(const std::string& file) {
  if (opens++ > 0) return;
  std::filesystem::remove(file);
  other_fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0666);
  ::flock(other_fd, LOCK_EX);
}

// A lock taken on a file that is no longer at its path guards nothing: the
// other process holds the directory through the new file. Both an open and
// a destroy must lock the file that is there.
TEST(ProcessLockTest, ALockFileReplacedBeforeItIsLockedIsOpenedAgain) {
  TempDir tmp;
  const std::string dir = tmp.file("c");
  std::filesystem::create_directory(dir);
  struct Case {
    const char* name;
    std::function<std::string()> lock;  // the error, or "" when locked
  };
  const Case cases[] = {
      {"open",
       [&] {
         auto got = acquire_process_lock(dir, dir, true);
         return got ? std::string() : got.error().message();
       }},
      {"destroy",
       [&] {
         auto got = lock_for_destroy(dir, dir);
         return got ? std::string() : got.error().message();
       }},
  };
  const std::string refused[] = {
      "Collection at \"" + dir +
          "\" is already open by another process (flock error: "
          "Resource temporarily unavailable (os error 11)). Close all "
          "other processes before reopening.",
      "failed to destroy collection: " + dir + ": open in another process"};
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    opens = 0;
    testing::lock_file_opened_hook = replace_and_lock;
    const std::string error = cases[i].lock();
    testing::lock_file_opened_hook = nullptr;
    EXPECT_EQ(opens, 2);
    EXPECT_EQ(error, refused[i]);
    ::close(other_fd);
  }
}

}  // namespace
}  // namespace tarn_core::service
