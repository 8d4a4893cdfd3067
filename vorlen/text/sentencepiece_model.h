// A SentencePiece tokenizer.model, read from its protobuf bytes: the pieces (string, score,
// type) and the trainer and normalizer settings that decide how text is cut. The file is a
// serialized ModelProto:
//
//   ModelProto       1: pieces (repeated SentencePiece)  2: trainer_spec  3: normalizer_spec
//                    5: denormalizer_spec
//   SentencePiece    1: piece (string)  2: score (float)  3: type (NORMAL 1, UNKNOWN 2,
//                    CONTROL 3, USER_DEFINED 4, UNUSED 5, BYTE 6; absent: NORMAL)
//   TrainerSpec      3: model_type (UNIGRAM 1, BPE 2, WORD 3, CHAR 4)  24: treat_whitespace_as_suffix
//                    35: byte_fallback  44: unk_surface  46: bos_piece  47: eos_piece
//   NormalizerSpec   1: name  2: precompiled_charsmap  3: add_dummy_prefix  4: remove_extra_whitespaces
//                    5: escape_whitespaces (the three default to true)
//
// Other fields are skipped. The reader checks every length against the bytes left, so a
// hostile file ends in a FormatError naming it, never in a read past its end.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vorlen::text {

struct SentencePieceModel {
  enum class PieceType : int { kNormal = 1, kUnknown = 2, kControl = 3, kUserDefined = 4, kUnused = 5, kByte = 6 };
  struct Piece {
    std::string text;
    float score = 0;
    PieceType type = PieceType::kNormal;
  };
  std::vector<Piece> pieces;  // id = index
  int model_type = 1;         // UNIGRAM unless the trainer spec says otherwise
  bool byte_fallback = false;
  bool treat_whitespace_as_suffix = false;
  std::string unk_surface = " \xE2\x81\x87 ";  // what decoding writes for the unknown piece
  std::string bos_piece = "<s>", eos_piece = "</s>";
  std::string normalizer_name;
  std::string precompiled_charsmap, denormalizer_charsmap;
  bool add_dummy_prefix = true, remove_extra_whitespaces = true, escape_whitespaces = true;
};

/// Decodes the bytes of a tokenizer.model; `file` names it in errors. Throws vorlen::FormatError
/// "FILE: not a SentencePiece model (...)" for bytes that are not a ModelProto.
SentencePieceModel parse_sentencepiece_model(std::string_view bytes, const std::string& file);

}  // namespace vorlen::text
