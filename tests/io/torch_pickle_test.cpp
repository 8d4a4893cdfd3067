// torch.save checkpoints read by the restricted unpickler, against fixtures written by
// Python's torch (values compared byte for byte with what Python dumped).
#include <gtest/gtest.h>
#include <torch/torch.h>

#include <nlohmann/json.hpp>

#include "tests/io/io_test_util.h"
#include "tests/support/multirank.h"
#include "vorlen/common/errors.h"
#include "vorlen/io/torch_pickle.h"

namespace vorlen::io {
namespace {

using test::read_bytes;
using test::TempDir;
using test::write_bytes;

// The probe for torch and the fixture script both run under this one interpreter, so a successful
// probe speaks for the script too.
constexpr const char* kPython = "/usr/bin/python3";

// Writes every fixture into argv[1] plus manifest.json: per file its keys and, per tensor,
// dtype, shape, stride, storage offset and the raw bytes of its contiguous values.
constexpr const char* kFixtureScript = R"PY(
import collections, json, os, sys
import torch

out = sys.argv[1]
torch.manual_seed(0)
manifest = {}


def dump(name, obj, **kw):
    torch.save(obj, os.path.join(out, name + ".bin"), **kw)
    tensors = {}
    for i, (k, v) in enumerate(obj.items()):
        if not isinstance(v, torch.Tensor):
            continue
        raw = v.detach().contiguous().reshape(-1).view(torch.uint8).numpy().tobytes()
        fn = "%s.%d.raw" % (name, i)
        with open(os.path.join(out, fn), "wb") as f:
            f.write(raw)
        tensors[k] = {"dtype": str(v.dtype), "shape": list(v.shape), "stride": list(v.stride()),
                      "offset": v.storage_offset(), "raw": fn}
    manifest[name] = {"keys": list(obj.keys()), "tensors": tensors}


class Tiny(torch.nn.Module):
    def __init__(self):
        super().__init__()
        self.proj = torch.nn.Linear(3, 4)
        self.norm = torch.nn.LayerNorm(4)
        self.register_buffer("steps", torch.tensor([7, -8], dtype=torch.int64))


dump("state_dict", Tiny().state_dict())

base = torch.arange(24, dtype=torch.float32) / 8
dump("mixed", {
    "f32": torch.randn(2, 3),
    "f16": torch.randn(5).half(),
    "bf16": torch.randn(3, 2).bfloat16(),
    "f64": torch.randn(2).double(),
    "i64": torch.tensor([-(1 << 40), 5]),
    "i32": torch.tensor([-7, 70000], dtype=torch.int32),
    "i16": torch.tensor([-300], dtype=torch.int16),
    "i8": torch.tensor([-128, 127], dtype=torch.int8),
    "u8": torch.tensor([0, 255], dtype=torch.uint8),
    "bool": torch.tensor([True, False, True]),
    "scalar": torch.tensor(2.5),
    "empty": torch.zeros(0, 4),
    "long_dim": torch.arange(70000, dtype=torch.int16),
})
dump("one_entry", {"only.weight": torch.randn(2, 2)})
dump("views", {
    "base": base,
    "transposed": base[2:14].view(3, 4).t(),
    "row": base[5:9],
    "strided": base[::5],
})
dump("slice_alone", {"s": torch.arange(10, dtype=torch.float64)[3:7]})
p = torch.nn.Parameter(torch.randn(3))
q = torch.nn.Parameter(torch.randn(2, 2).bfloat16(), requires_grad=False)
r = torch.nn.Parameter(torch.randn(2))
dump("parameters", collections.OrderedDict([("p", p), ("q", q), ("r", r)]))
dump("many", {"layer.%d.w" % i: torch.full((2,), float(i)) for i in range(300)})
dump("non_tensor", {"w": torch.ones(1), "step": 3})
dump("nested", {"model": {"w": torch.ones(1)}})
dump("legacy", {"w": torch.ones(2)}, _use_new_zipfile_serialization=False)


class Hostile:
    def __reduce__(self):
        return (os.system, ("touch " + os.path.join(out, "pwned"),))


torch.save({"w": torch.ones(1), "x": Hostile()}, os.path.join(out, "hostile.bin"))

with open(os.path.join(out, "manifest.json"), "w") as f:
    json.dump(manifest, f)
)PY";

// The fixtures are written once and shared by every TorchLoad test, which is why the state is
// static. Tests only read them or add files under new names, so their order does not matter. The
// Unpickler test below does not use this class and runs without Python.
class TorchLoad : public ::testing::Test {
 protected:
  // Leaves one of three states for SetUp to tell apart: skip_reason_ set (no torch), manifest_ set
  // (fixtures ready), or both null (the script failed).
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    std::string out;
    // Probing apart from the script keeps a machine without torch a skip, while an error in the
    // script itself stays a failure.
    if (vorlen::testing::run_command({kPython, "-c", "import torch"}, &out, 120) != 0) {
      skip_reason_ = new std::string(std::string(kPython) + " has no torch: " + out);
      return;
    }
    write_bytes(dir_->file("make_fixtures.py"), kFixtureScript);
    const int rc = vorlen::testing::run_command({kPython, dir_->file("make_fixtures.py"), dir_->path()}, &out, 300);
    // A fatal assertion only returns from this function. manifest_ then stays null, which SetUp
    // reports for any test that still starts.
    ASSERT_EQ(rc, 0) << out;
    // The script writes manifest.json last, so a manifest that parses means that every fixture
    // before it was written.
    manifest_ = new nlohmann::json(nlohmann::json::parse(read_bytes(dir_->file("manifest.json"))));
  }
  // Resetting the pointers matters when the suite is set up again in one process, as with
  // --gtest_repeat: a stale skip_reason_ would make SetUp read freed memory. Deleting the ones
  // that were never set is harmless.
  static void TearDownTestSuite() {
    delete manifest_;
    delete skip_reason_;
    delete dir_;
    manifest_ = nullptr;
    skip_reason_ = nullptr;
    dir_ = nullptr;
  }
  void SetUp() override {
    // Must come before the manifest check, because a skipped suite has a null manifest_ as well.
    if (skip_reason_ != nullptr) GTEST_SKIP() << *skip_reason_;
    ASSERT_NE(manifest_, nullptr) << "fixtures were not written";
  }

  // Works for hostile too, which has a file but no manifest entry and so cannot go through
  // load_and_check.
  static std::string fixture(const std::string& name) { return dir_->file(name + ".bin"); }

  // Loads fixture `name` and checks keys, order, dtypes, shapes, views and bytes.
  static TensorDict load_and_check(const std::string& name) {
    const TensorDict got = torch_load(fixture(name));
    const auto& m = manifest_->at(name);
    // Order is checked here and not in the loop below: the keys array keeps the order of the saved
    // dict, while items() walks a JSON object sorted by key, so "layer.10.w" comes before
    // "layer.2.w".
    EXPECT_EQ(got.keys(), m.at("keys").get<std::vector<std::string>>()) << name;
    for (const auto& [key, e] : m.at("tensors").items()) {
      SCOPED_TRACE(name + ":" + key);
      const at::Tensor* t = got.find(key);
      if (t == nullptr) {
        ADD_FAILURE() << "missing";
        continue;
      }
      EXPECT_EQ(c10::toString(t->scalar_type()), dtype_name(e.at("dtype").get<std::string>()));
      EXPECT_EQ(t->sizes().vec(), e.at("shape").get<std::vector<int64_t>>());
      // Strides and offsets show that a view was rebuilt as a view and not copied. The transposed
      // fixture, base[2:14].view(3, 4).t(), has shape [4, 3], stride [1, 4] and offset 2.
      EXPECT_EQ(t->strides().vec(), e.at("stride").get<std::vector<int64_t>>());
      EXPECT_EQ(t->storage_offset(), e.at("offset").get<int64_t>());
      EXPECT_FALSE(t->requires_grad());
      // The script also made each tensor contiguous before dumping it, so both sides are in
      // row-major order whatever the strides. The named tensor keeps a possible copy alive while
      // its bytes are read.
      const at::Tensor c = t->contiguous();
      const std::string bytes(static_cast<const char*>(c.data_ptr()), size_t(c.nbytes()));
      EXPECT_EQ(bytes, read_bytes(dir_->file(e.at("raw").get<std::string>())));
    }
    return got;
  }

  // "torch.float32" -> "Float" (LibTorch's scalar type names).
  static std::string dtype_name(const std::string& py) {
    // A dtype added to the fixtures needs an entry here, since at() throws for an unknown name.
    static const std::map<std::string, std::string> names = {
        {"torch.float32", "Float"},  {"torch.float16", "Half"}, {"torch.bfloat16", "BFloat16"},
        {"torch.float64", "Double"}, {"torch.int64", "Long"},   {"torch.int32", "Int"},
        {"torch.int16", "Short"},    {"torch.int8", "Char"},    {"torch.uint8", "Byte"},
        {"torch.bool", "Bool"}};
    return names.at(py);
  }

  // The message must name the file as well as the cause. Only FormatError is caught, so an
  // exception of another type fails the test.
  static void expect_format_error(const std::string& path, const std::string& piece) {
    try {
      torch_load(path);
      ADD_FAILURE() << path << ": loaded";
    } catch (const FormatError& e) {
      const std::string msg = e.what();
      EXPECT_NE(msg.find(path), std::string::npos) << msg;
      EXPECT_NE(msg.find(piece), std::string::npos) << msg;
    }
  }

  static TempDir* dir_;
  static nlohmann::json* manifest_;
  static std::string* skip_reason_;
};

TempDir* TorchLoad::dir_ = nullptr;
nlohmann::json* TorchLoad::manifest_ = nullptr;
std::string* TorchLoad::skip_reason_ = nullptr;

// A module's state_dict() is an OrderedDict with an extra _metadata attribute, which is pickled
// along with the entries. The manifest lists the entries alone, so the metadata must not turn up
// as a key.
TEST_F(TorchLoad, ModuleStateDictOrderedDictWithMetadata) { load_and_check("state_dict"); }

TEST_F(TorchLoad, PlainDictsOfEveryDtypeIncludingOneEntryAndManyEntries) {
  // Includes a 0-dim tensor, an empty one and a dimension of 70000, which is too large for the
  // pickle's one- and two-byte integer opcodes.
  load_and_check("mixed");
  // Pickle stores a lone dict item with SETITEM, and several with a mark and SETITEMS, so this
  // takes a different opcode from the other dicts.
  load_and_check("one_entry");
  const TensorDict many = load_and_check("many");
  EXPECT_EQ(many.size(), 300u);
}

// In Python p and r require gradients and q does not; load_and_check expects requires_grad to be
// false for all three.
TEST_F(TorchLoad, ParametersBecomePlainTensors) { load_and_check("parameters"); }

TEST_F(TorchLoad, ViewsAndSharedStorageAreRebuilt) {
  const TensorDict v = load_and_check("views");
  // All four share the saved storage, as they did in Python.
  const void* storage = v["base"].storage().data();
  // Compares the start of the storage, not data_ptr(), which would differ by the view's offset, 5
  // elements for "row".
  for (const char* k : {"transposed", "row", "strided"}) EXPECT_EQ(v[k].storage().data(), storage) << k;
  // Writing through one tensor and reading through another proves that the memory is really
  // shared.
  v["base"].fill_(-1);
  EXPECT_TRUE(v["transposed"].eq(-1).all().item<bool>());
  // A slice saved alone keeps its offset into the whole saved storage.
  const TensorDict s = load_and_check("slice_alone");
  // torch.save writes the whole storage behind a slice: 10 doubles, 80 bytes, although the slice
  // has 4 values.
  EXPECT_EQ(s["s"].storage().nbytes(), 10u * 8u);
  EXPECT_TRUE(torch::equal(s["s"], torch::arange(3, 7, torch::kFloat64)));
}

TEST_F(TorchLoad, SelectedKeysOnly) {
  const TensorDict all = torch_load(fixture("mixed"));
  // The request is deliberately out of file order and names a key that does not exist, which is
  // left out of the result without an error.
  const TensorDict some = torch_load(fixture("mixed"), std::vector<std::string>{"i8", "nope", "bf16"});
  EXPECT_EQ(some.keys(), (std::vector<std::string>{"bf16", "i8"}));  // file order
  EXPECT_TRUE(torch::equal(some["bf16"], all["bf16"]));
  EXPECT_TRUE(torch::equal(some["i8"], all["i8"]));
}

TEST_F(TorchLoad, HostileGlobalIsRefusedAndNeverRun) {
  // On POSIX systems os.system belongs to the module posix, so that is the name the pickle
  // carries.
  expect_format_error(fixture("hostile"), "refusing to load global 'posix.system'");
  // access() returns 0 if the file exists, so any other result means that the touch command left
  // nothing behind.
  EXPECT_NE(::access(dir_->file("pwned").c_str(), F_OK), 0) << "the pickled command ran";
}

TEST_F(TorchLoad, UnsupportedFilesGiveClearErrors) {
  expect_format_error(fixture("legacy"), "is not a zip-format torch checkpoint (legacy format is not supported)");
  expect_format_error(fixture("non_tensor"), "entry 'step' is a int, not a tensor");
  expect_format_error(fixture("nested"), "entry 'model' is a dict, not a tensor");
  expect_format_error(dir_->file("absent.bin"), "cannot open");
  // A zip cut short.
  const std::string whole = read_bytes(fixture("one_entry"));
  // A zip's central directory sits at its end, so the first half still begins like a zip but has
  // lost its index. That gives a different error from the legacy file.
  write_bytes(dir_->file("truncated.bin"), whole.substr(0, whole.size() / 2));
  expect_format_error(dir_->file("truncated.bin"), "cannot read torch checkpoint");
}

// ---- the unpickler on hand-made pickles --------------------------------------------------

std::string binunicode(const std::string& s) {
  // BINUNICODE is the opcode X, a four-byte little-endian length and the text: "w" becomes X 01 00
  // 00 00 w.
  std::string out = "X";
  for (int i = 0; i < 4; ++i) out += char((s.size() >> (8 * i)) & 0xFF);
  return out + s;
}

// {'w': _rebuild_tensor_v2(FloatStorage '0' of `numel`, offset, size, stride, False, OrderedDict())}
std::string tensor_pickle(int numel, int offset, const std::string& size, const std::string& stride) {
  // The two marks open the argument tuple and, inside it, the persistent id that Q resolves to a
  // storage. K takes one unsigned byte, so numel and offset must be 0 to 255; size and stride
  // arrive already encoded. "\x89" is a literal of its own because the c after it would be read as
  // another hex digit.
  return std::string("\x80\x02}(") + binunicode("w") + "ctorch._utils\n_rebuild_tensor_v2\n((" + binunicode("storage") +
         "ctorch\nFloatStorage\n" + binunicode("0") + binunicode("cpu") + "K" + char(numel) + "tQK" + char(offset) +
         size + stride +
         "\x89"
         "ccollections\nOrderedDict\n)RtRu.";
}

TEST(Unpickler, MalformedPicklesAreFormatErrors) {
  // Returns the floats 0, 1, 2, 3 (16 bytes) whatever size the pickle declares, and checks that
  // storage key '0' is looked up as "data/0".
  const RecordLoader four_floats = [](const std::string& name) {
    EXPECT_EQ(name, "data/0");
    return at::arange(4, at::kFloat).storage();
  };
  const std::string k1 = std::string("K\x01") + "\x85";  // (1,)
  const std::string k2 = std::string("K\x02") + "\x85";  // (2,)
  const std::string k3 = std::string("K\x03") + "\x85";  // (3,)
  struct Case {
    const char* what;
    std::string pickle;
    const char* expect;
  };
  // The storage holds indices 0 to 3. Offset 2 with size 3 and stride 1 ends at 2 + 2·1 = 4, and
  // offset 0 with stride 2 at 0 + 2·2 = 4, both one too far. Five declared floats need 20 bytes,
  // but the record has 16.
  const std::vector<Case> cases = {
      {"view beyond storage", tensor_pickle(4, 2, k3, k1), "reaches beyond"},
      {"stride beyond storage", tensor_pickle(4, 0, k3, k2), "reaches beyond"},
      {"record size mismatch", tensor_pickle(5, 0, k1, k1), "expected 20"},
      {"unsupported opcode", "\x80\x02}\x93.", "unsupported pickle opcode 0x93"},
      {"stack underflow", "\x80\x02s.", "underflow"},
      {"undefined memo", "\x80\x02h\x05.", "memo entry 5"},
      {"truncated", "\x80\x02X\xff\x00\x00\x00ab", "ends unexpectedly"},
      {"no STOP", "\x80\x02}", "ends unexpectedly"},
      {"top level list", "\x80\x02].", "holds a list"},
      {"non-string key", "\x80\x02}K\x01K\x02s.", "dict key is a int"},
      {"builtins eval",
       "\x80\x02"
       "cbuiltins\neval\n.",
       "refusing to load global 'builtins.eval'"},
      {"torch function",
       "\x80\x02"
       "ctorch\nload\n.",
       "refusing to load global 'torch.load'"},
      {"calling a storage type",
       "\x80\x02"
       "ctorch\nFloatStorage\n)R.",
       "cannot be called"},
  };
  for (const auto& c : cases) {
    try {
      unpickle_tensor_dict(reinterpret_cast<const uint8_t*>(c.pickle.data()), c.pickle.size(), four_floats, "ckpt.bin");
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const FormatError& e) {
      const std::string msg = e.what();
      EXPECT_NE(msg.find("ckpt.bin"), std::string::npos) << c.what << ": " << msg;
      EXPECT_NE(msg.find(c.expect), std::string::npos) << c.what << ": " << msg;
    }
  }
  // The well-formed version of the same pickle loads.
  const std::string ok = tensor_pickle(4, 1, k3, k1);
  // Offset 1 with size 3 ends at index 3, the last valid one. This shows that the bounds cases
  // above fail because of their numbers and not because of how the pickle is built.
  const TensorDict d =
      unpickle_tensor_dict(reinterpret_cast<const uint8_t*>(ok.data()), ok.size(), four_floats, "ckpt.bin");
  EXPECT_TRUE(torch::equal(d["w"], torch::tensor({1.f, 2.f, 3.f})));
  // Entries not asked for never have their records read.
  int reads = 0;
  const RecordLoader counting = [&](const std::string& name) {
    ++reads;
    return four_floats(name);
  };
  // The filter rejects every key, so the entry is still parsed but its storage must not be
  // fetched.
  const auto none = unpickle_tensor_dict(reinterpret_cast<const uint8_t*>(ok.data()), ok.size(), counting, "ckpt.bin",
                                         [](const std::string&) { return false; });
  EXPECT_TRUE(none.is_empty());
  EXPECT_EQ(reads, 0);
}

}  // namespace
}  // namespace vorlen::io
