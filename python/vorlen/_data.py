"""Token data from a Python iterable: the chunks a user's own pipeline yields, as the
library's token stream reads them (vorlen/train/token_stream.h)."""

import warnings

import numpy as np
import torch


def as_token_ids(chunk, name):
    """A chunk of token ids as an integer tensor, sharing memory where it can: a torch tensor as
    it is, a NumPy array (the unsigned types torch lacks widened), bytes as one id per byte, a
    list of ints."""
    if isinstance(chunk, torch.Tensor):
        return chunk
    if isinstance(chunk, (bytes, bytearray, memoryview)):
        return torch.from_numpy(np.frombuffer(chunk, dtype=np.uint8).copy())
    if isinstance(chunk, str):
        raise TypeError(f"{name}: a chunk of text; the stream takes token ids (tokenize the text first)")
    array = np.asarray(chunk)
    if array.dtype.kind not in "iu":
        raise TypeError(f"{name}: chunks hold integer token ids, got {array.dtype} ({type(chunk).__name__})")
    if array.dtype in (np.uint16, np.uint32, np.uint64):
        array = array.astype(np.int64)
    array = np.ascontiguousarray(array)
    if not array.flags.writeable:
        # A read-only buffer (np.frombuffer, a memory map): the stream only reads it, so torch's
        # warning about writes does not apply.
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", UserWarning)
            return torch.from_numpy(array)
    return torch.from_numpy(array)


class TokenStream:
    """The chunks of `iterable`: token-id arrays (1-D of any length, or [n, seq_len + 1]
    samples). A re-iterable (a list, a dataset) starts over at its end or when an evaluation
    reads it again; an iterator (a generator) is read once."""

    def __init__(self, iterable, name):
        self.name = name
        self._iterable = iterable
        self._iterator = iter(iterable)
        self.restartable = self._iterator is not iterable

    def next_chunk(self):
        try:
            chunk = next(self._iterator)
        except StopIteration:
            return None
        return as_token_ids(chunk, self.name)

    def restart(self):
        self._iterator = iter(self._iterable)
