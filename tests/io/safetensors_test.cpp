// safetensors reader/writer: round trips, the exact byte layout, and a table of broken files.
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <nlohmann/json.hpp>

#include "tests/io/io_test_util.h"
#include "vorlen/common/errors.h"
#include "vorlen/io/safetensors.h"

namespace vorlen::io {
namespace {

using test::le64;
using test::read_bytes;
using test::TempDir;
using test::write_bytes;

// A file image from a header text and a data area.
std::string image(const std::string& header, const std::string& data) { return le64(header.size()) + header + data; }

// Mixes dtypes with shapes that are easy to get wrong: a transposed view, a scalar, a tensor with
// no elements and a 3x1 column. The names are deliberately useful for order checks too, since they
// are not inserted alphabetically. The int64 value -(2^40) does not fit 32 bits, so a narrowing on
// the way would show.
TensorDict mixed_tensors() {
  TensorDict d;
  d.insert("f32.matrix", torch::arange(6, torch::kFloat32).reshape({2, 3}) / 7);
  d.insert("f32.transposed", torch::arange(12, torch::kFloat32).reshape({3, 4}).t());
  d.insert("f16", torch::linspace(-2, 2, 5, torch::kFloat16));
  d.insert("bf16", torch::tensor({1.5f, -3.25f, 1e-3f}).to(torch::kBFloat16).reshape({3, 1}));
  d.insert("f64", torch::tensor({3.141592653589793, -1e300}, torch::kFloat64));
  d.insert("i64.scalar", torch::tensor(-(int64_t(1) << 40)));
  d.insert("i32", torch::tensor({-7, 8, 9}, torch::kInt32));
  d.insert("i16", torch::tensor({-300, 300}, torch::kInt16));
  d.insert("i8", torch::tensor({-128, 127}, torch::kInt8));
  d.insert("u8.empty", torch::empty({0, 5}, torch::kUInt8));
  d.insert("bool", torch::tensor({true, false, true}));
  return d;
}

TEST(Safetensors, RoundTripKeepsDtypesShapesValuesAndOrder) {
  TempDir dir;
  const std::string path = dir.file("m.safetensors");
  const TensorDict in = mixed_tensors();
  save_file(in, path);
  const TensorDict out = load_file(path);
  // Keys are compared as sequences, so insertion order has to survive the file. This is an ASSERT
  // because the loop below looks up these names in the loaded dict.
  ASSERT_EQ(out.keys(), in.keys());
  for (const auto& item : in) {
    const at::Tensor& got = out[item.key()];
    EXPECT_EQ(got.scalar_type(), item.value().scalar_type()) << item.key();
    EXPECT_EQ(got.sizes(), item.value().sizes()) << item.key();
    // Loaded tensors are contiguous even where the saved one was a transposed view; the layout in
    // memory is not preserved, only shape and values.
    EXPECT_TRUE(got.is_contiguous()) << item.key();
    EXPECT_TRUE(torch::equal(got, item.value())) << item.key();
  }
  SafetensorsFile f(path);
  // Without a metadata argument save_file writes the pair format: pt.
  EXPECT_EQ(f.metadata(), (SafetensorsMetadata{{"format", "pt"}}));
  EXPECT_TRUE(f.contains("bf16"));
  EXPECT_FALSE(f.contains("nope"));
  EXPECT_EQ(f.info("bf16").dtype, "BF16");
  EXPECT_EQ(f.info("bf16").shape, (std::vector<int64_t>{3, 1}));
  // The end offset is exclusive: three BF16 elements of two bytes give a span of 6.
  EXPECT_EQ(f.info("bf16").end - f.info("bf16").begin, 6u);
  EXPECT_THROW(f.info("nope"), KeyError);
}

TEST(Safetensors, ByteLayoutIsTheStandardOne) {
  TempDir dir;
  const std::string path = dir.file("m.safetensors");
  TensorDict in;
  // "b" goes in before "a" so that the offsets below reveal the order of the data: insertion order
  // puts b at 0 to 8 and a at 8 to 16, sorting would swap them.
  in.insert("b", torch::tensor({1.0f, 2.0f}));
  in.insert("a", torch::tensor({int64_t(3)}));
  save_file(in, path);
  const std::string bytes = read_bytes(path);
  ASSERT_GE(bytes.size(), 8u);
  uint64_t n = 0;
  // The first eight bytes are the header length in little-endian order, so the loop starts at the
  // most significant byte, index 7, and shifts down to index 0.
  for (int i = 7; i >= 0; --i) n = (n << 8) | uint8_t(bytes[size_t(i)]);
  // The header is padded to a multiple of 8, and with the 8-byte length before it the data area
  // starts at a multiple of 8 as well.
  EXPECT_EQ(n % 8, 0u);
  // The file is exactly the length field, the header, two float32 values and one int64, with
  // nothing after them.
  ASSERT_EQ(bytes.size(), 8 + n + 8 + 8);
  const std::string header = bytes.substr(8, n);
  // Only spaces may follow the closing brace. The search also gives npos when the brace is the
  // last character, so a header without padding passes.
  EXPECT_EQ(header.find_first_not_of(' ', header.rfind('}') + 1), std::string::npos);
  const auto j = nlohmann::json::parse(header);
  EXPECT_EQ(j.at("__metadata__"), (nlohmann::json{{"format", "pt"}}));
  EXPECT_EQ(j.at("b"), (nlohmann::json{{"dtype", "F32"}, {"shape", {2}}, {"data_offsets", {0, 8}}}));
  EXPECT_EQ(j.at("a"), (nlohmann::json{{"dtype", "I64"}, {"shape", {1}}, {"data_offsets", {8, 16}}}));
  float b[2];
  // The values are copied out because a char buffer gives no promise of float alignment at this
  // position.
  std::memcpy(b, bytes.data() + 8 + n, 8);
  EXPECT_EQ(b[0], 1.0f);
  EXPECT_EQ(b[1], 2.0f);
}

TEST(Safetensors, EmptyMappingAndCustomMetadata) {
  TempDir dir;
  save_file(TensorDict(), dir.file("empty.safetensors"));
  EXPECT_TRUE(load_file(dir.file("empty.safetensors")).is_empty());
  save_file(TensorDict(), dir.file("md.safetensors"), {{"format", "pt"}, {"note", "x"}});
  EXPECT_EQ(SafetensorsFile(dir.file("md.safetensors")).metadata().at("note"), "x");
  // An explicit empty map is different from leaving the argument out: it writes no metadata
  // instead of the default pair.
  save_file(TensorDict(), dir.file("nomd.safetensors"), {});
  EXPECT_TRUE(SafetensorsFile(dir.file("nomd.safetensors")).metadata().empty());
}

TEST(Safetensors, WriterRejectsBadInputBeforeTouchingTheFile) {
  TempDir dir;
  const std::string path = dir.file("m.safetensors");
  // The old content serves as a marker: a writer that truncates or replaces the file before
  // checking its input would destroy it.
  write_bytes(path, "previous");
  struct Case {
    const char* name;
    at::Tensor tensor;
    std::string key;
  };
  const std::vector<Case> cases = {
      {"undefined", at::Tensor(), "w"},
      {"complex dtype", torch::zeros({2}, torch::kComplexFloat), "w"},
      {"reserved name", torch::zeros({2}), "__metadata__"},
      {"name not UTF-8", torch::zeros({2}), "bad\xff"},
  };
  for (const auto& c : cases) {
    TensorDict d;
    // A valid tensor comes first, so a writer that checks while writing would already have
    // produced output when it meets the bad one.
    d.insert("fine", torch::ones({2}));
    d.insert(c.key, c.tensor);
    try {
      save_file(d, path);
      ADD_FAILURE() << c.name << ": expected ValueError";
    } catch (const ValueError& e) {
      // The name must appear in quotes as it was given; for the name that is not UTF-8 this means
      // the raw byte 0xFF.
      EXPECT_NE(std::string(e.what()).find("'" + c.key + "'"), std::string::npos) << e.what();
    }
    EXPECT_EQ(read_bytes(path), "previous") << c.name;
  }
  // Only the original file may remain, so failed saves leave no temporary files either.
  EXPECT_EQ(dir.list().size(), 1u);
}

TEST(Safetensors, WriterAcceptsSparseAndViews) {
  TempDir dir;
  const at::Tensor dense = torch::tensor({{0.f, 2.f}, {3.f, 0.f}});
  TensorDict d;
  // A sparse tensor is stored as its dense equivalent, so the loaded one is compared with the
  // dense source.
  d.insert("sparse", dense.to_sparse());
  // The slice takes indices 2, 5 and 8 of ten. The writer has to gather these three and not copy
  // the storage behind the view.
  d.insert("slice", torch::arange(10, torch::kFloat32).slice(0, 2, 10, 3));
  save_file(d, dir.file("s.safetensors"));
  const TensorDict out = load_file(dir.file("s.safetensors"));
  EXPECT_TRUE(torch::equal(out["sparse"], dense));
  EXPECT_TRUE(torch::equal(out["slice"], torch::tensor({2.f, 5.f, 8.f})));
}

TEST(Safetensors, GetReadsOnlyTheNamedTensor) {
  TempDir dir;
  const std::string path = dir.file("m.safetensors");
  TensorDict d;
  d.insert("a", torch::tensor({1.f, 2.f}));
  d.insert("b", torch::tensor({3.f, 4.f}));
  save_file(d, path);
  // Scribble over b's bytes: the header stays valid, a is unaffected.
  std::string bytes = read_bytes(path);
  SafetensorsFile probe(path);
  const auto& b = probe.info("b");
  // Tensor offsets count from the start of the data area, so data_start is added to get file
  // positions. Here b covers offsets 8 to 16, and a, at 0 to 8, is left alone.
  for (uint64_t i = b.begin; i < b.end; ++i) bytes[probe.header().data_start + i] = char(0xFF);
  write_bytes(dir.file("scribbled.safetensors"), bytes);
  SafetensorsFile f(dir.file("scribbled.safetensors"));
  EXPECT_TRUE(torch::equal(f.get("a"), torch::tensor({1.f, 2.f})));
  // Four 0xFF bytes form a float32 NaN, so this proves that the overwritten bytes are the ones
  // read for b.
  EXPECT_TRUE(torch::isnan(f.get("b")).all().item<bool>());
}

TEST(Safetensors, ValidSpecialFilesAreAccepted) {
  TempDir dir;
  // Covers forms that a strict reader might refuse: no tensors, a header padded with spaces, and a
  // zero-element tensor sharing offset 0 with the next one. An empty shape list means a scalar,
  // which has one element and so one U8 byte.
  const std::vector<std::pair<std::string, std::string>> files = {
      {"{}", ""},
      {"{}      ", ""},
      {R"({"z":{"dtype":"F32","shape":[0],"data_offsets":[0,0]},)"
       R"("x":{"dtype":"U8","shape":[],"data_offsets":[0,1]}})",
       "\x07"},
      {R"({"__metadata__":{},"x":{"dtype":"BOOL","shape":[2],"data_offsets":[0,2]}})", std::string("\x00\x05", 2)},
  };
  for (const auto& [header, data] : files) {
    // The same file is overwritten for every entry, so after the loop it holds the last one. The
    // check below relies on that being the BOOL image; new entries belong before it.
    const std::string path = dir.file("ok.safetensors");
    write_bytes(path, image(header, data));
    EXPECT_NO_THROW(load_file(path)) << header;
  }
  // BOOL bytes other than 0/1 read as true.
  EXPECT_TRUE(torch::equal(load_file(dir.file("ok.safetensors"))["x"], torch::tensor({false, true})));
}

TEST(Safetensors, DtypesLibTorchLacksGiveAnErrorNamingTheTensor) {
  TempDir dir;
  const std::string path = dir.file("u16.safetensors");
  write_bytes(path, image(R"({"ids":{"dtype":"U16","shape":[2],"data_offsets":[0,4]}})", "abcd"));
  SafetensorsFile f(path);
  // Opening the file and reading its header work for a dtype that torch cannot represent; only get
  // has to produce a tensor.
  EXPECT_EQ(f.info("ids").dtype, "U16");
#if TORCH_VERSION_MAJOR < 2
  // Compiled only for major versions below 2. There get must fail, and the message has to name
  // both the tensor and the dtype.
  try {
    f.get("ids");
    FAIL() << "expected FormatError";
  } catch (const FormatError& e) {
    EXPECT_NE(std::string(e.what()).find("'ids'"), std::string::npos) << e.what();
    EXPECT_NE(std::string(e.what()).find("U16"), std::string::npos) << e.what();
  }
#endif
}

// Formats the JSON object of one tensor without checking anything. The shape is pasted in as raw
// text, so callers can pass "[-1]", "[1.0]" or even "4" to produce a broken field.
std::string entry(const std::string& dtype, const std::string& shape, uint64_t b, uint64_t e) {
  return "{\"dtype\":\"" + dtype + "\",\"shape\":" + shape + ",\"data_offsets\":[" + std::to_string(b) + "," +
         std::to_string(e) + "]}";
}

TEST(Safetensors, BrokenFilesGiveFormatErrorsNamingTheFile) {
  struct Case {
    const char* what;
    std::string bytes;
    const char* expect;  // a piece of the message identifying the check that fired
  };
  // A valid entry for one float32 at offsets 0 to 4, used where the fault lies elsewhere: a gap
  // after it, bytes left over, or the same name twice.
  const std::string f4 = entry("F32", "[1]", 0, 4);
  // The overflow cases are chosen so that wrapped arithmetic would look right. 2^61 elements of
  // F64 need 2^64 bytes, which wraps to 0 and matches the empty span; 2^32 * 2^32 * 0 is truly 0
  // but overflows on the way. The dimension 2^63 is one above the int64 maximum. The lengths show
  // the order of checks: 1000 is reported as beyond the end, while 100000001, also longer than the
  // file, is reported against the limit first.
  const std::vector<Case> cases = {
      {"empty file", "", "too small"},
      {"short length", "abc", "too small"},
      {"length beyond file", le64(1000) + "{}", "beyond the end"},
      {"length over limit", le64(100000001) + "{}", "exceeds the limit"},
      {"huge length", le64(~0ull) + "{}", "exceeds the limit"},
      {"zero length", le64(0), "start with '{'"},
      {"not starting with brace", image(" {}", ""), "start with '{'"},
      {"array header", image("[]", ""), "start with '{'"},
      {"malformed JSON", image("{\"a\": ", ""), "not valid JSON"},
      {"garbage after JSON", image("{} x", ""), "not valid JSON"},
      {"NUL padding", image(std::string("{}\0\0", 4), ""), "not valid JSON"},
      {"invalid UTF-8", image("{\"\xff\":1}", ""), "not valid JSON"},
      {"entry not object", image("{\"a\":[1]}", ""), "not an object"},
      {"unknown dtype", image("{\"a\":" + entry("F17", "[1]", 0, 4) + "}", "abcd"), "unknown dtype"},
      {"lowercase dtype", image("{\"a\":" + entry("f32", "[1]", 0, 4) + "}", "abcd"), "unknown dtype"},
      {"dtype not string", image(R"({"a":{"dtype":1,"shape":[1],"data_offsets":[0,4]}})", "abcd"),
       "dtype is not a string"},
      {"missing field", image(R"({"a":{"dtype":"F32","shape":[1]}})", "abcd"), "exactly the fields"},
      {"extra field", image(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4],"x":0}})", "abcd"),
       "exactly the fields"},
      {"wrong byte span", image("{\"a\":" + entry("F32", "[2]", 0, 4) + "}", "abcd"), "span 4 bytes"},
      {"end before begin", image("{\"a\":" + entry("U8", "[0]", 4, 0) + "}", "abcd"), "end before"},
      {"overlapping offsets",
       image("{\"a\":" + entry("F32", "[2]", 0, 8) + ",\"b\":" + entry("F32", "[2]", 4, 12) + "}",
             std::string(12, 'x')),
       "tile"},
      {"gap between tensors",
       image("{\"a\":" + f4 + ",\"b\":" + entry("F32", "[1]", 8, 12) + "}", std::string(12, 'x')), "tile"},
      {"first not at zero", image("{\"a\":" + entry("F32", "[1]", 4, 8) + "}", std::string(8, 'x')), "tile"},
      {"offsets out of range", image("{\"a\":" + entry("F32", "[2]", 0, 8) + "}", "abcd"), "outside the data area"},
      {"offsets beyond u64",
       image(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,18446744073709551616]}})", "abcd"),
       "pair of non-negative"},
      {"three offsets", image(R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4,4]}})", "abcd"),
       "pair of non-negative"},
      {"trailing bytes", image("{\"a\":" + f4 + "}", "abcdefgh"), "data area holds 8"},
      {"data without tensors", image("{}", "x"), "data area holds 1"},
      {"duplicate names", image("{\"a\":" + f4 + ",\"a\":" + f4 + "}", "abcd"), "duplicate key 'a'"},
      {"duplicate field", image(R"({"a":{"dtype":"F32","dtype":"F32","shape":[1],"data_offsets":[0,4]}})", "abcd"),
       "duplicate key"},
      {"non-string metadata", image(R"({"__metadata__":{"k":1}})", ""), "not a string"},
      {"metadata not object", image(R"({"__metadata__":"pt"})", ""), "__metadata__ is not an object"},
      {"negative shape", image("{\"a\":" + entry("F32", "[-1]", 0, 4) + "}", "abcd"), "non-negative integer"},
      {"fractional shape", image("{\"a\":" + entry("F32", "[1.0]", 0, 4) + "}", "abcd"), "non-negative integer"},
      {"shape not array", image("{\"a\":" + entry("F32", "4", 0, 4) + "}", "abcd"), "not an array"},
      {"overflowing shape product", image("{\"a\":" + entry("F32", "[4294967296,4294967296,0]", 0, 0) + "}", ""),
       "overflows"},
      {"overflowing byte count", image("{\"a\":" + entry("F64", "[2305843009213693952]", 0, 0) + "}", ""), "overflows"},
      {"dimension over int64", image("{\"a\":" + entry("U8", "[9223372036854775808,0]", 0, 0) + "}", ""), "too large"},
      {"deep nesting", image("{\"a\":[[[[[[[[[[1]]]]]]]]]]}", ""), "nested too deeply"},
  };
  TempDir dir;
  for (const auto& c : cases) {
    const std::string path = dir.file("bad.safetensors");
    write_bytes(path, c.bytes);
    try {
      // Constructing the reader must already fail. No tensor is requested, so the whole header has
      // to be validated on opening.
      SafetensorsFile f(path);
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const FormatError& e) {
      const std::string msg = e.what();
      EXPECT_NE(msg.find(path), std::string::npos) << c.what << ": " << msg;
      // Several images break more than one rule, so the message piece also pins which check comes
      // first.
      EXPECT_NE(msg.find(c.expect), std::string::npos) << c.what << ": " << msg;
    } catch (const std::exception& e) {
      // Another exception type, such as one from the JSON library, is recorded under the case's
      // name and the loop goes on to the next case.
      ADD_FAILURE() << c.what << ": wrong exception type: " << e.what();
    }
    // The in-memory validator agrees with the file reader.
    EXPECT_THROW(validate_header(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), "buf"), FormatError)
        << c.what;
  }
}

TEST(Safetensors, MissingFileIsAFormatErrorNamingIt) {
  TempDir dir;
  const std::string path = dir.file("absent.safetensors");
  try {
    // A file that cannot be opened is reported with the same exception type as a malformed one, so
    // callers need a single handler, and the path tells them which file it was.
    load_file(path);
    FAIL() << "expected FormatError";
  } catch (const FormatError& e) {
    EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
  }
}

}  // namespace
}  // namespace vorlen::io
