"""A stand-in for the sentence_transformers package, for the failure paths a real model cannot
produce. The model name chooses the behaviour: semicolon-separated key=value options, e.g.
"dim=8;batch=float64". Every load and encode call is recorded in CALLS.

Options:
  dim=N | dim=none          what get_embedding_dimension returns (default 4)
  load=fail                 the constructor raises OSError
  encode=error              encode raises RuntimeError("encoder broke")
  batch=1d|extra_row|float64|fortran|strided|list
                            shape, dtype or layout of a list encode's result
  single=2d|text            a single-text encode returns a (1, dim) array, or a str
"""
import zlib

import numpy as np

CALLS = []


def vector_for(text, dim):
    """The deterministic vector this stand-in gives a text."""
    rng = np.random.default_rng(zlib.crc32(text.encode("utf-8")))
    return rng.standard_normal(dim).astype(np.float32)


class SentenceTransformer:
    def __init__(self, model_name_or_path, *args, **kwargs):
        CALLS.append(("load", model_name_or_path, args, kwargs))
        self.options = dict(part.split("=", 1) for part in model_name_or_path.split(";") if "=" in part)
        if self.options.get("load") == "fail":
            raise OSError(f"no model at {model_name_or_path}")
        dim = self.options.get("dim", "4")
        self.dim = None if dim == "none" else int(dim)

    def get_embedding_dimension(self):
        return self.dim

    def encode(self, sentences, **kwargs):
        CALLS.append(("encode", sentences, kwargs))
        if self.options.get("encode") == "error":
            raise RuntimeError("encoder broke")
        dim = self.dim or 4
        if isinstance(sentences, str):
            row = vector_for(sentences, dim)
            single = self.options.get("single")
            if single == "2d":
                return row.reshape(1, dim)
            if single == "text":
                return "not numbers"
            return row
        rows = np.stack([vector_for(t, dim) for t in sentences])
        batch = self.options.get("batch")
        if batch == "1d":
            return rows.ravel()
        if batch == "extra_row":
            return np.vstack([rows, rows[:1]])
        if batch == "float64":
            return rows.astype(np.float64)
        if batch == "fortran":
            return np.asfortranarray(rows)
        if batch == "strided":
            wide = np.repeat(rows, 2, axis=1)
            wide[:, 1::2] = -1.0
            return wide[:, ::2]
        if batch == "list":
            return rows.tolist()
        return rows
