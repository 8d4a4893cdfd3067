// .npy files (checked against NumPy itself where available) and the progress bar.
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <sstream>

#include "tests/io/io_test_util.h"
#include "tests/support/multirank.h"
#include "vorlen/common/errors.h"
#include "vorlen/io/npy.h"
#include "vorlen/io/progress.h"

namespace vorlen::io {
namespace {

using test::read_bytes;
using test::TempDir;
using test::write_bytes;

// Saves tensors with save_npy, loads them with load_npy and compares values, types and raw header
// bytes, then exchanges files with a real NumPy process and feeds broken images to the loader. The
// samples made here serve the round trip, while npy_image forges files with a chosen header, data
// length and version. The Python script generates input files and also asserts on files saved by
// save_npy, so those must exist before it runs. The progress bar tests write into string streams
// and compare the text after the bar has been destroyed.
std::vector<std::pair<std::string, at::Tensor>> npy_samples() {
  return {
      {"f32", torch::arange(6, torch::kFloat32).reshape({2, 3}) / 3},
      {"f64_scalar", torch::tensor(2.75, torch::kFloat64)},
      {"f16", torch::tensor({0.5f, -1.25f}).to(torch::kFloat16)},
      {"i64_tokens", torch::tensor({int64_t(1) << 40, int64_t(-3), int64_t(7)})},
      {"i32", torch::tensor({-70000, 70000}, torch::kInt32)},
      {"i16", torch::tensor({-300, 300}, torch::kInt16)},
      {"i8", torch::tensor({-128, 127}, torch::kInt8)},
      {"u8", torch::tensor({0, 255}, torch::kUInt8)},
      {"bool", torch::tensor({true, false})},
      {"empty", torch::zeros({0, 3})},
      {"transposed", torch::arange(6, torch::kInt64).reshape({2, 3}).t()},
  };
}

TEST(Npy, RoundTripAndStandardHeader) {
  TempDir dir;
  for (const auto& [name, t] : npy_samples()) {
    const std::string path = dir.file(name + ".npy");
    save_npy(path, t);
    const at::Tensor back = load_npy(path);
    EXPECT_EQ(back.scalar_type(), t.scalar_type()) << name;
    EXPECT_EQ(back.sizes(), t.sizes()) << name;
    // The transposed sample is a non-contiguous view, so this also shows that elements are written
    // in logical order and not in storage order: the rows must come back as 0 3, 1 4, 2 5.
    EXPECT_TRUE(torch::equal(back, t)) << name;
    const std::string bytes = read_bytes(path);
    // The header length is a little-endian 16-bit number at offset 8. The casts to uint8_t matter
    // because plain char may be signed, and a byte above 0x7F would otherwise be sign-extended.
    const size_t header_len = uint8_t(bytes[8]) | (size_t(uint8_t(bytes[9])) << 8);
    // The length 8 is passed explicitly because the version bytes end in a NUL, which would end
    // the literal early.
    EXPECT_EQ(bytes.substr(0, 8), std::string("\x93NUMPY\x01\x00", 8)) << name;
    // Ten bytes precede the header: six of magic, two of version, two of length. The f32 dict has
    // 59 characters, so with its newline it ends at byte 70 and is padded to 128, where the data
    // starts.
    EXPECT_EQ((10 + header_len) % 64, 0u) << name;
    EXPECT_EQ(bytes[10 + header_len - 1], '\n') << name;
  }
  const std::string f32 = read_bytes(dir.file("f32.npy"));
  EXPECT_EQ(f32.substr(10, 59), "{'descr': '<f4', 'fortran_order': False, 'shape': (2, 3), }");
  EXPECT_NE(read_bytes(dir.file("f64_scalar.npy")).find("'shape': (), }"), std::string::npos);
  EXPECT_NE(read_bytes(dir.file("i64_tokens.npy")).find("'descr': '<i8'"), std::string::npos);
  // A one-element Python tuple needs its trailing comma; "(3)" would be a plain integer.
  EXPECT_NE(read_bytes(dir.file("i64_tokens.npy")).find("'shape': (3,), }"), std::string::npos);
}

TEST(Npy, UnsupportedDtypeIsAValueError) {
  TempDir dir;
  EXPECT_THROW(save_npy(dir.file("x.npy"), torch::zeros({2}, torch::kBFloat16)), ValueError);
  // The refusal must come before anything is created, so neither a partial nor a temporary file is
  // left behind.
  EXPECT_TRUE(dir.list().empty());
}

// Python writes arrays with NumPy (incl. the forms we widen or reject) and checks ours.
constexpr const char* kNumpyScript = R"PY(
import sys, os
import numpy as np
d = sys.argv[1]
np.save(os.path.join(d, "u2.npy"), np.array([0, 1, 65535], dtype="<u2"))
np.save(os.path.join(d, "u4.npy"), np.array([[4294967295], [5]], dtype="<u4"))
np.save(os.path.join(d, "u8.npy"), np.array([2**62], dtype="<u8"))
np.save(os.path.join(d, "u8_big.npy"), np.array([2**63], dtype="<u8"))
np.save(os.path.join(d, "f4.npy"), np.arange(12, dtype="<f4").reshape(3, 4) / 7)
np.save(os.path.join(d, "fortran.npy"), np.asfortranarray(np.arange(6, dtype="<f4").reshape(2, 3)))
np.save(os.path.join(d, "bigendian.npy"), np.arange(3, dtype=">f4"))
np.save(os.path.join(d, "object.npy"), np.array([1, "a"], dtype=object), allow_pickle=True)
with open(os.path.join(d, "v2.npy"), "wb") as f:
    np.lib.format.write_array(f, np.arange(5, dtype="<i8"), version=(2, 0))
if len(sys.argv) > 2:  # files written by save_npy: compare with what NumPy reads
    a = np.load(os.path.join(d, "ours_f32.npy"))
    assert a.dtype == np.float32 and a.shape == (2, 3), (a.dtype, a.shape)
    assert (a == np.arange(6, dtype=np.float32).reshape(2, 3) / 3).all(), a
    b = np.load(os.path.join(d, "ours_i64.npy"))
    assert b.dtype == np.int64 and b.shape == (3,) and list(b) == [2**40, -3, 7], b
    c = np.load(os.path.join(d, "ours_scalar.npy"))
    assert c.shape == () and c == 2.75, c
print("ok")
)PY";

TEST(Npy, InteroperatesWithNumpy) {
  TempDir dir;
  std::string out;
  // A trial import decides whether the test can run at all, so a machine without NumPy skips it
  // instead of failing.
  if (vorlen::testing::run_command({"/usr/bin/python3", "-c", "import numpy"}, &out, 120) != 0) {
    GTEST_SKIP() << "/usr/bin/python3 has no numpy: " << out;
  }
  // These three files are saved before the script starts, because the extra "check" argument makes
  // the script load and compare them.
  save_npy(dir.file("ours_f32.npy"), torch::arange(6, torch::kFloat32).reshape({2, 3}) / 3);
  save_npy(dir.file("ours_i64.npy"), torch::tensor({int64_t(1) << 40, int64_t(-3), int64_t(7)}));
  save_npy(dir.file("ours_scalar.npy"), torch::tensor(2.75, torch::kFloat64));
  write_bytes(dir.file("gen.py"), kNumpyScript);
  // A failed assert in the script gives a non-zero exit status, and its captured output is printed
  // with the failure.
  ASSERT_EQ(vorlen::testing::run_command({"/usr/bin/python3", dir.file("gen.py"), dir.path(), "check"}, &out, 120), 0)
      << out;

  // Unsigned types are widened to a signed type that holds their full range: 65535 does not fit
  // int16, so u2 becomes int32, and 4294967295 does not fit int32, so u4 becomes int64.
  EXPECT_TRUE(torch::equal(load_npy(dir.file("u2.npy")), torch::tensor({0, 1, 65535}, torch::kInt32)));
  EXPECT_TRUE(torch::equal(load_npy(dir.file("u4.npy")), torch::tensor({{int64_t(4294967295)}, {int64_t(5)}})));
  // For u8 there is no wider type, so the values decide: 2^62 fits int64 and loads, while 2^63 in
  // u8_big.npy is one too many and is rejected below.
  EXPECT_TRUE(torch::equal(load_npy(dir.file("u8.npy")), torch::tensor({int64_t(1) << 62})));
  EXPECT_TRUE(torch::equal(load_npy(dir.file("f4.npy")), torch::arange(12, torch::kFloat32).reshape({3, 4}) / 7));
  // Format version 2.0 stores the header length in four bytes instead of two, so the loader has to
  // pick the field size by version.
  EXPECT_TRUE(torch::equal(load_npy(dir.file("v2.npy")), torch::arange(5, torch::kInt64)));
  const std::vector<std::pair<std::string, std::string>> rejected = {
      {"fortran.npy", "Fortran-order"},
      {"bigendian.npy", "big-endian"},
      {"object.npy", "unsupported dtype '|O'"},
      {"u8_big.npy", "above the int64 range"},
  };
  for (const auto& [name, piece] : rejected) {
    try {
      load_npy(dir.file(name));
      ADD_FAILURE() << name << ": loaded";
    } catch (const FormatError& e) {
      EXPECT_NE(std::string(e.what()).find(dir.file(name)), std::string::npos) << e.what();
      EXPECT_NE(std::string(e.what()).find(piece), std::string::npos) << e.what();
    }
  }
}

// Builds a file image with a two-byte little-endian header length, whatever the major version, and
// zero bytes as data. The header is not padded to 64 bytes, so the cases about data size also need
// the loader to accept unaligned headers.
std::string npy_image(const std::string& header, size_t data_bytes, char major = 1) {
  std::string s = std::string("\x93NUMPY", 6) + major + '\0';
  s += char(header.size() & 0xFF);
  s += char(header.size() >> 8);
  return s + header + std::string(data_bytes, '\0');
}

TEST(Npy, BrokenFilesGiveFormatErrorsNamingTheFile) {
  // Two float32 values need 8 bytes, so the images with 7 and 9 data bytes miss the right size by
  // one on either side.
  const std::string f4x2 = "{'descr': '<f4', 'fortran_order': False, 'shape': (2,), }\n";
  // In "huge shape" the element count 2^32 * 2^32 is 2^64, which wraps to 0 in 64 bits and would
  // then agree with the empty data area. The overflow has to be detected during the
  // multiplication, before sizes are compared. "header beyond file" announces 255 header bytes but
  // holds one.
  const std::vector<std::tuple<const char*, std::string, const char*>> cases = {
      {"empty", "", "too small"},
      {"bad magic", std::string("\x93NUMPZ\x01\x00\x00\x00", 10), "magic"},
      {"version 4", npy_image(f4x2, 8, 4), "version 4"},
      {"header beyond file", std::string("\x93NUMPY\x01\x00\xff\x00{", 11), "beyond the end"},
      {"data too short", npy_image(f4x2, 7), "need 8"},
      {"data too long", npy_image(f4x2, 9), "need 8"},
      {"missing key", npy_image("{'descr': '<f4', 'shape': (2,), }", 8), "lacks one of"},
      {"extra key", npy_image("{'descr': '<f4', 'fortran_order': False, 'shape': (2,), 'x': 1}", 8),
       "unexpected or repeated key 'x'"},
      {"negative shape", npy_image("{'descr': '<f4', 'fortran_order': False, 'shape': (-2,), }", 8), "non-negative"},
      {"malformed", npy_image("{'descr': '<f4' 'fortran_order': False}", 8), "malformed"},
      {"trailing text", npy_image(f4x2 + "x", 8), "after its dict"},
      {"unknown dtype", npy_image("{'descr': '<c8', 'fortran_order': False, 'shape': (1,), }", 8), "unsupported dtype"},
      {"huge shape", npy_image("{'descr': '<f8', 'fortran_order': False, 'shape': (4294967296, 4294967296), }", 0),
       "overflows"},
  };
  TempDir dir;
  for (const auto& [what, bytes, piece] : cases) {
    const std::string path = dir.file("bad.npy");
    write_bytes(path, bytes);
    try {
      load_npy(path);
      ADD_FAILURE() << what << ": loaded";
    } catch (const FormatError& e) {
      EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << what << ": " << e.what();
      // The message piece shows that the intended check fired and not some other one that also
      // rejects the file.
      EXPECT_NE(std::string(e.what()).find(piece), std::string::npos) << what << ": " << e.what();
    }
  }
}

TEST(ProgressBar, PlainOutputPrintsOneLinePerStep) {
  std::ostringstream out;
  {
    ProgressBar bar("shards", 3, out, /*terminal=*/false);
    bar.step();
    bar.step();
    bar.step();
    bar.finish();
    // A second finish, and the destructor after it, must add no output.
    bar.finish();
  }
  EXPECT_EQ(out.str(), "shards: 1/3\nshards: 2/3\nshards: 3/3\n");
}

TEST(ProgressBar, PlainOutputOfManyStepsIsThrottledAndEndsComplete) {
  std::ostringstream out;
  {
    ProgressBar bar("tokens", 1000, out, /*terminal=*/false);
    // No explicit finish here: the bar goes out of scope before the text is read, so anything the
    // destructor prints is included.
    for (int i = 0; i < 1000; ++i) bar.step();
  }
  const std::string s = out.str();
  const auto lines = std::count(s.begin(), s.end(), '\n');
  // The bounds allow roughly one line per percent plus a last one, without fixing the exact
  // throttling rule.
  EXPECT_LE(lines, 101);
  EXPECT_GE(lines, 50);
  // The last line has 18 characters with its newline. It must appear even if throttling would have
  // dropped the final step.
  EXPECT_EQ(s.substr(s.size() - 18), "tokens: 1000/1000\n");
}

TEST(ProgressBar, TerminalRedrawsOneLine) {
  std::ostringstream out;
  {
    ProgressBar bar("load", 4, out, /*terminal=*/true);
    bar.step(2);
    // Destruction finishes the line.
  }
  const std::string s = out.str();
  EXPECT_EQ(std::count(s.begin(), s.end(), '\n'), 1);
  EXPECT_EQ(s.back(), '\n');
  // Redraws start with a carriage return, so the text after the last one is what stays visible.
  // Two of four steps fill 15 of the 30 cells.
  const std::string last = s.substr(s.rfind('\r'));
  EXPECT_EQ(last, "\rload [###############---------------] 2/4\n");
}

}  // namespace
}  // namespace vorlen::io
