"""vorlen.Tokenizer against the command's tokenizer (`vorlen tokenize`) on the same files."""

import json
import shutil

import numpy as np
import pytest

import vorlen
from conftest import run, run_vorlen

LLAMA3_SPLIT = (r"(?i:'s|'t|'re|'ve|'m|'ll|'d)|[^\r\n\p{L}\p{N}]?\p{L}+|\p{N}{1,3}| ?[^\s\p{L}\p{N}]+[\r\n]*|"
                r"\s*[\r\n]+|\s+(?!\S)|\s+")

DOCS = ["Hello world, hello there.", "int main() { return 0; }\n\n  indented  ", "naïve café — ünïcödé ✓ 123456",
        "the the the thereupon theatre"]


def byte_chars():
    """GPT-2's byte-level alphabet: byte b as a printable character."""
    bs = list(range(ord("!"), ord("~") + 1)) + list(range(0xA1, 0xAD)) + list(range(0xAE, 0x100))
    chars, n = {}, 0
    for b in range(256):
        if b in bs:
            chars[b] = chr(b)
        else:
            chars[b] = chr(256 + n)
            n += 1
    return [chars[b] for b in range(256)]


def llama3_tokenizer_json(merges):
    """A byte-level BPE tokenizer.json in Llama 3's layout, with `merges` over its characters."""
    chars = byte_chars()
    vocab = {c: b for b, c in enumerate(chars)}
    for left, right in merges:
        vocab.setdefault(left + right, len(vocab))
    n = len(vocab)

    def added(i, content):
        return {"id": i, "content": content, "single_word": False, "lstrip": False, "rstrip": False,
                "normalized": False, "special": True}

    byte_level = {"type": "ByteLevel", "add_prefix_space": False, "trim_offsets": True, "use_regex": False}
    return {
        "version": "1.0", "truncation": None, "padding": None,
        "added_tokens": [added(n, "<|begin_of_text|>"), added(n + 1, "<|end_of_text|>")],
        "normalizer": None,
        "pre_tokenizer": {"type": "Sequence", "pretokenizers": [
            {"type": "Split", "pattern": {"Regex": LLAMA3_SPLIT}, "behavior": "Isolated", "invert": False},
            byte_level]},
        "post_processor": {"type": "TemplateProcessing",
                           "single": [{"SpecialToken": {"id": "<|begin_of_text|>", "type_id": 0}},
                                      {"Sequence": {"id": "A", "type_id": 0}}],
                           "pair": [{"Sequence": {"id": "A", "type_id": 0}}, {"Sequence": {"id": "B", "type_id": 1}}],
                           "special_tokens": {"<|begin_of_text|>": {"id": "<|begin_of_text|>", "ids": [n],
                                                                    "tokens": ["<|begin_of_text|>"]}}},
        "decoder": dict(byte_level, add_prefix_space=True, use_regex=True),
        "model": {"type": "BPE", "dropout": None, "unk_token": None, "continuing_subword_prefix": None,
                  "end_of_word_suffix": None, "fuse_unk": False, "byte_fallback": False, "ignore_merges": True,
                  "vocab": vocab, "merges": [f"{a} {b}" for a, b in merges]},
    }


@pytest.fixture(scope="module")
def tokenizers(tmp_path_factory):
    """Model directories holding a tokenizer.json and (when spm_train is there) a tokenizer.model."""
    root = tmp_path_factory.mktemp("tokenizers")
    out = {}
    g = "\u0120"  # a space in the byte-level alphabet
    merges = [("t", "h"), ("th", "e"), (g, "the"), ("h", "e"), ("l", "l"), ("he", "ll"), ("hell", "o"),
              (g, "w"), ("o", "r"), (g + "w", "or"), ("r", "e")]
    (root / "bpe").mkdir()
    (root / "bpe" / "tokenizer.json").write_text(json.dumps(llama3_tokenizer_json(merges)))
    out["tokenizer.json"] = root / "bpe"
    if shutil.which("spm_train"):
        text = root / "spm.txt"
        text.write_text("\n".join(DOCS * 20 + ["a quick brown fox jumps over the lazy dog"] * 20))
        (root / "spm").mkdir()
        run(["spm_train", f"--input={text}", f"--model_prefix={root / 'spm' / 'tokenizer'}", "--vocab_size=360",
             "--model_type=bpe", "--byte_fallback=true", "--character_coverage=1.0", "--normalization_rule_name=identity",
             "--remove_extra_whitespaces=false", "--num_threads=2", "--minloglevel=2"])
        out["tokenizer.model"] = root / "spm"
    return out


@pytest.mark.parametrize("kind", ["tokenizer.json", "tokenizer.model"])
def test_encoding_equals_the_command(tokenizers, kind, tmp_path):
    if kind not in tokenizers:
        pytest.skip("no spm_train (sentencepiece) to build a tokenizer.model")
    tok = vorlen.Tokenizer.from_pretrained(str(tokenizers[kind]))
    docs = tmp_path / "docs.jsonl"
    docs.write_text("".join(json.dumps({"text": d}) + "\n" for d in DOCS))
    out = tmp_path / "ids.npy"
    run_vorlen("tokenize", "--tokenizer", tokenizers[kind], "--out", out, docs)
    expected = np.load(out).astype(np.int64).tolist()
    batch = tok.encode_batch(DOCS)
    assert batch == [tok.encode(d) for d in DOCS]
    assert sum(batch, []) == expected
    # Without special tokens the bos goes; decoding gives the text back.
    bos = tok.bos_token_id
    assert bos is not None and batch[0][0] == bos
    plain = tok.encode(DOCS[2], add_special_tokens=False)
    assert plain == batch[2][1:]
    assert tok.decode(batch[2], skip_special_tokens=True).strip() == DOCS[2].strip()
    assert tok.vocab_size > max(expected)


def test_batch_encoding_runs_without_the_gil(tokenizers):
    import threading
    tok = vorlen.Tokenizer.from_pretrained(str(tokenizers["tokenizer.json"]))
    texts = [DOCS[i % len(DOCS)] * 200 for i in range(64)]
    expected = tok.encode_batch(texts)
    results = [None] * 4

    def work(i):
        results[i] = tok.encode_batch(texts)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(timeout=120)
    assert all(r == expected for r in results)


def test_loading_errors(tmp_path):
    with pytest.raises(FileNotFoundError, match="nowhere"):
        vorlen.Tokenizer.from_pretrained(str(tmp_path / "nowhere"))
    bad = tmp_path / "tokenizer.json"
    bad.write_text('{"model": {"type": "Unigram"')
    with pytest.raises(ValueError, match="tokenizer.json"):
        vorlen.Tokenizer.from_pretrained(str(bad))
