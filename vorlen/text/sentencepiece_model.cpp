/*
 * Turns the bytes of a serialized model into a SentencePieceModel in a single forward pass.
 * parse_sentencepiece_model() walks the outer message with a Fields reader and hands the bytes of
 * each nested message it knows to a parser that runs a Fields of its own over them, so bounds are
 * kept per message. A setting that is absent keeps the default of the struct, and one that is
 * repeated takes its last value. The readers throw Bad, which becomes a FormatError with the file
 * name at the top.
 */
#include "vorlen/text/sentencepiece_model.h"

#include <cstring>

#include "vorlen/common/errors.h"

namespace vorlen::text {
namespace {

// Carries only the reason; the readers below do not know the file name, so
// parse_sentencepiece_model() adds it.
struct Bad {
  std::string what;
};

// One protobuf message: fields in order, each a varint, a length-delimited run of bytes, or
// a fixed 32- or 64-bit value.
class Fields {
 public:
  explicit Fields(std::string_view b) : b_(b) {}
  // next() fills only the member that matches `wire`; the others keep what an earlier field left,
  // so expect_wire() has to come before a value is used.
  struct Field {
    uint32_t number = 0;
    int wire = 0;
    uint64_t varint = 0;     // wire 0
    std::string_view bytes;  // wire 2
    uint32_t fixed32 = 0;    // wire 5
  };
  bool next(Field& f) {
    if (pos_ == b_.size()) return false;
    const uint64_t key = varint();
    // The key packs both parts: 0x0A is 10, so the number is 10 >> 3 = 1 and the wire type 10 & 7
    // = 2.
    f.number = static_cast<uint32_t>(key >> 3);
    f.wire = static_cast<int>(key & 7);
    if (f.number == 0 || key >> 32) throw Bad{"a field number of 0 or beyond 2^29"};
    switch (f.wire) {
      case 0:
        f.varint = varint();
        break;
      case 1:
        take(8);
        break;
      case 2: {
        const uint64_t n = varint();
        // Compared with the bytes left rather than as pos_ + n, which could wrap for a huge n;
        // pos_ stays within the size, so the subtraction cannot.
        if (n > b_.size() - pos_) throw Bad{str_cat("field ", f.number, " runs past the end of its message")};
        f.bytes = b_.substr(pos_, n);
        pos_ += n;
        break;
      }
      case 5:
        std::memcpy(&f.fixed32, take(4), 4);
        break;
      default:
        throw Bad{str_cat("field ", f.number, " has wire type ", f.wire)};
    }
    return true;
  }

 private:
  uint64_t varint() {
    uint64_t v = 0;
    // Seven bits per byte, lowest group first: 0xAC 0x02 gives 0x2C + (2 << 7) = 44 + 256 = 300.
    // Shifts 0 to 63 allow ten bytes.
    for (int shift = 0; shift < 64; shift += 7) {
      if (pos_ == b_.size()) throw Bad{"a number runs past the end of its message"};
      const auto c = static_cast<uint8_t>(b_[pos_++]);
      v |= uint64_t{c & 0x7Fu} << shift;
      if (c < 0x80) return v;
    }
    throw Bad{"a number longer than ten bytes"};
  }
  const char* take(size_t n) {
    if (n > b_.size() - pos_) throw Bad{"a fixed-size field runs past the end of its message"};
    const char* p = b_.data() + pos_;
    pos_ += n;
    return p;
  }
  std::string_view b_;
  size_t pos_ = 0;
};

void expect_wire(const Fields::Field& f, int wire, const char* name) {
  if (f.wire != wire) throw Bad{str_cat(name, " (field ", f.number, ") has wire type ", f.wire, ", not ", wire)};
}

SentencePieceModel::Piece parse_piece(std::string_view b) {
  SentencePieceModel::Piece p;
  Fields fields(b);
  for (Fields::Field f; fields.next(f);) {
    if (f.number == 1) {
      expect_wire(f, 2, "piece");
      p.text = std::string(f.bytes);
    } else if (f.number == 2) {
      expect_wire(f, 5, "score");
      // The wire carries the bits of a float, so they are copied; a conversion from uint32_t would
      // give a different number.
      std::memcpy(&p.score, &f.fixed32, 4);
    } else if (f.number == 3) {
      expect_wire(f, 0, "type");
      if (f.varint < 1 || f.varint > 6) throw Bad{str_cat("piece '", p.text, "' has the unknown type ", f.varint)};
      p.type = static_cast<SentencePieceModel::PieceType>(f.varint);
    }
  }
  return p;
}

bool as_bool(const Fields::Field& f, const char* name) {
  expect_wire(f, 0, name);
  return f.varint != 0;
}

std::string as_string(const Fields::Field& f, const char* name) {
  expect_wire(f, 2, name);
  return std::string(f.bytes);
}

void parse_trainer_spec(std::string_view b, SentencePieceModel& m) {
  Fields fields(b);
  for (Fields::Field f; fields.next(f);) {
    switch (f.number) {
      case 3:
        expect_wire(f, 0, "trainer_spec.model_type");
        // Capped before narrowing, so a value above the range of int cannot wrap into a known
        // model type.
        m.model_type = static_cast<int>(std::min<uint64_t>(f.varint, 1000));
        break;
      case 24:
        m.treat_whitespace_as_suffix = as_bool(f, "trainer_spec.treat_whitespace_as_suffix");
        break;
      case 35:
        m.byte_fallback = as_bool(f, "trainer_spec.byte_fallback");
        break;
      case 44:
        m.unk_surface = as_string(f, "trainer_spec.unk_surface");
        break;
      case 46:
        m.bos_piece = as_string(f, "trainer_spec.bos_piece");
        break;
      case 47:
        m.eos_piece = as_string(f, "trainer_spec.eos_piece");
        break;
      default:
        break;
    }
  }
}

void parse_normalizer_spec(std::string_view b, SentencePieceModel& m, bool denormalizer) {
  Fields fields(b);
  for (Fields::Field f; fields.next(f);) {
    if (denormalizer) {
      if (f.number == 2) m.denormalizer_charsmap = as_string(f, "denormalizer_spec.precompiled_charsmap");
      continue;
    }
    switch (f.number) {
      case 1:
        m.normalizer_name = as_string(f, "normalizer_spec.name");
        break;
      case 2:
        m.precompiled_charsmap = as_string(f, "normalizer_spec.precompiled_charsmap");
        break;
      case 3:
        m.add_dummy_prefix = as_bool(f, "normalizer_spec.add_dummy_prefix");
        break;
      case 4:
        m.remove_extra_whitespaces = as_bool(f, "normalizer_spec.remove_extra_whitespaces");
        break;
      case 5:
        m.escape_whitespaces = as_bool(f, "normalizer_spec.escape_whitespaces");
        break;
      default:
        break;
    }
  }
}

}  // namespace

SentencePieceModel parse_sentencepiece_model(std::string_view bytes, const std::string& file) {
  SentencePieceModel m;
  try {
    Fields fields(bytes);
    for (Fields::Field f; fields.next(f);) {
      if (f.number == 1) {
        expect_wire(f, 2, "pieces");
        // File order must be kept, as a piece's index is its id.
        m.pieces.push_back(parse_piece(f.bytes));
      } else if (f.number == 2) {
        expect_wire(f, 2, "trainer_spec");
        parse_trainer_spec(f.bytes, m);
      } else if (f.number == 3 || f.number == 5) {
        expect_wire(f, 2, f.number == 3 ? "normalizer_spec" : "denormalizer_spec");
        parse_normalizer_spec(f.bytes, m, f.number == 5);
      }
    }
    if (m.pieces.empty()) throw Bad{"no pieces"};
  } catch (const Bad& e) {
    throw FormatError(str_cat(file, ": not a SentencePiece model (", e.what, ")"));
  }
  return m;
}

}  // namespace vorlen::text
