// The token data reader: every format and byte order, the sample layout and shuffle order
// of the reader it replaces (kept here as the oracle), vocabulary checks, broken and
// non-regular files, and the memory a rank spends on a large file.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <ATen/ATen.h>
#include <ATen/Parallel.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <future>
#include <numeric>
#include <random>
#include <set>
#include <thread>

#include "vorlen/common/errors.h"
#include "vorlen/train/data.h"

namespace vorlen::train {
namespace {

// A fresh directory, removed with its content at the end.
class TempDir {
 public:
  TempDir() {
    const char* base = ::getenv("TMPDIR");
    std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vorlen_train_XXXXXX";
    // mkdtemp replaces the six X characters in place, so it needs the writable buffer of tmpl. An
    // unset or empty TMPDIR falls back to /tmp.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    // A failed removal is ignored and leaves the directory behind. The single quotes keep a path
    // with spaces together as one argument.
    if (std::system(("rm -rf '" + path_ + "'").c_str()) != 0) {
    }
  }
  // Builds the path only. The file need not exist, which the test of an absent file relies on.
  std::string file(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void write_bytes(const std::string& path, const std::string& bytes) {
  // The stream is a temporary, so it is flushed and closed at the end of this statement and the
  // file is complete when the function returns. Truncation lets a loop write a shorter file under
  // the same name without leaving old bytes at the end.
  std::ofstream(path, std::ios::binary | std::ios::trunc).write(bytes.data(), std::streamsize(bytes.size()));
}

// `values` stored as `size`-byte integers (two's complement), little- or big-endian.
std::string encode(const std::vector<int64_t>& values, size_t size, bool big_endian) {
  std::string out;
  for (int64_t v : values)
    for (size_t b = 0; b < size; ++b) {
      // 0x1234 in two bytes has shifts 0 and 8 in little-endian order, giving 34 12, and shifts 8
      // and 0 in big-endian order, giving 12 34. Bytes above `size` are dropped without notice:
      // 70000 in two bytes is stored as 70000 - 65536 = 4464.
      const size_t shift = 8 * (big_endian ? size - 1 - b : b);
      out += char((uint64_t(v) >> shift) & 0xFF);
    }
  return out;
}

// A version 1.0 .npy image: preamble, header dict padded to 64 bytes, data.
std::string npy(const std::string& descr, const std::string& shape, const std::string& data) {
  std::string header = "{'descr': '" + descr + "', 'fortran_order': False, 'shape': " + shape + ", }";
  // The 10 counts the magic string, the version and the length field, and the 1 counts the newline
  // added below. With a dict of 59 characters, 70 % 64 = 6, so 58 spaces bring the total to 128.
  // The outer % 64 keeps a header that already fits from getting 64 more.
  header.append((64 - (10 + header.size() + 1) % 64) % 64, ' ');
  header += '\n';
  // The explicit length 8 is needed because the literal contains a zero byte, where a plain
  // conversion would stop. The header's length follows as two bytes, low byte first, and includes
  // the padding and the newline.
  return std::string("\x93NUMPY\x01\x00", 8) + char(header.size() & 0xFF) + char(header.size() >> 8) + header + data;
}

std::string npy_1d(const std::string& descr, const std::vector<int64_t>& values) {
  // The third character of descr is the item size, so "<i4" gives 4. Only '>' selects big-endian;
  // '<' and '|' both store little-endian, which makes no difference for single bytes.
  const size_t size = size_t(descr[2] - '0');
  return npy(descr, "(" + std::to_string(values.size()) + ",)", encode(values, size, descr[0] == '>'));
}

// The reader this library replaces, reduced to its algorithm: all tokens as int64, sample i
// at i (S+1), each epoch's order a shuffle seeded with seed * 1000003 + epoch.
std::pair<at::Tensor, at::Tensor> reference_batch(const std::vector<int64_t>& tokens, int64_t seq_len, bool shuffled,
                                                  uint64_t seed, int64_t first, int64_t count) {
  // The division drops tokens that do not fill a sample: 45 tokens with seq_len 6 make 6 samples
  // of 7 and leave 3. At least one whole sample is required, because the loop takes a remainder by
  // num_samples.
  const int64_t width = seq_len + 1, num_samples = int64_t(tokens.size()) / width;
  at::Tensor rows = at::empty({count, width}, at::kLong);
  int64_t* dst = rows.data_ptr<int64_t>();
  std::vector<int64_t> perm;
  // No epoch is -1, so the first shuffled row builds an order. After that it is rebuilt only when
  // a row enters another epoch, which lets one batch span several.
  int64_t perm_epoch = -1;
  for (int64_t r = 0; r < count; ++r) {
    const int64_t g = first + r;
    int64_t i = g % num_samples;
    if (shuffled) {
      const int64_t epoch = g / num_samples;
      if (epoch != perm_epoch) {
        perm.resize(num_samples);
        // The order restarts from 0, 1, 2, ... for each epoch, so it depends on the seed and the
        // epoch alone and not on which batches were read before.
        std::iota(perm.begin(), perm.end(), 0);
        // For seed 7 and epoch 1 the generator starts from 7000022. The standard does not fix how
        // std::shuffle uses its generator, so this order matches the reader's only when both are
        // built with the same standard library.
        std::mt19937_64 rng(seed * 1000003ULL + static_cast<uint64_t>(epoch));
        std::shuffle(perm.begin(), perm.end(), rng);
        perm_epoch = epoch;
      }
      i = perm[i];
    }
    std::copy(tokens.begin() + i * width, tokens.begin() + (i + 1) * width, dst + r * width);
  }
  // Targets are the inputs moved on by one token: with seq_len 3 the row 10 11 12 13 gives inputs
  // 10 11 12 and targets 11 12 13. This is why a sample holds seq_len + 1 tokens. contiguous()
  // packs the views, whose rows would otherwise still lie seq_len + 1 apart.
  return {rows.narrow(1, 0, seq_len).contiguous(), rows.narrow(1, 1, seq_len).contiguous()};
}

void expect_same_batch(const std::pair<at::Tensor, at::Tensor>& got, const std::pair<at::Tensor, at::Tensor>& want,
                       const std::string& what) {
  // A failed ASSERT returns from this helper only, so the calling test carries on with its next
  // check.
  ASSERT_EQ(got.first.sizes(), want.first.sizes()) << what;
  EXPECT_EQ(got.first.scalar_type(), at::kLong) << what;
  EXPECT_TRUE(at::equal(got.first, want.first)) << what;
  EXPECT_TRUE(at::equal(got.second, want.second)) << what;
}

// Runs f and returns the message of the vorlen error it throws ("" when it throws none).
template <class F>
std::string error_of(F&& f) {
  try {
    f();
  } catch (const std::exception& e) {
    // Everything derived from std::exception is caught, so an error of an unexpected kind shows up
    // as a wrong message in the caller's comparison.
    return e.what();
  }
  return "";
}

TEST(TokenData, EveryFormatAndByteOrderReadsTheSameSamples) {
  TempDir dir;
  const int64_t S = 6;  // samples of 7 tokens; 45 tokens: 6 samples and 3 tokens dropped
  struct Case {
    std::string name, bytes;
    TokenFormat format;
    std::vector<int64_t> values;
    const char* kind;
  };
  std::vector<Case> cases;
  auto ids = [](int64_t n, int64_t lo, int64_t step, int64_t hi) {
    std::vector<int64_t> v(n);
    // Values stay in [lo, hi), with hi itself excluded. For u1, with lo 100, hi 256 and step 9973,
    // the second value is 100 + 9973 % 156 = 245, which sets the top bit of its byte.
    for (int64_t i = 0; i < n; ++i) v[i] = lo + (i * step) % (hi - lo);
    return v;
  };
  // Each dtype holds values that use its top bits, so a wrong width or byte order shows.
  const std::vector<std::tuple<std::string, int64_t, int64_t>> npy_types = {
      {"i1", 0, 127},          {"u1", 100, 256},           {"i2", 200, 32767},
      {"u2", 300, 65536},      {"i4", 0, 100000},          {"u4", 70000, 4000000000LL},
      {"i8", 0, 5000000000LL}, {"u8", 1, int64_t(1) << 40}};
  for (const auto& [code, lo, hi] : npy_types) {
    const auto v = ids(45, lo, 9973, hi);
    for (const char* order : {"<", ">"})
      cases.push_back({std::string(order) + code, npy_1d(order + code, v), TokenFormat::Auto, v, ".npy"});
  }
  {
    const auto v = ids(45, 0, 37, 256);
    cases.push_back({"|u1", npy_1d("|u1", v), TokenFormat::Npy, v, ".npy |u1 tokens"});
    cases.push_back({"bytes", encode(v, 1, false), TokenFormat::Bytes, v, "raw byte tokens"});
  }
  {
    const auto v = ids(45, 0, 4099, 65536);
    cases.push_back({"u16", encode(v, 2, false), TokenFormat::U16, v, "raw u16 tokens"});
  }
  {
    const auto v = ids(45, 0, 104729, 4000000000LL);
    cases.push_back({"u32", encode(v, 4, false), TokenFormat::U32, v, "raw u32 tokens"});
  }
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // All cases share one file name. The reader of one round is destroyed at the end of the loop
    // body, before the next round overwrites the file.
    const std::string path = dir.file("tokens");
    write_bytes(path, c.bytes);
    // This is the smallest vocabulary that admits every token, so a check that refused the largest
    // valid id would fail here.
    const int64_t vocab = *std::max_element(c.values.begin(), c.values.end()) + 1;
    const TokenData data(path, S, vocab, c.format);
    EXPECT_EQ(data.num_tokens(), 45);
    EXPECT_EQ(data.num_samples(), 6);
    EXPECT_NE(data.description().find(path + ": " + c.kind), std::string::npos) << data.description();
    // All samples in order, then a batch across the end of the first epoch.
    expect_same_batch(data.batch(0, 6), reference_batch(c.values, S, false, 0, 0, 6), "epoch");
    // Rows 4 to 8 of the endless sequence are samples 4, 5, 0, 1 and 2.
    expect_same_batch(data.batch(4, 5), reference_batch(c.values, S, false, 0, 4, 5), "wrap");
  }
}

// Tokens held in memory read as the same tokens in a file do, shuffled or not, in windows;
// what a file would be refused for (ids outside the vocabulary, too few tokens, not 1-D
// integers) is refused naming the array.
TEST(TokenData, TokensInMemoryReadLikeTheSameFile) {
  TempDir dir;
  std::vector<int64_t> values(100);
  for (size_t i = 0; i < values.size(); ++i) values[i] = int64_t(i * 37 % 251);
  write_bytes(dir.file("t.bin"), encode(values, 2, false));
  // The array holds 32-bit ids while the file holds 16-bit ones, so equal batches also show that
  // the storage width does not leak into the result.
  at::Tensor ids = at::tensor(values, at::kLong).to(at::kInt);
  TokenData file(dir.file("t.bin"), 9, 256, TokenFormat::U16), memory(ids, 9, 256, "ids");
  ids.fill_(0);  // the data holds its own copy
  ASSERT_EQ(memory.num_samples(), file.num_samples());
  EXPECT_EQ(memory.description(), "ids: 100 tokens in memory, 10 samples of 9");
  for (bool shuffled : {false, true}) {
    if (shuffled) {
      file.shuffle(7);
      memory.shuffle(7);
    }
    // With 10 samples in an epoch, rows 3 to 27 cover the end of epoch 0, the whole of epoch 1 and
    // eight rows of epoch 2. When shuffled, this needs three different orders.
    const auto [fi, ft] = file.batch(3, 25);  // across epochs
    const auto [mi, mt] = memory.batch(3, 25);
    EXPECT_TRUE(at::equal(fi, mi) && at::equal(ft, mt)) << "shuffled " << shuffled;
  }
  // Both readers were shuffled with seed 7 by now, so their windows are compared in that state.
  const auto [wi, wt] = memory.window(4, 3).batch(0, 3);
  EXPECT_TRUE(at::equal(wi, file.window(4, 3).batch(0, 3).first));

  // Forty tokens make four full samples, so position 17 lies in a sample that is used. The 2-D
  // case below also holds 40 ids, so its shape is the reason for the refusal, not its size.
  at::Tensor bad = at::arange(40, at::kLong);
  bad[17] = 300;
  for (const auto& [t, expected] : std::vector<std::pair<at::Tensor, std::string>>{
           {bad, "ids: token id 300 at position 17 is outside the vocabulary [0, 256)"},
           {at::arange(9, at::kLong), "ids: 9 tokens are shorter than one sample of 10 tokens"},
           {at::zeros({4, 10}, at::kLong), "ids: expected a 1-D integer tensor of token ids"},
           {at::zeros({40}, at::kFloat), "ids: expected a 1-D integer tensor of token ids"}}) {
    try {
      TokenData d(t, 9, 256, "ids");
      ADD_FAILURE() << "no error for " << expected;
    } catch (const ValueError& e) {
      EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
    }
  }
}

TEST(TokenData, OddSizesAndTheDescription) {
  TempDir dir;
  const std::string path = dir.file("corpus.bin");
  std::vector<int64_t> v(1001);
  std::iota(v.begin(), v.end(), 0);
  for (auto& x : v) x %= 256;
  write_bytes(path, encode(v, 1, false));
  // seq_len 1: pairs; exactly one sample; one token short of two samples.
  for (const auto& [S, samples] : std::vector<std::pair<int64_t, int64_t>>{{1, 500}, {1000, 1}, {499, 2}, {500, 1}}) {
    SCOPED_TRACE(S);
    const TokenData data(path, S, 256, TokenFormat::Bytes);
    // The 1001 tokens are divided by S + 1: 1001 / 2 = 500, 1001 / 1001 = 1, 1001 / 500 = 2 and
    // 1001 / 501 = 1. The last would need 1002 tokens for a second sample.
    EXPECT_EQ(data.num_samples(), samples);
    // One row more than there are samples makes the last row wrap to sample 0, even where the file
    // holds a single sample.
    expect_same_batch(data.batch(0, samples + 1), reference_batch(v, S, false, 0, 0, samples + 1), "");
  }
  EXPECT_EQ(TokenData(path, 9, 256, TokenFormat::Bytes).description(),
            path + ": raw byte tokens, 1,001 tokens, 100 samples of 9");
  // 2469134 tokens in samples of 512 make 4822, with 270 left over. The id 7 is the largest that a
  // vocabulary of 8 admits.
  v.assign(1234567 * 2, 7);
  write_bytes(path, encode(v, 2, false));
  EXPECT_EQ(TokenData(path, 511, 8, TokenFormat::U16).description(),
            path + ": raw u16 tokens, 2,469,134 tokens, 4,822 samples of 511");
}

TEST(TokenData, ShuffleOrderIsTheOldReadersAcrossEpochs) {
  TempDir dir;
  const std::string path = dir.file("ids.npy");
  std::vector<int64_t> v(5 * 97 + 3);
  // 7919 shares no factor with 50000, so these 488 ids are all different. A sample can therefore
  // be told by its first token, which the comparison of two epochs at the end depends on.
  for (size_t i = 0; i < v.size(); ++i) v[i] = int64_t((i * 7919) % 50000);
  write_bytes(path, npy_1d("<i4", v));
  TokenData data(path, 4, 50000);
  ASSERT_EQ(data.num_samples(), 97);
  for (uint64_t seed : {0ULL, 1ULL, 1234ULL}) {
    // The same reader is shuffled again for each seed, so an order kept from the previous seed
    // would show as a mismatch.
    data.shuffle(seed);
    // Batches in training order, out of order, across epoch boundaries, and a long one.
    for (const auto& [first, count] :
         std::vector<std::pair<int64_t, int64_t>>{{0, 8}, {8, 8}, {90, 16}, {300, 5}, {0, 400}, {194, 1}}) {
      // Epochs are 97 samples long: rows 90 to 105 cross the first boundary, rows 0 to 399 reach
      // into epoch 4, and row 194 opens epoch 2. Going back to an earlier epoch must give its
      // order again.
      expect_same_batch(data.batch(first, count), reference_batch(v, 4, true, seed, first, count),
                        "seed " + std::to_string(seed) + " first " + std::to_string(first));
    }
  }
  // The orders of two epochs differ and each is a permutation.
  const at::Tensor e0 = data.batch(0, 97).first.select(1, 0), e1 = data.batch(97, 97).first.select(1, 0);
  EXPECT_FALSE(at::equal(e0, e1));
  // Sorting removes the order, so equal results mean both epochs hold the same first tokens, each
  // from a different sample.
  EXPECT_TRUE(at::equal(std::get<0>(at::sort(e0)), std::get<0>(at::sort(e1))));
}

TEST(TokenData, IdsOutsideTheVocabularyNameTheFirstPosition) {
  TempDir dir;
  struct Case {
    const char* name;
    std::string bytes;
    TokenFormat format;
    int64_t vocab;
    std::string expected;        // "" : accepted
    bool short_samples = false;  // four tokens: samples of 2
  };
  // 300 000 tokens span several chunks of the parallel check: the first bad id is reported,
  // wherever the chunk boundaries fall.
  std::vector<int64_t> big(300000, 5);
  // Three ids stand out, in rising position, so a check that returned whichever chunk finished
  // first could name the wrong one. Stored as u16, 70000 becomes 4464 and is valid for a
  // vocabulary of 8000, which leaves 9000 and 60000 as the bad ids. The 300000 tokens fill 30000
  // samples exactly, so the last one is checked too.
  big[200001] = 9000;
  big[250000] = 70000;
  big[299999] = 60000;
  std::vector<int64_t> early = big;
  early[3] = 1 << 20;
  std::vector<int64_t> tail(103, 1);  // S 9: 10 samples; token 100.. are dropped
  tail[101] = 999;
  // Expected texts end in a space after the position, so that 3 does not also match 30. The eight
  // bytes of -1 read as u64 are 18446744073709551615, and the message must print that value, not a
  // negative one. A vocabulary of 9000 refuses id 9000, since valid ids end at 8999.
  const std::vector<Case> cases = {
      {"u16 in a late chunk", encode(big, 2, false), TokenFormat::U16, 8000, "token id 9000 at position 200001 "},
      {"i32 in the first chunk", npy_1d("<i4", early), TokenFormat::Auto, 8000, "token id 1048576 at position 3 "},
      {"big-endian u32", npy_1d(">u4", big), TokenFormat::Auto, 8000, "token id 9000 at position 200001 "},
      {"the vocabulary's size itself", encode(big, 2, false), TokenFormat::U16, 9000, "token id 9000 at position "},
      {"negative id", npy_1d("<i8", {1, 2, -1, 3}), TokenFormat::Auto, 10, "token id -1 at position 2 ", true},
      {"u64 above int64", npy_1d("<u8", {1, -1, 3, 4}), TokenFormat::Auto, 10,
       "token id 18446744073709551615 at position 1 ", true},
      {"i8 negative", npy_1d("|i1", {1, 2, 3, -128}), TokenFormat::Npy, 10, "token id -128 at position 3 ", true},
      {"bytes over a small vocabulary", encode({1, 2, 255, 4}, 1, false), TokenFormat::Bytes, 200,
       "token id 255 at position 2 ", true},
      {"in the dropped tail only", encode(tail, 2, false), TokenFormat::U16, 10, ""},
      {"largest id", encode(big, 2, false), TokenFormat::U16, 70001, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("ids");
    write_bytes(path, c.bytes);
    // Four tokens do not fill one sample of 10, so the small cases use a sequence length of 1,
    // which makes two samples of 2.
    const int64_t S = c.short_samples ? 1 : 9;
    const std::string error = error_of([&] { TokenData(path, S, c.vocab, c.format); });
    if (c.expected.empty()) {
      EXPECT_EQ(error, "");
    } else {
      // rfind with start position 0 can match only at the beginning, so this tests a prefix: the
      // message must open with the path.
      EXPECT_EQ(error.rfind(path + ": " + c.expected, 0), 0u) << error;
      EXPECT_NE(error.find("is outside the vocabulary [0, " + std::to_string(c.vocab) + ")"), std::string::npos)
          << error;
    }
  }
}

TEST(TokenData, BrokenFilesAndWrongFormatsAreRefusedNamingTheFile) {
  TempDir dir;
  const std::vector<int64_t> v(100, 3);
  struct Case {
    const char* name;
    std::string bytes;
    TokenFormat format;
    std::vector<std::string> pieces;
  };
  // The sizes are chosen to miss by little: 200 bytes would be whole u16 and u32 tokens, but 201
  // and 202 are not. The truncated .npy keeps its 128-byte header and 172 of the 400 data bytes
  // that 100 four-byte items need. The "<f4" data are integer bytes, so the declared type alone
  // must cause the refusal.
  const std::vector<Case> cases = {
      {"raw file without a format",
       encode(v, 2, false),
       TokenFormat::Auto,
       {": not a .npy file; give `data_format` u16|u32|bytes to read raw tokens"}},
      {"empty file without a format", "", TokenFormat::Auto, {": not a .npy file"}},
      {"odd u16 file",
       encode(v, 2, false) + "x",
       TokenFormat::U16,
       {": 201 bytes are not a whole number of u16 tokens"}},
      {"u32 file of 2-byte tokens",
       encode(v, 2, false) + "xx",
       TokenFormat::U32,
       {": 202 bytes are not a whole number of u32 tokens"}},
      {"a .npy file given a raw format", npy_1d("<u2", v), TokenFormat::U16, {": is a .npy file"}},
      {"2-D .npy",
       npy("<i8", "(10, 10)", encode(v, 8, false)),
       TokenFormat::Auto,
       {": expected a 1-D integer array of token ids, got '<i8' of shape [10, 10]"}},
      {"float .npy",
       npy("<f4", "(100,)", encode(v, 4, false)),
       TokenFormat::Auto,
       {": expected a 1-D integer array of token ids, got '<f4'"}},
      {"bool .npy", npy("|b1", "(100,)", encode(v, 1, false)), TokenFormat::Auto, {": expected a 1-D integer array"}},
      {"truncated .npy", npy_1d("<i4", v).substr(0, 300), TokenFormat::Auto, {"invalid .npy file", "need 400"}},
      {"not .npy, read as one", encode(v, 2, false), TokenFormat::Npy, {"invalid .npy file", "magic"}},
      {"shorter than one sample",
       encode(std::vector<int64_t>(16, 1), 1, false),
       TokenFormat::Bytes,
       {": 16 tokens are shorter than one sample of 33 tokens (sequence length 32 + 1)"}},
      {"empty .npy", npy_1d("<i8", {}), TokenFormat::Auto, {": 0 tokens are shorter than one sample of 33 tokens"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.file("data");
    write_bytes(path, c.bytes);
    // One hundred tokens of id 3 would make three samples of 33 and fit the vocabulary, so for
    // those cases neither length nor ids can be the cause of the error.
    const std::string error = error_of([&] { TokenData(path, 32, 1000, c.format); });
    ASSERT_NE(error, "");
    EXPECT_NE(error.find(path), std::string::npos) << error;
    for (const auto& piece : c.pieces) EXPECT_NE(error.find(piece), std::string::npos) << error;
  }
  EXPECT_EQ(error_of([&] {
              TokenData(dir.file("absent"), 32, 1000);
            }).rfind("cannot open data file " + dir.file("absent"), 0),
            0u);
  // The last case left this file in place, so the path exists, and a sequence length of 0 still
  // has to be refused.
  EXPECT_THROW(TokenData(dir.file("data"), 0, 1000, TokenFormat::Bytes), ValueError);
  EXPECT_EQ(parse_token_format("u16"), TokenFormat::U16);
  EXPECT_EQ(parse_token_format("bytes"), TokenFormat::Bytes);
  EXPECT_NE(error_of([] { parse_token_format("int16"); }).find("expected npy, u16, u32 or bytes"), std::string::npos);
}

// Opening must fail at once: a reader that blocked on a FIFO would hang the test, so the
// open runs on a detached thread and the test gives up after a bounded time.
std::string error_within_bounded_time(const std::string& path) {
  // The detached thread may outlive this function, so it shares ownership of the promise and holds
  // its own copy of the path. References to locals would dangle after a timeout.
  auto result = std::make_shared<std::promise<std::string>>();
  auto future = result->get_future();
  std::thread([result, path] {
    result->set_value(error_of([&] { TokenData(path, 4, 1000, TokenFormat::Bytes); }));
  }).detach();
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << path << ": opening did not return within 30 s";
    // Ends the whole test program with status 1 without running destructors, so later tests do not
    // run and the temporary directory stays.
    std::_Exit(1);  // the blocked thread cannot be joined
  }
  return future.get();
}

TEST(TokenData, NonRegularFilesAreRefusedWithoutBlocking) {
  TempDir dir;
  // Opening a FIFO for reading normally waits until a writer appears, and none ever does here.
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  ::mkdir(dir.file("folder").c_str(), 0700);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = dir.file("sock");
  // sun_path is a short fixed array, and the strict comparison leaves room for the terminating
  // zero. A long TMPDIR stops the test here, before the copy below could run past the array.
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sock_path.c_str());
  // Binding is what creates the socket's entry in the directory.
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  for (const auto& [path, kind] :
       std::vector<std::pair<std::string, std::string>>{{dir.file("fifo"), "a named pipe (FIFO)"},
                                                        {dir.file("folder"), "a directory"},
                                                        {"/dev/zero", "a character device"},
                                                        {sock_path, "a socket"}}) {
    const std::string error = error_within_bounded_time(path);
    EXPECT_EQ(error, "cannot read data file " + path + ": is " + kind + ", not a regular file");
  }
  ::close(sock);
}

TEST(TokenData, AFileTruncatedDuringARunEndsInAnErrorNamingIt) {
  TempDir dir;
  const std::string path = dir.file("tokens.bin");
  std::vector<int64_t> v(4096);
  for (size_t i = 0; i < v.size(); ++i) v[i] = int64_t(i % 500);
  write_bytes(path, encode(v, 2, false));
  const TokenData data(path, 15, 500, TokenFormat::U16);
  // The 4096 tokens make 256 samples of 16, so this reads the last six. That they can be read now
  // shows that the later failure comes from the truncation.
  expect_same_batch(data.batch(250, 6), reference_batch(v, 15, false, 0, 250, 6), "before");
  // The reader stays open while the file shrinks to 1000 bytes, or 500 tokens. Samples 0 and 1
  // need only the first 64 bytes and must still be readable.
  ASSERT_EQ(::truncate(path.c_str(), 1000), 0);
  expect_same_batch(data.batch(0, 2), reference_batch(v, 15, false, 0, 0, 2), "the part that is left");
  // Sample 250 starts at byte 250 * 16 * 2 = 8000, past the new end. The failure has to arrive as
  // an exception, whereas touching a memory map beyond the end of its file would kill the process
  // with SIGBUS.
  const std::string error = error_of([&] { data.batch(250, 6); });
  EXPECT_EQ(error.rfind("cannot read data file " + path + ": the file ends at byte 1000", 0), 0u) << error;
  EXPECT_NE(error.find("truncated"), std::string::npos) << error;
}

int64_t rss_kb() {
  std::ifstream f("/proc/self/status");
  // The number follows the six characters of "VmRSS:"; atoll skips the blanks before it and stops
  // at the unit. Without such a line the result is -1, which the caller's check for a positive
  // value turns into a failure.
  for (std::string line; std::getline(f, line);)
    if (line.rfind("VmRSS:", 0) == 0) return std::atoll(line.c_str() + 6);
  return -1;
}

TEST(TokenData, ALargeFileCostsARankOnlyTheSamplesItReads) {
  // 100 MB of u16 tokens; vocab 60000 < 65536, so the open-time check reads every token.
  TempDir dir;
  const std::string path = dir.file("corpus.bin");
  {
    std::ofstream out(path, std::ios::binary);
    // One chunk is 2^19 tokens of two bytes, or 1 MiB, and is written 100 times. The enclosing
    // block frees it and closes the file before memory is measured, so the test's own buffer does
    // not count as growth.
    std::vector<uint16_t> chunk(1 << 19);
    for (int c = 0; c < 100; ++c) {
      // The count carries on from chunk to chunk and wraps at 60000, so the largest id is 59999,
      // the last one the vocabulary admits.
      for (size_t i = 0; i < chunk.size(); ++i) chunk[i] = uint16_t((c * chunk.size() + i) % 60000);
      out.write(reinterpret_cast<const char*>(chunk.data()), std::streamsize(chunk.size() * 2));
    }
  }
  at::parallel_for(0, 64, 1, [](int64_t, int64_t) {});  // start the thread pool before measuring
  const int64_t before = rss_kb();
  ASSERT_GT(before, 0);
  TokenData data(path, 2047, 60000, TokenFormat::U16);
  ASSERT_EQ(data.num_tokens(), 100 << 19);
  data.shuffle(3);
  int64_t sum = 0;
  // Eight steps of 16 samples, each 2048 tokens of two bytes, read 512 KiB of the file. Summing
  // the inputs makes sure the tokens are really used.
  for (int64_t step = 0; step < 8; ++step) sum += data.batch(step * 16, 16).first.sum().item<int64_t>();
  EXPECT_GT(sum, 0);
  const int64_t growth_kb = rss_kb() - before;
  // The limit of 16 MiB leaves ample room for the batches and for an order of 25600 samples, which
  // takes 200 KiB at eight bytes each. It lies far below the file's size, so a reader that kept
  // the whole file resident, as a copy or as mapped pages, would fail.
  EXPECT_LT(growth_kb, 16 * 1024) << "resident memory grew by " << growth_kb << " KB for a 100 MB file";
  RecordProperty("rss_growth_kb", int(growth_kb));
}

}  // namespace
}  // namespace vorlen::train

namespace vorlen::train {
namespace {

// A *.txt file is text, read as bytes without a format; a window is data of its own, sample 0
// being the window's first, and shuffles within itself.
TEST(TokenData, TextFilesReadAsBytesAndWindows) {
  const char* base = ::getenv("TMPDIR");
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/vorlen_window_XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  const std::string path = tmpl + "/corpus.txt";
  std::string text;
  for (int i = 0; i < 50; ++i) text.push_back(static_cast<char>('a' + i % 26));
  std::ofstream(path, std::ios::binary) << text;
  // No format is given, so the .txt ending must select bytes; other raw files are refused in that
  // case.
  TokenData data(path, 4, 256);  // 10 samples of 5 tokens
  EXPECT_NE(data.description().find("raw byte tokens"), std::string::npos) << data.description();
  ASSERT_EQ(data.num_samples(), 10);
  const TokenData tail = data.window(7, 3);
  EXPECT_EQ(tail.num_samples(), 3);
  EXPECT_TRUE(at::equal(tail.batch(0, 3).first, data.batch(7, 3).first));
  // Row 3 of a window of three samples is its row 0 again, which is sample 7 of the whole data.
  // Running on past the window's end would give a different sample.
  EXPECT_TRUE(at::equal(tail.batch(3, 1).first, data.batch(7, 1).first)) << "a window wraps within itself";
  TokenData head = data.window(0, 7);
  head.shuffle(5);
  const auto ids = head.batch(0, 7).first;
  std::set<int64_t> firsts;
  for (int64_t r = 0; r < 7; ++r) firsts.insert(ids[r][0].item<int64_t>());
  // Samples start every 5 bytes, at 0, 5, ... 30, and byte 30 is letter 30 % 26 = 4, an 'e'. The
  // seven letters are all different, so finding exactly this set proves that the shuffle used each
  // sample of the window once and none from outside it.
  EXPECT_EQ(firsts, (std::set<int64_t>{'a', 'f', 'k', 'p', 'u', 'z', 'a' + 4}));
  // Samples 8, 9 and 10 are asked for, but the last one is 9. A window must lie wholly inside the
  // data and does not wrap around its end.
  EXPECT_THROW(data.window(8, 3), ValueError);
  // The file goes first because rmdir removes only an empty directory.
  std::remove(path.c_str());
  ::rmdir(tmpl.c_str());
}

}  // namespace
}  // namespace vorlen::train
