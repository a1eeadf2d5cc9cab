"""Fixtures of the collection service tests: a small schema and a fresh
collection directory per test."""

import subprocess
import sys
import textwrap

import pytest

import tarn_native as tn


def small_schema():
    """A field "n" and a four-dimensional dense vector "v"."""
    return tn.CollectionSchema(
        "small",
        fields=[tn.FieldSchema("n", tn.DataType.INT64, nullable=True),
                tn.FieldSchema("tag", tn.DataType.STRING, nullable=True)],
        vectors=[tn.VectorSchema("v", tn.DataType.VECTOR_FP32, 4)])


def doc(id, n=0, tag=None):
    fields = {"n": n} if tag is None else {"n": n, "tag": tag}
    return tn.Doc(id, vectors={"v": [1.0, 2.0, 3.0, float(n)]}, fields=fields)


@pytest.fixture
def path(tmp_path):
    return str(tmp_path / "c")


@pytest.fixture
def coll(path):
    c = tn.create_and_open(path, small_schema())
    yield c
    tn.destroy(path)


def run_python(source, *args, timeout=120):
    """Runs `source` in a fresh interpreter; tarn_native imports there as here."""
    return subprocess.run([sys.executable, "-c", textwrap.dedent(source), *args],
                          capture_output=True, text=True, timeout=timeout)
