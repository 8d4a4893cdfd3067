// Atomic replacement and mkdir -p.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <stdexcept>
#include <system_error>
#include <thread>

#include "tests/io/io_test_util.h"
#include "vorlen/io/atomic_file.h"

namespace vorlen::io {
namespace {

using test::read_bytes;
using test::TempDir;
using test::write_bytes;

// Exercises atomic file replacement and recursive directory creation on real temporary
// directories. A write goes through a callback that fills a temporary beside the target; when the
// callback returns, the new content appears under the target's name, and when it throws or the
// object is dropped uncommitted, the temporary goes away. The tests therefore check both the
// file's bytes and the full directory listing, where a leftover temporary would show.
bool is_dir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

TEST(AtomicFile, CommitReplacesContentAndLeavesNoTemporary) {
  TempDir dir;
  const std::string path = dir.file("out.bin");
  write_bytes(path, "old content");
  write_file_atomic(path, [](AtomicFile& f) {
    f.write("new ", 4);
    f.write("bytes", 5);
    EXPECT_EQ(f.size(), 9u);
  });
  EXPECT_EQ(read_bytes(path), "new bytes");
  // The listing is compared whole, so a stray temporary under any name fails the test.
  EXPECT_EQ(dir.list(), std::vector<std::string>{"out.bin"});
}

// A header rewritten once the length of what follows is known; nothing past the end.
TEST(AtomicFile, WriteAtPatchesWhatWasWritten) {
  TempDir dir;
  const std::string path = dir.file("out.bin");
  write_file_atomic(path, [](AtomicFile& f) {
    f.write("len=?? data", 11);
    f.write_at("42", 2, 4);
    EXPECT_EQ(f.size(), 11u);
    f.write_at("!", 1, 10);  // the last byte
    // Offset 10 plus 2 bytes ends at 12, past the 11 written; a patch may not extend the file even
    // when it starts inside it.
    EXPECT_THROW(f.write_at("xy", 2, 10), std::logic_error);
    EXPECT_THROW(f.write_at("x", 1, 12), std::logic_error);
    // A plain write still appends at the end, wherever the last patch landed.
    f.write(" more", 5);
  });
  EXPECT_EQ(read_bytes(path), "len=42 dat! more");
}

TEST(AtomicFile, ReplacedFileKeepsItsPermissions) {
  TempDir dir;
  const std::string path = dir.file("secret.bin");
  write_bytes(path, "old");
  // Replacement puts a new file under the old name, so the mode has to be carried over or a
  // private file could become readable by others.
  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  write_file_atomic(path, std::string("new"));
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(read_bytes(path), "new");
}

TEST(AtomicFile, FailureMidwayLeavesOldFileAndNoTemporary) {
  TempDir dir;
  const std::string existing = dir.file("existing.bin");
  write_bytes(existing, "keep me");
  const std::string fresh = dir.file("fresh.bin");
  // Runs once over an existing target, which must keep its content, and once over an absent one,
  // which must not appear.
  for (const std::string& path : {existing, fresh}) {
    std::string temp;
    EXPECT_THROW(write_file_atomic(path,
                                   [&](AtomicFile& f) {
                                     // Saved outside the callback because the AtomicFile is gone
                                     // by the time the path is checked.
                                     temp = f.temp_path();
                                     f.write("partial", 7);
                                     // The temporary sits beside the target while writing.
                                     EXPECT_EQ(temp.rfind(path + ".tmp.", 0), 0u) << temp;
                                     throw std::runtime_error("writer failed");
                                   }),
                 std::runtime_error);
    EXPECT_NE(::access(temp.c_str(), F_OK), 0) << "temporary left behind: " << temp;
  }
  EXPECT_EQ(read_bytes(existing), "keep me");
  EXPECT_EQ(dir.list(), std::vector<std::string>{"existing.bin"});
}

TEST(AtomicFile, UncommittedObjectRemovesItsTemporary) {
  TempDir dir;
  {
    // Nothing commits this object, so its destructor has to clean up, and the target x must not
    // appear either.
    AtomicFile f(dir.file("x"));
    f.write("abc", 3);
  }
  EXPECT_TRUE(dir.list().empty());
}

TEST(AtomicFile, MissingDirectoryIsAnErrorNamingThePath) {
  TempDir dir;
  const std::string path = dir.file("no/such/dir/file.bin");
  try {
    write_file_atomic(path, std::string("x"));
    FAIL() << "expected an error";
  } catch (const std::system_error& e) {
    // The missing parents are not created; the error has to name the full target path.
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
  }
}

TEST(MakeDirs, CreatesParentsAndAcceptsExisting) {
  TempDir dir;
  // The doubled and trailing slashes must not count as empty path components.
  const std::string deep = dir.file("a/b//c/");
  make_dirs(deep);
  EXPECT_TRUE(is_dir(dir.file("a/b/c")));
  make_dirs(deep);  // existing: fine
  make_dirs(dir.path());
}

TEST(MakeDirs, ConcurrentCreatorsAllSucceed) {
  TempDir dir;
  const std::string deep = dir.file("p/q/r/s/t");
  std::vector<std::thread> threads;
  // Ints rather than bools, since vector<bool> packs its elements into shared words and the
  // threads' writes would race.
  std::vector<int> ok(8, 0);
  for (size_t i = 0; i < ok.size(); ++i) {
    threads.emplace_back([&, i] {
      // An exception leaving a thread function ends the process, so it is swallowed here and the
      // slot stays 0. Finding a directory that another thread has just made must count as success.
      try {
        make_dirs(deep);
        ok[i] = 1;
      } catch (...) {
      }
    });
  }
  // Joining first makes every thread's write to ok visible to the loop below.
  for (auto& t : threads) t.join();
  for (int v : ok) EXPECT_EQ(v, 1);
  EXPECT_TRUE(is_dir(deep));
}

TEST(MakeDirs, FileInTheWayIsAnError) {
  TempDir dir;
  write_bytes(dir.file("f"), "x");
  try {
    // The parent f is a regular file, which must be reported and not accepted as an existing path.
    make_dirs(dir.file("f/sub"));
    FAIL() << "expected an error";
  } catch (const std::system_error& e) {
    EXPECT_NE(std::string(e.what()).find("not a directory"), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace vorlen::io
