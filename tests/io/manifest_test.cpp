// Manifests: the XXH64 checksum against published values and its streaming form against the
// one-shot form; a directory checked against its manifest, each kind of mismatch named; and
// the modes of derived files; where output paths really point.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tests/io/io_test_util.h"
#include "vorlen/common/errors.h"
#include "vorlen/io/manifest.h"
#include "vorlen/io/paths.h"
#include "vorlen/io/permissions.h"

namespace vorlen::io {
namespace {

// Checks checksums, manifest verification, derived modes and path resolution; the tests are
// independent and share only the write helper. The manifest test records two files with
// describe_file, sends the record through write_manifest and read_manifest, then damages the
// directory and expects verify_manifest to throw a FormatError whose text identifies the damage.
// The mode and path tests use real directories and symlinks, because their results depend on the
// file system and the process umask.
TEST(Xxh64, PublishedValuesAndPiecewiseUpdates) {
  EXPECT_EQ(xxh64("", 0), 0xEF46DB3751D8E999ull);
  EXPECT_EQ(xxh64("abc", 3), 0x44BC2CF5AD770999ull);
  EXPECT_EQ(hex64(xxh64("", 0)), "ef46db3751d8e999");
  // Every length around the stripe and tail boundaries, fed in uneven pieces.
  std::string data;
  // The factor 131 is odd, so the first 256 bytes are all different (7, 138, 13, ...) and a byte
  // hashed at the wrong place changes the digest.
  for (int i = 0; i < 300; ++i) data.push_back(static_cast<char>((i * 131 + 7) & 0xFF));
  for (size_t n : {0, 1, 3, 4, 7, 8, 31, 32, 33, 63, 64, 65, 100, 300}) {
    const uint64_t whole = xxh64(data.data(), n);
    // XXH64 works in 32-byte stripes: pieces of 32 land exactly on them, 1, 5 and 31 leave partly
    // filled stripes between updates, and 40 crosses a boundary. For length 0 the loop makes no
    // update, so the digest of a fresh state is tested too.
    for (size_t piece : {1, 5, 31, 32, 40}) {
      Xxh64 h;
      for (size_t at = 0; at < n; at += piece) h.update(data.data() + at, std::min(piece, n - at));
      EXPECT_EQ(h.digest(), whole) << "length " << n << ", pieces of " << piece;
    }
  }
  // The third argument is the seed. The calls above omit it and match the seed 0 values, so seed 1
  // must give another digest for the same bytes.
  EXPECT_NE(xxh64(data.data(), 100), xxh64(data.data(), 100, 1));
}

// The stream is a temporary, so the data is flushed and the file closed before the function
// returns. Opening truncates, which lets a shorter text fully replace a longer one.
void write(const std::string& path, const std::string& text) { std::ofstream(path, std::ios::binary) << text; }

TEST(Manifest, ADirectoryMatchesUntilAFileChanges) {
  test::TempDir dir;
  write(dir.file("a.bin"), std::string(1000, 'a'));
  write(dir.file("b.json"), "{}");
  Manifest m;
  m.meta = {{"step", 7}};
  m.files = {describe_file(dir.path(), "a.bin"), describe_file(dir.path(), "b.json")};
  EXPECT_EQ(m.files[0].size, 1000u);
  // Without a manifest file the result is an empty optional and not an exception, so this has to
  // run before write_manifest.
  EXPECT_FALSE(read_manifest(dir.path()).has_value());
  write_manifest(dir.path(), m);
  auto back = read_manifest(dir.path());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->meta["step"], 7);
  ASSERT_EQ(back->files.size(), 2u);
  EXPECT_EQ(back->files[1].xxh64, m.files[1].xxh64);
  EXPECT_NO_THROW(verify_manifest(dir.path(), *back));

  struct Case {
    const char* name;
    std::function<void()> damage;
    const char* expected;
  };
  // The second damage writes 999 + 1 = 1000 bytes, so the size still matches and only the checksum
  // can reveal it.
  const std::vector<Case> cases = {
      {"truncated", [&] { write(dir.file("a.bin"), std::string(999, 'a')); }, "a.bin has 999 bytes"},
      {"same size, other bytes", [&] { write(dir.file("a.bin"), std::string(999, 'a') + "b"); }, "a.bin has checksum"},
      {"missing", [&] { ::unlink(dir.file("b.json").c_str()); }, "b.json is listed in the manifest but missing"},
  };
  for (const auto& c : cases) {
    // Both files are restored first, otherwise the damage of an earlier case would still be there
    // and could trigger the wrong message.
    write(dir.file("a.bin"), std::string(1000, 'a'));
    write(dir.file("b.json"), "{}");
    c.damage();
    try {
      verify_manifest(dir.path(), *back);
      ADD_FAILURE() << c.name << ": accepted";
    } catch (const FormatError& e) {
      EXPECT_NE(std::string(e.what()).find(c.expected), std::string::npos) << c.name << ": " << e.what();
    }
  }
  // A malformed manifest is an error naming it, not "no manifest".
  write(dir.file("manifest.json"), "{\"format\": \"vorlen-manifest\", \"files\": [{\"name\": \"../x\"}]}");
  EXPECT_THROW(read_manifest(dir.path()), FormatError);
  // Cut-off JSON must surface as FormatError too, not as an exception type of the JSON library.
  write(dir.file("manifest.json"), "[1, 2");
  EXPECT_THROW(read_manifest(dir.path()), FormatError);
}

TEST(Permissions, DerivedModesAreNeverWiderThanTheSource) {
  test::TempDir dir;
  const std::string src = dir.file("model");
  make_dir_with_mode(src, 0700);
  struct stat st {};
  ASSERT_EQ(::stat(src.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  const DerivedModes priv = derived_modes(src);
  EXPECT_EQ(priv.dir, 0700u);
  EXPECT_EQ(priv.file, 0600u);
  set_mode(src, 0750);
  // The umask can only be read by setting it, so it is set to 0 and put back at once. It belongs
  // to the whole process, so no file should be created in between.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  EXPECT_EQ(derived_modes(src).dir, 0750u & ~mask);
  // Files get the directory's mode without the execute bits, 0750 giving 0640, and then lose what
  // the umask masks.
  EXPECT_EQ(derived_modes(src).file, 0640u & ~mask);
  // A source that does not exist falls back to the owner-only mode 0600.
  EXPECT_EQ(derived_modes(dir.file("absent")).file, 0600u);
}

// Where outputs really point: links followed, "." and ".." resolved, paths that do not
// exist yet placed under their existing parent's real path.
TEST(Paths, ResolveFollowsLinksAndWithinComparesWholeComponents) {
  test::TempDir dir;
  // The temporary directory may itself lie behind a symlink, so the expected paths are built on
  // its resolved form.
  const std::string root = resolve_path(dir.path());
  ASSERT_EQ(::mkdir(dir.file("m").c_str(), 0755), 0);
  write(dir.file("m/w.safetensors"), "x");
  ASSERT_EQ(::symlink(dir.file("m").c_str(), dir.file("link").c_str()), 0);
  ASSERT_EQ(::symlink(dir.file("m/w.safetensors").c_str(), dir.file("wlink").c_str()), 0);
  struct Case {
    std::string path;
    std::string resolved;  // below root
    bool within_m;
  };
  const std::vector<Case> cases = {
      {dir.file("m"), "/m", true},
      {dir.file("m/"), "/m", true},
      {dir.file("m/w.safetensors"), "/m/w.safetensors", true},
      {dir.file("link"), "/m", true},
      {dir.file("link/new/deeper.npy"), "/m/new/deeper.npy", true},
      {dir.file("wlink"), "/m/w.safetensors", true},
      {dir.file("m/../m/./x"), "/m/x", true},
      {dir.file("other/../m2"), "/m2", false},  // a sibling sharing the prefix is not inside
      {dir.file("m-parallel"), "/m-parallel", false},
      {dir.file("absent/a/../b"), "/absent/b", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(resolve_path(c.path), root + c.resolved) << c.path;
    EXPECT_EQ(path_within(c.path, dir.file("m")), c.within_m) << c.path;
    // The root is resolved as well as the path, so naming it through the link must give the same
    // answer.
    EXPECT_EQ(path_within(c.path, dir.file("link")), c.within_m) << c.path << " (root through a link)";
  }
  EXPECT_FALSE(path_within(dir.file("m"), dir.file("m/w.safetensors")));
}

}  // namespace
}  // namespace vorlen::io
