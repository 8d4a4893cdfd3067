// Hostile and broken inputs: bounded JSON, non-regular files handed to every reader, files
// truncated or replaced while a reader holds them, and dtypes that cannot be weights.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <torch/torch.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <future>
#include <thread>

#include "tests/io/io_test_util.h"
#include "tests/support/multirank.h"
#include "vorlen/common/errors.h"
#include "vorlen/io/json_file.h"
#include "vorlen/io/npy.h"
#include "vorlen/io/safetensors.h"
#include "vorlen/io/torch_pickle.h"
#include "vorlen/io/weight_index.h"
#include "vorlen/io/weights.h"

namespace vorlen::io {
namespace {

using test::TempDir;
using test::write_bytes;

// The message of the FormatError f throws; fails the test when it throws nothing else.
std::string format_error(const std::function<void()>& f) {
  try {
    f();
  } catch (const FormatError& e) {
    return e.what();
  } catch (const std::exception& e) {
    ADD_FAILURE() << "not a FormatError: " << e.what();
    return e.what();
  }
  ADD_FAILURE() << "no error";
  return "";
}

std::string nested(const std::string& open, const std::string& close, int depth) {
  std::string s;
  for (int i = 0; i < depth; ++i) s += open;
  for (int i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(BoundedJson, DepthAndSizeBoundsAreEnforcedAndNamed) {
  constexpr JsonLimits kSmall{"test file", 100, 3};
  // Depth: the top-level container is level 1.
  EXPECT_EQ(parse_json(nested("[", "]", 3), "t.json", kSmall), nlohmann::json::parse("[[[]]]"));
  EXPECT_EQ(parse_json(R"({"a": {"b": [1]}})", "t.json", kSmall)["a"]["b"][0], 1);
  for (const std::string& deep :
       {nested("[", "]", 4), std::string(R"({"a": {"b": [[1]]}})"), std::string(R"([1, {"x": [], "y": [{}]}])")}) {
    SCOPED_TRACE(deep);
    EXPECT_EQ(format_error([&] { parse_json(deep, "t.json", kSmall); }),
              "t.json: JSON nested deeper than 3 levels, the limit for a test file");
  }
  // Size: the whole text.
  const std::string exactly(100, ' ');
  EXPECT_EQ(parse_json("1" + exactly.substr(1), "t.json", kSmall), 1);
  EXPECT_EQ(format_error([&] { parse_json("1" + exactly, "t.json", kSmall); }),
            "t.json: 101 bytes of JSON exceed the limit of 100 bytes for a test file");
  // Broken text names the file.
  for (const std::string& broken : {std::string("{\"a\": 1,"), std::string("{} x"), std::string("{\"a\0\": 1}", 9),
                                    std::string(""), std::string("\"\xff\"")}) {
    EXPECT_EQ(format_error([&] { parse_json(broken, "t.json", kSmall); }).rfind("t.json: not valid JSON: ", 0), 0u);
  }
}

TEST(BoundedJson, AHugelyNestedFileIsRejectedWithoutBuildingIt) {
  TempDir dir;
  const std::string path = dir.file("config.json");
  // 200 KB nested 100 000 deep: parsing it whole (or writing it back indented) runs out of
  // memory; it must stop at level 65.
  write_bytes(path, std::string(100000, '[') + std::string(100000, ']'));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(format_error([&] { read_json_file(path, kConfigJson); }),
            path + ": JSON nested deeper than 64 levels, the limit for a config file");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  std::string deep63 = "1";
  for (int i = 0; i < 63; ++i) deep63 = "{\"a\": " + deep63 + "}";
  write_bytes(path, deep63);
  EXPECT_TRUE(read_json_file(path, kConfigJson).is_object());  // 63 deep: accepted
  // Over the size bound: refused before a byte is read (a sparse file of 16 MiB + 1).
  write_bytes(path, "");
  ASSERT_EQ(::truncate(path.c_str(), (16 << 20) + 1), 0);
  EXPECT_EQ(format_error([&] { read_json_file(path, kConfigJson); }),
            path + ": 16777217 bytes exceed the limit of 16 MiB for a config file");
  EXPECT_EQ(format_error([&] { read_json_file(dir.file("absent.json"), kConfigJson); }),
            "cannot open config file " + dir.file("absent.json") + ": No such file or directory");
}

TEST(WeightIndex, ParsesTheWeightMapAndRefusesAnythingElse) {
  const WeightMap map = parse_weight_index(
      R"({"metadata": {"total_size": 10}, "weight_map": {"a.weight": "model-1.safetensors", "b": "model-2.safetensors"}})",
      "i.json");
  EXPECT_EQ(map, (WeightMap{{"a.weight", "model-1.safetensors"}, {"b", "model-2.safetensors"}}));
  const std::vector<std::pair<std::string, std::string>> bad = {
      {"[]", "i.json: not an index with a \"weight_map\" object"},
      {R"({"metadata": {}})", "i.json: not an index with a \"weight_map\" object"},
      {R"({"weight_map": ["a"]})", "i.json: not an index with a \"weight_map\" object"},
      {R"({"weight_map": {"a": 3}})", "i.json: weight_map entry 'a' is 3, not the name of a shard file"},
      {R"({"weight_map": {"a": ""}})", "i.json: weight_map entry 'a' is \"\", not the name of a shard file"},
      {R"({"weight_map": {"a": {"b": "c"}}})", "i.json: weight_map entry 'a' is {\"b\":\"c\"}, not the name of"},
      {"{\"weight_map\": " + nested("[", "]", 70) + "}", "i.json: JSON nested deeper than 64 levels"},
      {"{\"weight_map\": {", "i.json: not valid JSON"},
  };
  for (const auto& [text, message] : bad)
    EXPECT_EQ(format_error([&] { parse_weight_index(text, "i.json"); }).rfind(message, 0), 0u) << text;
}

// Each reader handed something that is not a regular file must refuse it at once, naming
// it. A reader that blocked (a FIFO without a writer) would hang: the call runs on a
// detached thread and the test gives up after a bounded time.
std::string error_within_bounded_time(const std::function<void()>& read, const std::string& what) {
  auto result = std::make_shared<std::promise<std::string>>();
  auto future = result->get_future();
  std::thread([result, read] {
    std::string message = "no error";
    try {
      read();
    } catch (const FormatError& e) {
      message = e.what();
    } catch (const std::exception& e) {
      message = std::string("not a FormatError: ") + e.what();
    }
    result->set_value(message);
  }).detach();
  if (future.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << what << ": did not return within 30 s";
    std::_Exit(1);  // the blocked thread cannot be joined
  }
  return future.get();
}

TEST(ReadFile, EveryReaderRefusesNonRegularFilesWithoutBlocking) {
  TempDir dir;
  ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkdir(dir.file("folder").c_str(), 0700), 0);
  const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string sock_path = dir.file("sock");
  ASSERT_LT(sock_path.size(), sizeof addr.sun_path);
  std::strcpy(addr.sun_path, sock_path.c_str());
  ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  const std::vector<std::pair<const char*, std::function<void(const std::string&)>>> readers = {
      {"SafetensorsFile", [](const std::string& p) { SafetensorsFile f(p); }},
      {"load_file", [](const std::string& p) { load_file(p); }},
      {"load_npy", [](const std::string& p) { load_npy(p); }},
      {"torch_load", [](const std::string& p) { torch_load(p); }},
      {"read_json_file", [](const std::string& p) { read_json_file(p, kConfigJson); }},
      {"read_weight_index", [](const std::string& p) { read_weight_index(p); }},
  };
  const std::vector<std::pair<std::string, std::string>> files = {{dir.file("fifo"), "a named pipe (FIFO)"},
                                                                  {dir.file("folder"), "a directory"},
                                                                  {"/dev/zero", "a character device"},
                                                                  {sock_path, "a socket"}};
  for (const auto& [reader, read] : readers)
    for (const auto& [path, kind] : files) {
      const std::string what = std::string(reader) + " on " + path;
      const std::string error = error_within_bounded_time([&read = read, path = path] { read(path); }, what);
      EXPECT_NE(error.find(path), std::string::npos) << what << ": " << error;
      EXPECT_NE(error.find(": is " + kind + ", not a regular file"), std::string::npos) << what << ": " << error;
    }
  ::close(sock);
}

TEST(Safetensors, AFileTruncatedOrReplacedWhileHeldNeverRaisesSigbus) {
  TempDir dir;
  const std::string path = dir.file("m.safetensors");
  TensorDict tensors;
  tensors.insert("first", torch::arange(1000, torch::kFloat32));
  tensors.insert("last", torch::arange(100000, torch::kFloat32) * 2);
  save_file(tensors, path);
  {
    // Truncated in the middle of the second tensor: the first still reads; the second is
    // an error naming the file (a mapped read of it would raise SIGBUS).
    const SafetensorsFile held(path);
    const uint64_t cut = held.header().data_start + held.info("last").begin + 4096 * 3;
    ASSERT_EQ(::truncate(path.c_str(), off_t(cut)), 0);
    EXPECT_TRUE(torch::equal(held.get("first"), tensors["first"]));
    const std::string error = format_error([&] { held.get("last"); });
    EXPECT_EQ(
        error.rfind("cannot read safetensors file '" + path + "': the file ends at byte " + std::to_string(cut), 0), 0u)
        << error;
    EXPECT_NE(error.find("truncated while being read"), std::string::npos) << error;
    // Emptied altogether.
    ASSERT_EQ(::truncate(path.c_str(), 0), 0);
    EXPECT_NE(format_error([&] { held.get("first"); }).find(path), std::string::npos);
  }
  {
    // Replaced by another file under the same name: the holder keeps reading its own.
    save_file(tensors, path);
    const SafetensorsFile held(path);
    TensorDict other;
    other.insert("first", torch::zeros({1000}));
    save_file(other, path);  // written aside and renamed over the name
    EXPECT_TRUE(torch::equal(held.get("last"), tensors["last"]));
    EXPECT_TRUE(torch::equal(SafetensorsFile(path).get("first"), other["first"]));
  }
}

TEST(TorchCheckpoint, ATruncatedFileIsAnErrorNamingIt) {
  TempDir dir;
  std::string out;
  const std::string path = dir.file("pytorch_model.bin");
  if (vorlen::testing::run_command(
          {"/usr/bin/python3", "-c", "import sys, torch; torch.save({'w': torch.arange(4096.)}, sys.argv[1])", path},
          &out, 120) != 0)
    GTEST_SKIP() << "/usr/bin/python3 has no torch: " << out;
  ASSERT_EQ(torch_load(path)["w"].numel(), 4096);
  const std::string whole = test::read_bytes(path);
  for (size_t keep : {whole.size() - 1, whole.size() - 30, whole.size() / 2, size_t(200), size_t(4)}) {
    write_bytes(path, whole.substr(0, keep));
    EXPECT_NE(format_error([&] { torch_load(path); }).find(path), std::string::npos) << keep;
  }
}

// Found by fuzzing whole torch.save files: a 937-byte archive whose "version" record claimed
// 0xFFFFFFFF bytes made the zip reader allocate 4 GB twice (an out-of-memory kill on a small
// machine). The central directory is now checked before the zip reader sees the file.
TEST(TorchCheckpoint, RecordSizesBeyondTheFileAreRefusedBeforeAnyAllocation) {
  const std::vector<char> zip = torch::pickle_save(torch::ones({4}));
  const std::string good(zip.begin(), zip.end());
  // Central directory entries: signature PK\1\2, sizes at +20 (stored) and +24, offset at +42.
  std::vector<size_t> entries;
  for (size_t i = good.find("PK\x01\x02"); i != std::string::npos; i = good.find("PK\x01\x02", i + 4))
    entries.push_back(i);
  ASSERT_GE(entries.size(), 2u);
  auto patched = [&](size_t entry, size_t field, uint32_t value) {
    std::string bytes = good;
    for (int b = 0; b < 4; ++b) bytes[entries[entry] + field + b] = char((value >> (8 * b)) & 0xFF);
    return bytes;
  };
  TempDir dir;
  const std::string path = dir.file("pytorch_model.bin");
  write_bytes(path, good);
  try {
    torch_load(path);  // a bare tensor, not a mapping: refused, but not by the zip check
  } catch (const FormatError& e) {
    EXPECT_EQ(std::string(e.what()).find("zip"), std::string::npos) << e.what();
  }
  const std::vector<std::tuple<std::string, std::string>> cases = {
      {patched(entries.size() - 1, 24, 0xFFFFFFFF), "sizes of 0xFFFFFFFF without the zip64 field"},
      {patched(0, 24, 4000000000u), "claims 4000000000 bytes from"},
      {patched(0, 20, 4000000000u), "lies outside the file"},
      {patched(1, 42, 0x7FFFFFF0), "at offset 2147483632 lies outside the file"},
      {good.substr(0, good.size() - 10), "no zip end-of-central-directory record"},
  };
  for (const auto& [bytes, piece] : cases) {
    write_bytes(path, bytes);
    const std::string error = format_error([&] { torch_load(path); });
    EXPECT_EQ(error.rfind("cannot read torch checkpoint '" + path + "': ", 0), 0u) << error;
    EXPECT_NE(error.find(piece), std::string::npos) << error;
  }
}

// Found by fuzzing the .npy reader: a shape holding a zero and huge sizes has no elements
// but strides beyond int64; LibTorch threw an error of its own from inside load_npy (a
// crash in a caller that expects FormatError). Both readers refuse such shapes by name.
TEST(HostileShapes, StridesBeyondInt64AreRefused) {
  TempDir dir;
  std::string header = "{'descr': '<u4', 'fortran_order': False, 'shape': (0, 4294967296, 4294967296, 3), }";
  header.append((64 - (10 + header.size() + 1) % 64) % 64, ' ');
  header += '\n';
  write_bytes(dir.file("zero.npy"), std::string("\x93NUMPY\x01\x00", 8) + char(header.size()) + '\0' + header);
  const std::string npy_error = format_error([&] { load_npy(dir.file("zero.npy")); });
  EXPECT_NE(npy_error.find(dir.file("zero.npy")), std::string::npos) << npy_error;
  EXPECT_NE(npy_error.find("shape product overflows"), std::string::npos) << npy_error;

  const std::string text = R"({"z":{"dtype":"F32","shape":[0,4294967296,4294967296,3],"data_offsets":[0,0]}})";
  write_bytes(dir.file("zero.safetensors"), test::le64(text.size()) + text);
  const std::string st_error = format_error([&] { SafetensorsFile f(dir.file("zero.safetensors")); });
  EXPECT_NE(st_error.find("tensor 'z': shape product overflows"), std::string::npos) << st_error;
  // A zero-size tensor of ordinary sizes still loads.
  const std::string ok = R"({"z":{"dtype":"F32","shape":[0,65536,65536],"data_offsets":[0,0]}})";
  write_bytes(dir.file("ok.safetensors"), test::le64(ok.size()) + ok);
  EXPECT_EQ(SafetensorsFile(dir.file("ok.safetensors")).get("z").sizes(), (std::vector<int64_t>{0, 65536, 65536}));
}

TEST(WeightDtype, OnlyRealFloatingPointTensorsPassAsWeights) {
  for (auto dtype : {at::kFloat, at::kBFloat16, at::kHalf, at::kDouble})
    EXPECT_NO_THROW(check_weight_dtype("f", "w", dtype));
  for (auto dtype : {at::kLong, at::kInt, at::kShort, at::kChar, at::kByte, at::kBool, at::kComplexFloat}) {
    const std::string error =
        format_error([&] { check_weight_dtype("ckpt/model.safetensors", "lm_head.weight", dtype); });
    EXPECT_EQ(error, str_cat("ckpt/model.safetensors: tensor 'lm_head.weight' has dtype ", c10::toString(dtype),
                             "; model weights must be floating point (float32, bfloat16, float16 or float64)"));
  }
  TensorDict d;
  d.insert("a", torch::zeros({2}));
  d.insert("mask", torch::zeros({2}, torch::kBool));
  EXPECT_NE(format_error([&] { check_weight_dtypes("x.safetensors", d); }).find("tensor 'mask' has dtype Bool"),
            std::string::npos);
}

}  // namespace
}  // namespace vorlen::io
