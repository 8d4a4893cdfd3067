/*
 * Loads a zip-format torch checkpoint into a TensorDict by running a small subset of the pickle
 * machine. torch_load() checks the signature and the zip directory, opens the archive through
 * FileReadAdapter and passes data.pkl with a record loader to Unpickler. There execute() runs the
 * opcodes and merely describes storages and tensors, checking their bounds; to_tensor_dict() then
 * walks the resulting dict, and build() reads the records behind the wanted tensors. The directory
 * check must precede the zip reader, and execute() must finish before build() holds references
 * into the arenas.
 */
#include "vorlen/io/torch_pickle.h"

#include <ATen/ATen.h>
#include <caffe2/serialize/inline_container.h>
#include <caffe2/serialize/read_adapter_interface.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "vorlen/common/errors.h"
#include "vorlen/io/read_file.h"

namespace vorlen::io {
namespace {

// Values live in arenas owned by the unpickler and refer to each other by index, so
// copying a value (BINGET) is cheap and tearing down a deeply nested or cyclic structure
// never recurses.
enum class Kind : uint8_t { None, Bool, Int, Float, Str, Tuple, List, Dict, Global, Storage, Tensor };

// The complete set of globals a pickle may name. resolve_global() stores one of these in
// Value::ref, and call() and persistent_load() switch on it or compare it.
enum class Callable : uint8_t {
  OrderedDict,
  RebuildTensorV2,
  RebuildTensor,
  RebuildParameter,
  RebuildParameterWithState,
  StorageType,
};

// Which fields count depends on kind. Copies share the arena entry, so an item added through one
// copy of a list or dict is seen through all of them, including those in the memo.
struct Value {
  Kind kind = Kind::None;
  int64_t i = 0;  // Bool/Int value; scalar type of a storage type global
  double f = 0;
  uint32_t ref = 0;  // index into the arena of its kind; Callable for Global
};

// A storage named by the pickle; its record is read only when a returned tensor needs it.
struct StorageEntry {
  // The record is named "data/" plus this key; persistent_load() limits what the key may contain.
  std::string key;
  at::ScalarType dtype;
  // Element count claimed by the pickle. build() compares it with the record's real size before a
  // view is made.
  int64_t numel;
  c10::Storage storage;  // empty until loaded
  bool loaded = false;
};

// A tensor described by the pickle, built on its storage when it is returned.
struct TensorEntry {
  uint32_t storage;
  // Counted in elements of the storage's dtype, not in bytes, like the sizes and strides.
  int64_t offset;
  std::vector<int64_t> sizes, strides;
  // Undefined until build() fills it. Later requests return the same tensor, so two dict keys
  // naming one tensor share it.
  at::Tensor built;
};

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::None:
      return "None";
    case Kind::Bool:
      return "bool";
    case Kind::Int:
      return "int";
    case Kind::Float:
      return "float";
    case Kind::Str:
      return "str";
    case Kind::Tuple:
      return "tuple";
    case Kind::List:
      return "list";
    case Kind::Dict:
      return "dict";
    case Kind::Global:
      return "global";
    case Kind::Storage:
      return "storage";
    case Kind::Tensor:
      return "tensor";
  }
  return "?";
}

struct StorageTypeName {
  const char* name;
  at::ScalarType type;
};
// Maps a storage class in module torch to its element type. A storage class that isn't listed is
// refused by resolve_global().
constexpr StorageTypeName kStorageTypes[] = {
    {"FloatStorage", at::kFloat},
    {"DoubleStorage", at::kDouble},
    {"HalfStorage", at::kHalf},
    {"BFloat16Storage", at::kBFloat16},
    {"LongStorage", at::kLong},
    {"IntStorage", at::kInt},
    {"ShortStorage", at::kShort},
    {"CharStorage", at::kChar},
    {"ByteStorage", at::kByte},
    {"BoolStorage", at::kBool},
    {"ComplexFloatStorage", at::kComplexFloat},
    {"ComplexDoubleStorage", at::kComplexDouble},
};

class Unpickler {
 public:
  // Keeps references to the loader, the file name and the filter and doesn't copy the pickle
  // bytes, so all of them must outlive run().
  Unpickler(const uint8_t* data, size_t size, const RecordLoader& load_record, const std::string& file,
            const std::function<bool(const std::string&)>& wanted)
      : data_(data), size_(size), load_record_(load_record), file_(file), wanted_(wanted) {}

  TensorDict run() {
    // No record is loaded during this step; the loader is first called from to_tensor_dict().
    const Value top = execute();
    return to_tensor_dict(top);
  }

 private:
  // ---- errors and input ------------------------------------------------------------------
  [[noreturn]] void fail(const std::string& problem) const {
    // op_pos_ is the start of the opcode being run, not the read position. Errors found after
    // execution report the position of STOP.
    throw FormatError(
        str_cat("cannot read torch checkpoint '", file_, "': ", problem, " (pickle offset ", op_pos_, ")"));
  }

  const uint8_t* take(size_t n) {
    // pos_ never exceeds size_, so the subtraction can't wrap, whereas pos_ + n might for a large
    // n.
    if (n > size_ - pos_) fail("pickle data ends unexpectedly");
    const uint8_t* p = data_ + pos_;
    pos_ += n;
    return p;
  }
  // Little-endian for n up to 8: bytes 01 02 give 0x0201, which is 513.
  uint64_t read_le(size_t n) {
    const uint8_t* p = take(n);
    uint64_t v = 0;
    for (size_t k = n; k-- > 0;) v = (v << 8) | p[k];
    return v;
  }
  std::string read_line() {
    // The newline must turn up within 512 bytes or the remaining data, whichever is shorter, so a
    // name has at most 511 bytes.
    const void* nl = std::memchr(data_ + pos_, '\n', std::min<size_t>(size_ - pos_, 512));
    if (nl == nullptr) fail("GLOBAL name is not terminated");
    const size_t len = size_t(static_cast<const uint8_t*>(nl) - (data_ + pos_));
    std::string s(reinterpret_cast<const char*>(take(len)), len);
    // Skips the newline, which isn't part of the name.
    take(1);
    return s;
  }

  // ---- stack -----------------------------------------------------------------------------
  Value pop() {
    // Values below the latest mark are out of reach until pop_to_mark() removes that mark; without
    // this an opcode could eat into an outer group and leave the mark beyond the stack's end.
    if (stack_.size() <= floor()) fail("pickle stack underflow");
    Value v = stack_.back();
    stack_.pop_back();
    return v;
  }
  // The reference goes stale when the stack grows, so callers use it at once.
  Value& top() {
    if (stack_.size() <= floor()) fail("pickle stack underflow");
    return stack_.back();
  }
  size_t floor() const { return marks_.empty() ? 0 : marks_.back(); }
  // Returns the values above the latest mark in push order and removes the mark. An empty group is
  // valid and gives an empty vector.
  std::vector<Value> pop_to_mark() {
    if (marks_.empty()) fail("pickle MARK missing");
    const size_t m = marks_.back();
    marks_.pop_back();
    std::vector<Value> items(stack_.begin() + std::ptrdiff_t(m), stack_.end());
    stack_.resize(m);
    return items;
  }
  void push(Value v) { stack_.push_back(v); }

  // The make_ functions append to an arena and return its last index. Growth may move entries, so
  // a reference from str() or tuple() must not be held across a call that adds to the same arena;
  // indices stay valid.
  Value make_str(std::string s) {
    strings_.push_back(std::move(s));
    return Value{Kind::Str, 0, 0, uint32_t(strings_.size() - 1)};
  }
  Value make_seq(Kind kind, std::vector<Value> items) {
    seqs_.push_back(std::move(items));
    return Value{kind, 0, 0, uint32_t(seqs_.size() - 1)};
  }
  Value make_dict() {
    dicts_.emplace_back();
    return Value{Kind::Dict, 0, 0, uint32_t(dicts_.size() - 1)};
  }
  Value make_tensor(TensorEntry t) {
    tensors_.push_back(std::move(t));
    return Value{Kind::Tensor, 0, 0, uint32_t(tensors_.size() - 1)};
  }

  const std::string& str(const Value& v, const char* what) {
    if (v.kind != Kind::Str) fail(str_cat(what, " is a ", kind_name(v.kind), ", expected a str"));
    return strings_[v.ref];
  }
  // A bool is refused here, although Python would accept one as an integer.
  int64_t integer(const Value& v, const char* what) {
    if (v.kind != Kind::Int) fail(str_cat(what, " is a ", kind_name(v.kind), ", expected an int"));
    return v.i;
  }
  const std::vector<Value>& tuple(const Value& v, const char* what) {
    // Lists share the seqs_ arena with tuples, so the kind is the only thing that tells them
    // apart.
    if (v.kind != Kind::Tuple) fail(str_cat(what, " is a ", kind_name(v.kind), ", expected a tuple"));
    return seqs_[v.ref];
  }
  std::vector<int64_t> int_tuple(const Value& v, const char* what) {
    std::vector<int64_t> out;
    for (const Value& e : tuple(v, what)) out.push_back(integer(e, what));
    return out;
  }

  // ---- globals and calls -----------------------------------------------------------------
  Value resolve_global(const std::string& module, const std::string& name) {
    Value v{Kind::Global, 0, 0, 0};
    auto callable = [&](Callable c) {
      // Each return copies v, so for a storage type v.i must be set before this is called.
      v.ref = uint32_t(c);
      return v;
    };
    if (module == "collections" && name == "OrderedDict") return callable(Callable::OrderedDict);
    if (module == "torch._utils") {
      if (name == "_rebuild_tensor_v2") return callable(Callable::RebuildTensorV2);
      if (name == "_rebuild_tensor") return callable(Callable::RebuildTensor);
      if (name == "_rebuild_parameter") return callable(Callable::RebuildParameter);
      if (name == "_rebuild_parameter_with_state") return callable(Callable::RebuildParameterWithState);
    }
    if (module == "torch") {
      for (const auto& st : kStorageTypes) {
        if (name == st.name) {
          v.i = int64_t(st.type);
          return callable(Callable::StorageType);
        }
      }
    }
    // Any other global ends the load here, before something could be called through it.
    throw FormatError(str_cat("refusing to load global '", module, ".", name, "' from '", file_,
                              "': only tensors and (ordered) dicts of tensors can be loaded"));
  }

  Value call(const Value& fn, const Value& args_value) {
    if (fn.kind != Kind::Global) fail(str_cat("REDUCE on a ", kind_name(fn.kind), ", which is not callable"));
    // Python passes REDUCE arguments as one tuple, so anything else is an error.
    const std::vector<Value> args = tuple(args_value, "REDUCE argument");
    switch (Callable(fn.ref)) {
      case Callable::OrderedDict:
        if (!args.empty()) fail("OrderedDict called with arguments");
        return make_dict();
      case Callable::RebuildTensorV2:
        // (storage, storage_offset, size, stride, requires_grad, backward_hooks[, metadata])
        if (args.size() != 6 && args.size() != 7) fail("_rebuild_tensor_v2 takes 6 or 7 arguments");
        // Only the first four arguments are used; the gradient flag, hooks and metadata are
        // ignored.
        return rebuild_tensor(args);
      case Callable::RebuildTensor:
        // (storage, storage_offset, size, stride)
        if (args.size() != 4) fail("_rebuild_tensor takes 4 arguments");
        return rebuild_tensor(args);
      case Callable::RebuildParameter:
      case Callable::RebuildParameterWithState: {
        // (data, requires_grad, backward_hooks[, state]): the parameter is its data tensor.
        const size_t want = Callable(fn.ref) == Callable::RebuildParameter ? 3 : 4;
        if (args.size() != want) fail(str_cat("_rebuild_parameter takes ", want, " arguments"));
        if (args[0].kind != Kind::Tensor) fail("_rebuild_parameter data is not a tensor");
        // Returns the existing tensor's index, so a parameter and its data tensor are one entry
        // and are built once.
        return args[0];
      }
      case Callable::StorageType:
        fail("a storage type cannot be called");
    }
    fail("unknown callable");
  }

  Value rebuild_tensor(const std::vector<Value>& args) {
    if (args[0].kind != Kind::Storage) fail("tensor rebuilt from a value that is not a storage");
    const StorageEntry& st = storages_[args[0].ref];
    const int64_t offset = integer(args[1], "storage offset");
    const std::vector<int64_t> sizes = int_tuple(args[2], "tensor size");
    const std::vector<int64_t> strides = int_tuple(args[3], "tensor stride");
    const std::string where = str_cat("tensor on storage '", st.key, "'");
    // The loops below index both vectors with one counter, so the lengths must agree first.
    if (sizes.size() != strides.size()) fail(where + ": size and stride differ in length");
    if (offset < 0) fail(where + ": negative storage offset");
    bool empty = false;
    for (size_t d = 0; d < sizes.size(); ++d) {
      if (sizes[d] < 0 || strides[d] < 0) fail(where + ": negative size or stride");
      if (sizes[d] == 0) empty = true;
    }
    // The view must stay inside its storage.
    if (empty) {
      // No element is accessed, so the offset may equal the storage size; even an empty storage
      // can carry an empty tensor at offset 0.
      if (offset > st.numel) fail(where + ": storage offset beyond the storage");
    } else {
      // Index of the last element the view touches. Offset 2, size [3, 4], stride [4, 1] give 2 +
      // 2 * 4 + 3 * 1 = 13, so the storage needs at least 14 elements. A scalar has no dimensions
      // and touches just its offset.
      int64_t last = offset;
      bool overflow = false;
      for (size_t d = 0; d < sizes.size(); ++d) {
        int64_t span;
        overflow |= __builtin_mul_overflow(sizes[d] - 1, strides[d], &span);
        overflow |= __builtin_add_overflow(last, span, &last);
      }
      // The flag is tested first because a wrapped sum could look small enough to pass.
      if (overflow || last >= st.numel) {
        fail(str_cat(where, ": view (offset ", offset, ", size ", c10::IntArrayRef(sizes), ", stride ",
                     c10::IntArrayRef(strides), ") reaches beyond its ", st.numel, " elements"));
      }
    }
    return make_tensor(TensorEntry{args[0].ref, offset, sizes, strides, at::Tensor()});
  }

  // Reads the tensor's storage record (once per storage) and views it as saved.
  const at::Tensor& build(uint32_t index) {
    // References into tensors_ and storages_ hold here because execution is over and neither arena
    // grows any more.
    TensorEntry& te = tensors_[index];
    if (te.built.defined()) return te.built;
    StorageEntry& st = storages_[te.storage];
    if (!st.loaded) {
      // Can't wrap: persistent_load() checked this same product when it created the entry.
      const uint64_t nbytes = uint64_t(st.numel) * c10::elementSize(st.dtype);
      st.storage = load_record_("data/" + st.key);
      // rebuild_tensor() checked views against the claimed element count, so a shorter record
      // would let them reach past the real memory.
      if (uint64_t(st.storage.nbytes()) != nbytes) {
        fail(str_cat("record data/", st.key, " holds ", st.storage.nbytes(), " bytes, expected ", nbytes, " (",
                     st.numel, " elements of ", st.dtype, ")"));
      }
      st.loaded = true;
    }
    te.built = at::empty({0}, at::TensorOptions().dtype(st.dtype));
    // Tensors on the same storage end up sharing its memory, so views and tied weights stay tied
    // as in the saved model.
    te.built.set_(st.storage, te.offset, te.sizes, te.strides);
    return te.built;
  }

  // ('storage', storage_type, key, location, numel) -> the record data/<key>, loaded once.
  Value persistent_load(const Value& pid_value) {
    const std::vector<Value> pid = tuple(pid_value, "persistent id");
    if (pid.size() != 5) fail("persistent id is not a 5-tuple");
    if (str(pid[0], "persistent id tag") != "storage") fail("persistent id is not a storage");
    if (pid[1].kind != Kind::Global || Callable(pid[1].ref) != Callable::StorageType) {
      fail("persistent id does not name a storage type");
    }
    const auto dtype = at::ScalarType(pid[1].i);
    const std::string key = str(pid[2], "storage key");
    str(pid[3], "storage location");  // any device: everything is loaded to the CPU
    const int64_t numel = integer(pid[4], "storage size");
    // The key is appended to "data/" to form a record name, so a slash is refused, as are empty
    // and overlong keys.
    if (key.empty() || key.find('/') != std::string::npos || key.size() > 64) {
      fail("storage key '" + key.substr(0, 64) + "' is not a plain record name");
    }
    if (numel < 0) fail("negative storage size");
    const auto found = storage_index_.find(key);
    if (found != storage_index_.end()) {
      const StorageEntry& e = storages_[found->second];
      // Views were checked against the first description of this storage; a second one with
      // another type or size would undo that.
      if (e.dtype != dtype || e.numel != numel) {
        fail("storage '" + key + "' is referenced with different types or sizes");
      }
      return Value{Kind::Storage, 0, 0, found->second};
    }
    const size_t elsize = c10::elementSize(dtype);
    uint64_t nbytes;
    // Only the overflow result matters here. It keeps the later byte count in build() from
    // wrapping.
    if (__builtin_mul_overflow(uint64_t(numel), uint64_t(elsize), &nbytes)) fail("storage size overflows");
    storages_.push_back(StorageEntry{key, dtype, numel, c10::Storage(), false});
    storage_index_[key] = uint32_t(storages_.size() - 1);
    return Value{Kind::Storage, 0, 0, uint32_t(storages_.size() - 1)};
  }

  // ---- the machine -----------------------------------------------------------------------
  Value execute() {
    // Each round consumes at least one byte, so the loop ends at STOP or with an error when the
    // data runs out.
    while (true) {
      op_pos_ = pos_;
      const uint8_t op = *take(1);
      switch (op) {
        case 0x80: {  // PROTO
          const uint8_t proto = *take(1);
          if (proto > 5) fail(str_cat("unsupported pickle protocol ", int(proto)));
          break;
        }
        case '.':  // STOP
          // The top value is the result; anything below it is ignored.
          return pop();
        case '(':  // MARK
          // Records the current height, which becomes the floor for pop() and top().
          marks_.push_back(stack_.size());
          break;
        case '}':  // EMPTY_DICT
          push(make_dict());
          break;
        case ']':  // EMPTY_LIST
          push(make_seq(Kind::List, {}));
          break;
        case ')':  // EMPTY_TUPLE
          push(make_seq(Kind::Tuple, {}));
          break;
        case 't':  // TUPLE
          push(make_seq(Kind::Tuple, pop_to_mark()));
          break;
        case 0x85:    // TUPLE1
        case 0x86:    // TUPLE2
        case 0x87: {  // TUPLE3
          const size_t n = size_t(op - 0x84);
          std::vector<Value> items(n);
          // The last item is on top, so filling from the back restores the order in which they
          // were pushed.
          for (size_t k = n; k-- > 0;) items[k] = pop();
          push(make_seq(Kind::Tuple, std::move(items)));
          break;
        }
        case 'X': {  // BINUNICODE
          const size_t n = size_t(read_le(4));
          push(make_str(std::string(reinterpret_cast<const char*>(take(n)), n)));
          break;
        }
        case 0x8c: {  // SHORT_BINUNICODE
          const size_t n = size_t(read_le(1));
          push(make_str(std::string(reinterpret_cast<const char*>(take(n)), n)));
          break;
        }
        case 'K':  // BININT1
          push(Value{Kind::Int, int64_t(read_le(1))});
          break;
        case 'M':  // BININT2
          push(Value{Kind::Int, int64_t(read_le(2))});
          break;
        case 'J':  // BININT
          // Going through int32_t extends the sign: FF FF FF FF becomes -1, not 4294967295. The
          // one- and two-byte forms above are unsigned.
          push(Value{Kind::Int, int64_t(int32_t(uint32_t(read_le(4))))});
          break;
        case 0x8a: {  // LONG1: little-endian two's complement of n bytes
          const size_t n = size_t(read_le(1));
          if (n > 8) fail("integer wider than 64 bits");
          uint64_t v = n == 0 ? 0 : read_le(n);
          // Copies the sign bit into the missing upper bytes: the single byte FF reads as 255 and
          // becomes -1. Eight bytes need no extension, and shifting by 64 would be undefined. Zero
          // bytes mean 0.
          if (n > 0 && n < 8 && (v >> (8 * n - 1)) & 1) v |= ~uint64_t(0) << (8 * n);
          push(Value{Kind::Int, int64_t(v)});
          break;
        }
        case 'G': {  // BINFLOAT: big-endian double
          const uint8_t* p = take(8);
          uint64_t bits = 0;
          // Building the value from the first byte down gives the right bits on any host; memcpy
          // then reinterprets them as a double.
          for (int k = 0; k < 8; ++k) bits = (bits << 8) | p[k];
          Value v{Kind::Float};
          std::memcpy(&v.f, &bits, 8);
          push(v);
          break;
        }
        case 0x88:  // NEWTRUE
          push(Value{Kind::Bool, 1});
          break;
        case 0x89:  // NEWFALSE
          push(Value{Kind::Bool, 0});
          break;
        case 'N':  // NONE
          push(Value{Kind::None});
          break;
        case 'c': {  // GLOBAL
          const std::string module = read_line();
          const std::string name = read_line();
          push(resolve_global(module, name));
          break;
        }
        case 'R': {  // REDUCE
          // The arguments were pushed after the callable, so they come off first.
          const Value args = pop();
          const Value fn = pop();
          push(call(fn, args));
          break;
        }
        case 'Q':  // BINPERSID
          push(persistent_load(pop()));
          break;
        case 'q':  // BINPUT
          // The value stays on the stack. The memo's copy refers to the same arena entry, so a
          // dict memoized while empty shows the items added later.
          memo_[read_le(1)] = top();
          break;
        case 'r':  // LONG_BINPUT
          memo_[read_le(4)] = top();
          break;
        case 0x94:  // MEMOIZE
          // The implicit index is the number of entries so far, taken before this one is inserted.
          memo_[memo_.size()] = top();
          break;
        case 'h':    // BINGET
        case 'j': {  // LONG_BINGET
          const uint64_t idx = read_le(op == 'h' ? 1 : 4);
          const auto it = memo_.find(idx);
          if (it == memo_.end()) fail(str_cat("memo entry ", idx, " is not defined"));
          push(it->second);
          break;
        }
        case 's': {  // SETITEM
          // Value before key, the reverse of how they were pushed; the container stays on the
          // stack.
          const Value v = pop();
          const Value k = pop();
          set_items(top(), {k, v});
          break;
        }
        case 'u': {  // SETITEMS
          // The mark must go first, because the dict lies below it and top() wouldn't reach it.
          std::vector<Value> items = pop_to_mark();
          if (items.size() % 2 != 0) fail("SETITEMS with an odd number of values");
          set_items(top(), items);
          break;
        }
        case 'a': {  // APPEND
          const Value v = pop();
          append(top(), {v});
          break;
        }
        case 'e': {  // APPENDS
          std::vector<Value> items = pop_to_mark();
          append(top(), items);
          break;
        }
        case 'b': {  // BUILD: only an OrderedDict's state (its _metadata), which is ignored
          // The state has already been run as ordinary opcodes, so whatever it contains had to be
          // supported too.
          const Value state = pop();
          (void)state;
          if (top().kind != Kind::Dict) fail(str_cat("BUILD on a ", kind_name(top().kind)));
          break;
        }
        default:
          // High then low half of the opcode as hex digits: 0x95 is printed as 9 and 5.
          fail(str_cat("unsupported pickle opcode 0x", "0123456789abcdef"[op >> 4], "0123456789abcdef"[op & 15]));
      }
    }
  }

  void set_items(const Value& target, const std::vector<Value>& items) {
    if (target.kind != Kind::Dict) fail(str_cat("SETITEM on a ", kind_name(target.kind)));
    auto& d = dicts_[target.ref];
    // Pairs are kept in order with duplicates included; to_tensor_dict() decides what a repeated
    // key means.
    for (size_t k = 0; k + 1 < items.size(); k += 2) d.emplace_back(items[k], items[k + 1]);
  }
  void append(const Value& target, const std::vector<Value>& items) {
    if (target.kind != Kind::List) fail(str_cat("APPEND on a ", kind_name(target.kind)));
    auto& l = seqs_[target.ref];
    l.insert(l.end(), items.begin(), items.end());
  }

  TensorDict to_tensor_dict(const Value& top) {
    if (top.kind != Kind::Dict) {
      fail(str_cat("the checkpoint holds a ", kind_name(top.kind), ", expected a dict of tensors"));
    }
    TensorDict out;
    for (const auto& [k, v] : dicts_[top.ref]) {
      const std::string& key = str(k, "dict key");
      // Tested before the filter, so an entry that isn't a tensor fails the load even if its key
      // isn't wanted.
      if (v.kind != Kind::Tensor) {
        throw FormatError(str_cat("cannot read torch checkpoint '", file_, "': entry '", key, "' is a ",
                                  kind_name(v.kind), ", not a tensor"));
      }
      // Skipping before build() is what saves reading the storages that only unwanted tensors use.
      // An empty filter keeps everything.
      if (wanted_ && !wanted_(key)) continue;
      if (at::Tensor* existing = out.find(key)) {
        *existing = build(v.ref);  // a repeated key keeps its last value, as in Python
      } else {
        out.insert(key, build(v.ref));
      }
    }
    return out;
  }

  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  size_t op_pos_ = 0;
  const RecordLoader& load_record_;
  const std::string& file_;
  const std::function<bool(const std::string&)>& wanted_;

  std::vector<Value> stack_;
  std::vector<size_t> marks_;
  std::unordered_map<uint64_t, Value> memo_;
  std::vector<std::string> strings_;
  std::vector<std::vector<Value>> seqs_;  // tuples and lists
  std::vector<std::vector<std::pair<Value, Value>>> dicts_;
  std::vector<TensorEntry> tensors_;
  std::vector<StorageEntry> storages_;
  // Makes each key yield one storage entry, so its record is loaded at most once.
  std::unordered_map<std::string, uint32_t> storage_index_;
};

}  // namespace

namespace {

// The zip reader's view of a ReadFile. The zip reader is C code underneath, so nothing is
// thrown through it: a short read (the file was truncated after it was opened) or a failed
// one is kept here and reported in place of the zip reader's own error.
class FileReadAdapter : public caffe2::serialize::ReadAdapterInterface {
 public:
  explicit FileReadAdapter(std::shared_ptr<const ReadFile> file) : file_(std::move(file)) {}
  size_t size() const override { return size_t(file_->size()); }
  size_t read(uint64_t pos, void* buf, size_t n, const char* what) const override {
    try {
      file_->read_at(buf, n, pos);
      return n;
    } catch (const FormatError& e) {
      // Keeps the first failure, which is the cause; later ones may just follow from it. The 0
      // returned tells the zip reader that the read failed.
      if (error_.empty()) error_ = e.what();
      return 0;
    }
  }
  const std::string& error() const { return error_; }

 private:
  std::shared_ptr<const ReadFile> file_;
  // mutable because the interface declares read() const.
  mutable std::string error_;
};

}  // namespace

namespace {

uint64_t le(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int k = n; k-- > 0;) v = (v << 8) | p[k];
  return v;
}

// The zip reader allocates each record's size as its central directory states it, before
// reading a byte of it (the "version" record already in its constructor): a 1 KB archive that
// claims a 4 GB record would take 4 GB. So the central directory is checked first: every
// record's sizes and offset must lie within the file (a deflated record may expand at most
// 1032 times, deflate's limit), and sizes of 0xFFFFFFFF need the zip64 field that holds them.
void check_zip_records(const ReadFile& file) {
  const uint64_t size = file.size();
  auto bad = [&](const std::string& problem) {
    throw FormatError(str_cat("cannot read torch checkpoint '", file.path(), "': ", problem));
  };
  // End of central directory: 22 bytes plus a comment of up to 65535 bytes, at the end.
  const size_t tail_len = size_t(std::min<uint64_t>(size, 22 + 65535));
  // At most 65557 bytes are read, whatever the archive's size.
  std::vector<uint8_t> tail(tail_len);
  file.read_at(tail.data(), tail_len, size - tail_len);
  size_t eocd = std::string::npos;
  // Searches backwards from the last place where a full 22-byte record still fits, so the fields
  // read below stay inside tail. With fewer than 22 bytes the loop doesn't run.
  for (size_t i = tail_len >= 22 ? tail_len - 22 + 1 : 0; i-- > 0;)
    if (le(&tail[i], 4) == 0x06054b50) {
      eocd = i;
      break;
    }
  if (eocd == std::string::npos) bad("no zip end-of-central-directory record");
  uint64_t entries = le(&tail[eocd + 10], 2), cd_size = le(&tail[eocd + 12], 4), cd_offset = le(&tail[eocd + 16], 4);
  // One saturated field is enough to take all three values from the zip64 record.
  if (entries == 0xFFFF || cd_size == 0xFFFFFFFF || cd_offset == 0xFFFFFFFF) {
    // Zip64: a locator just before the record points to the zip64 end of central directory.
    if (eocd < 20 || le(&tail[eocd - 20], 4) != 0x07064b50) bad("zip64 archive without its locator");
    const uint64_t at = le(&tail[eocd - 20 + 8], 8);
    uint8_t rec[56];
    // at is compared with size first, since size - at would wrap for a larger value. The range
    // checks below use the same order.
    if (at > size || size - at < sizeof rec) bad("zip64 end-of-central-directory record lies outside the file");
    file.read_at(rec, sizeof rec, at);
    if (le(rec, 4) != 0x06064b50) bad("zip64 end-of-central-directory record is missing");
    entries = le(rec + 32, 8);
    cd_size = le(rec + 40, 8);
    cd_offset = le(rec + 48, 8);
  }
  if (cd_offset > size || cd_size > size - cd_offset) bad("the zip central directory lies outside the file");
  // Limits the allocation on the next line to 64 MiB.
  if (cd_size > (uint64_t(64) << 20)) bad(str_cat("a zip central directory of ", cd_size, " bytes is too large"));
  std::vector<uint8_t> cd(static_cast<size_t>(cd_size));
  file.read_at(cd.data(), cd.size(), cd_offset);
  size_t pos = 0;
  // entries may be any 64-bit number, but each round needs 46 more directory bytes, so the
  // directory's size bounds the loop.
  for (uint64_t e = 0; e < entries; ++e) {
    if (cd.size() - pos < 46 || le(&cd[pos], 4) != 0x02014b50) bad("the zip central directory is malformed");
    const uint8_t* h = &cd[pos];
    const uint64_t method = le(h + 10, 2), name_len = le(h + 28, 2), extra_len = le(h + 30, 2),
                   comment_len = le(h + 32, 2);
    uint64_t comp = le(h + 20, 4), uncomp = le(h + 24, 4), offset = le(h + 42, 4);
    // Once this holds, the name and extra field can be read and pos can't move past the end of cd.
    if (cd.size() - pos - 46 < name_len + extra_len + comment_len) bad("the zip central directory is malformed");
    const std::string name(reinterpret_cast<const char*>(h + 46), size_t(std::min<uint64_t>(name_len, 200)));
    // Zip64 extra field (id 1): the 64-bit values of those fields that read 0xFFFFFFFF, in order.
    bool need_uncomp = uncomp == 0xFFFFFFFF, need_comp = comp == 0xFFFFFFFF, need_offset = offset == 0xFFFFFFFF;
    for (const uint8_t *x = h + 46 + name_len, *end = x + extra_len; end - x >= 4;) {
      const uint64_t id = le(x, 2), len = le(x + 2, 2);
      // A field that claims more than what is left ends the scan; a size still waiting for its
      // value is then reported below.
      if (uint64_t(end - x - 4) < len) break;
      if (id == 1) {
        const uint8_t* v = x + 4;
        uint64_t left = len;
        // Consumes 8 bytes only for a field that was saturated. If offset alone reads 0xFFFFFFFF,
        // the first 8 bytes are the offset, not a size, so the order of the three calls matters.
        auto take = [&](bool& need, uint64_t& field) {
          if (need && left >= 8) {
            field = le(v, 8);
            v += 8;
            left -= 8;
            need = false;
          }
        };
        take(need_uncomp, uncomp);
        take(need_comp, comp);
        take(need_offset, offset);
      }
      x += 4 + len;
    }
    if (need_uncomp || need_comp || need_offset)
      bad(str_cat("zip record '", name, "' has 32-bit sizes of 0xFFFFFFFF without the zip64 field that holds them"));
    if (offset > size || comp > size - offset)
      bad(str_cat("zip record '", name, "' of ", comp, " bytes at offset ", offset, " lies outside the file (", size,
                  " bytes)"));
    // Stored records must have equal sizes. For others the division avoids overflowing comp *
    // 1032, and the + 1 allows for rounding: 100 stored bytes may claim up to 105263.
    if ((method == 0 && uncomp != comp) || (method != 0 && uncomp / 1032 > comp + 1))
      bad(str_cat("zip record '", name, "' claims ", uncomp, " bytes from ", comp, " stored"));
    pos += 46 + name_len + extra_len + comment_len;
  }
}

}  // namespace

TensorDict unpickle_tensor_dict(const uint8_t* data, size_t size, const RecordLoader& load_record,
                                const std::string& file, const std::function<bool(const std::string&)>& wanted) {
  // The Unpickler lives for this one expression, so the references it keeps to the arguments stay
  // valid.
  return Unpickler(data, size, load_record, file, wanted).run();
}

// nullptr gives an empty filter, which lets every tensor through.
TensorDict torch_load(const std::string& path) { return torch_load(path, nullptr); }

TensorDict torch_load(const std::string& path, const std::vector<std::string>& keys) {
  const std::unordered_set<std::string> want(keys.begin(), keys.end());
  // Requested names that the checkpoint lacks are simply absent from the result; no error is
  // raised. The lambda may refer to want because the call ends before want goes away.
  return torch_load(path, [&](const std::string& k) { return want.count(k) != 0; });
}

TensorDict torch_load(const std::string& path, const std::function<bool(const std::string&)>& wanted) {
  // The archive is read through our own descriptor: a regular file only, read with pread.
  auto file = std::make_shared<const ReadFile>(path, str_cat("torch checkpoint '", path, "'"));
  unsigned char magic[4] = {0, 0, 0, 0};
  if (file->read_some(magic, 4, 0) != 4 || std::memcmp(magic, "PK\x03\x04", 4) != 0) {
    throw FormatError(str_cat("'", path, "' is not a zip-format torch checkpoint (legacy format is not supported)"));
  }
  // Must stay ahead of the reader's construction, which already allocates from the directory's
  // sizes.
  check_zip_records(*file);
  // Declared outside the try block so the handlers can still ask it for a read error after the
  // reader is gone.
  const auto adapter = std::make_shared<FileReadAdapter>(file);
  try {
    caffe2::serialize::PyTorchStreamReader reader(adapter);
    if (!reader.hasRecord("data.pkl")) {
      throw FormatError(str_cat("cannot read torch checkpoint '", path, "': no data.pkl record"));
    }
    // pickle owns the bytes that the Unpickler reads in place, so it has to live until the call
    // below returns.
    auto [pickle, pickle_size] = reader.getRecord("data.pkl");
    const RecordLoader load = [&](const std::string& name) {
      if (!reader.hasRecord(name)) {
        throw FormatError(str_cat("cannot read torch checkpoint '", path, "': record ", name, " is missing"));
      }
      auto [ptr, size] = reader.getRecord(name);
      // The storage takes over the record's buffer without a copy, so the tensors stay valid after
      // the reader is destroyed.
      return c10::Storage(c10::Storage::use_byte_size_t(), size, std::move(ptr), nullptr, false);
    };
    return unpickle_tensor_dict(static_cast<const uint8_t*>(pickle.get()), pickle_size, load, path, wanted);
  } catch (const FormatError&) {
    // These messages already name the file, so they pass unchanged, without another prefix from
    // the handlers below.
    throw;
  } catch (const c10::Error& e) {
    // A failed read shows up in the zip reader as some archive error; the adapter's message gives
    // the real cause. c10::Error is a std::exception, so this handler must come before the general
    // one to leave out the backtrace.
    if (!adapter->error().empty()) throw FormatError(adapter->error());
    throw FormatError(str_cat("cannot read torch checkpoint '", path, "': ", e.what_without_backtrace()));
  } catch (const std::exception& e) {
    if (!adapter->error().empty()) throw FormatError(adapter->error());
    throw FormatError(str_cat("cannot read torch checkpoint '", path, "': ", e.what()));
  }
}

}  // namespace vorlen::io
