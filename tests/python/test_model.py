"""vorlen.LlamaForCausalLM against the command and against plain torch computations."""

import numpy as np
import pytest
import torch

import vorlen
from conftest import run_vorlen

S, B = 32, 2


def corpus_samples(corpus, count, seq_len=S):
    """Samples 0..count-1 of the corpus as a token file cuts them: [count, seq_len + 1] ids."""
    data = np.frombuffer(corpus.read_bytes(), dtype=np.uint8)[: count * (seq_len + 1)]
    return torch.from_numpy(data.astype(np.int64).reshape(count, seq_len + 1))


@pytest.fixture(scope="module")
def model(tiny):
    return vorlen.LlamaForCausalLM.from_pretrained(str(tiny))


def test_logits_equal_the_eval_command(model, tiny, corpus, tmp_path):
    out = tmp_path / "logits.npy"
    run_vorlen("eval", "--model", tiny, "--data", corpus, "--seq-len", S, "--micro-batch", B, "--batches", 1,
               "--logits", out)
    expected = torch.from_numpy(np.load(out))
    ids = corpus_samples(corpus, B)[:, :S]
    logits = model(ids)
    assert logits.dtype == torch.float32 and logits.shape == (B, S, model.vocab_size)
    # The same model, layout-independent kernels: the command's numbers, bit for bit.
    assert torch.equal(logits, expected)
    # Any width runs, without padding: a prefix's logits are the prefix of the full logits
    # (causal attention), up to the summation order of shorter products.
    torch.testing.assert_close(model(ids[:, :7]), logits[:, :7], rtol=1e-5, atol=1e-5)


def test_loss_is_the_cross_entropy_of_the_logits(model, corpus):
    ids = corpus_samples(corpus, B)[:, :S]
    labels = ids.clone()
    labels[0, 5:9] = -100  # ignored positions
    logits = model(ids)
    expected = torch.nn.functional.cross_entropy(logits[:, :-1].reshape(-1, logits.shape[-1]),
                                                 labels[:, 1:].reshape(-1), ignore_index=-100)
    torch.testing.assert_close(model.loss(ids, labels), expected, rtol=1e-6, atol=1e-6)
    # With grad enabled the loss carries its graph into the model's own parameters.
    params = dict(model.named_parameters())
    loss = model.loss(ids, ids)
    loss.backward()
    assert all(p.grad is not None and torch.isfinite(p.grad).all() for p in params.values())
    for p in params.values():
        p.grad = None


def test_greedy_generation_follows_the_argmax_of_full_forwards(model, corpus):
    prompt = corpus_samples(corpus, 1)[0, :10]
    out = model.generate(prompt, max_new_tokens=8, temperature=0.0, eos_token_id=[])
    assert out.shape == (18,) and torch.equal(out[:10], prompt)
    ids = prompt.clone()
    with torch.no_grad():
        for _ in range(8):
            ids = torch.cat([ids, model(ids[None])[0, -1].argmax().view(1)])
    assert torch.equal(out, ids)
    # Lists in, lists out; prompts of different lengths in one call; a seeded sample repeats.
    rows = model.generate([prompt[:4].tolist(), prompt.tolist()], max_new_tokens=3, eos_token_id=[])
    assert [len(r) for r in rows] == [7, 13] and rows[1] == ids[:13].tolist()
    a = model.generate(prompt.tolist(), max_new_tokens=6, temperature=1.0, top_k=20, seed=7, eos_token_id=[])
    b = model.generate(prompt.tolist(), max_new_tokens=6, temperature=1.0, top_k=20, seed=7, eos_token_id=[])
    assert a == b and len(a) == 16


def test_parameters_are_the_models_own_and_save_pretrained_keeps_them(tiny, corpus, tmp_path):
    model = vorlen.LlamaForCausalLM.from_pretrained(str(tiny))
    assert model.config["vocab_size"] == 256 and model.config["num_hidden_layers"] == 4
    ids = corpus_samples(corpus, B)[:, :S]
    before = model(ids)
    params = dict(model.named_parameters())
    assert sum(p.numel() for p in params.values()) == sum(p.numel() for p in model.parameters())
    # Changing a tensor from Python changes the model: scale one layer's weights.
    name = next(n for n in params if "mlp" in n or "down" in n)
    with torch.no_grad():
        params[name].mul_(0.5)
    changed = model(ids)
    assert not torch.allclose(changed, before)
    model.save_pretrained(str(tmp_path / "saved"))
    assert (tmp_path / "saved" / "config.json").exists()
    reloaded = vorlen.LlamaForCausalLM.from_pretrained(str(tmp_path / "saved"))
    assert torch.equal(reloaded(ids), changed)


@pytest.mark.parametrize("call, error, words", [
    (lambda m: m(torch.tensor([[1, 300]])), ValueError, "input_ids[0, 1] = 300 is outside the vocabulary"),
    (lambda m: m(torch.zeros(2, 3)), ValueError, "integer token ids"),
    (lambda m: m(torch.zeros(3, dtype=torch.long)), ValueError, "[batch, sequence]"),
    (lambda m: m.loss(torch.zeros(1, 4, dtype=torch.long), torch.zeros(1, 3, dtype=torch.long)), ValueError,
     "must have the shape of input_ids"),
    (lambda m: m.generate("text"), TypeError, ""),
])
def test_bad_inputs_raise_python_exceptions(model, call, error, words):
    with pytest.raises(error) as e:
        call(model)
    assert words in str(e.value)


def test_checkpoint_errors_name_the_path(tiny, tmp_path):
    missing = tmp_path / "nowhere"
    with pytest.raises(FileNotFoundError, match="nowhere"):
        vorlen.LlamaForCausalLM.from_pretrained(str(missing))
    broken = tmp_path / "broken"
    broken.mkdir()
    (broken / "config.json").write_text("{not json")
    with pytest.raises(ValueError, match="config.json"):
        vorlen.LlamaForCausalLM.from_pretrained(str(broken))
    with pytest.raises(ValueError, match="dtype"):
        vorlen.LlamaForCausalLM.from_pretrained(str(tiny), dtype="float8")
