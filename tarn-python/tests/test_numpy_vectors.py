"""Dense vectors given as numpy arrays: a one-dimensional C-contiguous
float32 or float64 array is read through its buffer, every other array item
by item; both must give exactly what the item path gives for the same values."""

import pytest

import tarn_native as tn

np = pytest.importorskip("numpy")

SPECIAL = [0.0, -0.0, 1.0, -1.5, 0.1, 1e-45, 1e-38, 3.4028234663852886e38, float("inf"),
           -float("inf"), float("nan"), 123456.789]
# Values only a float64 array holds: beyond the float range (either side of
# the rounding boundary), below the smallest float, and doubles that round.
SPECIAL64 = SPECIAL + [1e39, -1e300, 3.4028234663852886e38 + 1e31, 3.4028235677973366e38,
                       1e-46, 0.1 + 1e-17, 2.0**-150, 1.0000000596046448]


def bits(values):
    return np.asarray(values, dtype=np.float32).view(np.uint32).tolist()


def stored(vector):
    return tn.Doc("d", vectors={"v": vector}).vector("v")


def arrays():
    rng = np.random.default_rng(7)
    f32 = np.concatenate([np.array(SPECIAL, dtype=np.float32),
                          rng.standard_normal(1000).astype(np.float32)])
    f64 = np.concatenate([np.array(SPECIAL64), rng.standard_normal(1000) * 1e3])
    return {
        "float32": f32,
        "float64": f64,
        "empty32": np.zeros(0, dtype=np.float32),
        # Signalling NaNs (and quiet ones with payloads) on both sides of a
        # block of sixteen: the item path sets their quiet bit, so must the copy.
        "nan-payloads": np.array([0x7F800001, 0xFF800001, 0x7FA00000, 0x7FC00001] * 5 +
                                 [0x7F800002], dtype=np.uint32).view(np.float32),
        "readonly": np.frombuffer(f32.tobytes(), dtype=np.float32),
        # These take the item path.
        "strided": f64[::3],
        "big-endian": f32.astype(">f4"),
        "float16": f32[:20].clip(-6e4, 6e4).astype(np.float16),
        "int64": np.arange(-5, 5, dtype=np.int64),
        "bool": np.array([True, False]),
        "subclass": f32.view(type("Sub", (np.ndarray,), {})),
        "fortran-2d-column": np.asfortranarray(f64[:12].reshape(12, 1))[:, 0],
    }


@pytest.mark.parametrize("name", list(arrays()))
def test_array_equals_item_path(name):
    array = arrays()[name]
    via_array = stored(array)
    via_items = stored(list(array))                # numpy scalars, one by one
    via_floats = stored([float(x) for x in array])  # plain Python floats
    assert bits(via_array) == bits(via_items) == bits(via_floats)
    assert len(via_array) == len(array)


def test_query_vector_from_arrays_keeps_doubles():
    f64 = np.array(SPECIAL64)
    assert np.array_equal(np.array(tn.Query("v", vector=f64).vector), f64, equal_nan=True)
    f32 = np.array(SPECIAL, dtype=np.float32)
    got = tn.Query("v", vector=f32).vector
    assert np.array_equal(np.array(got), f32.astype(np.float64), equal_nan=True)
    strided = tn.Query("v", vector=f64[::2]).vector
    assert np.array_equal(strided, tn.Query("v", vector=list(f64[::2])).vector, equal_nan=True)


@pytest.mark.parametrize("array", [
    np.zeros((2, 3), dtype=np.float32),  # rows are arrays, not numbers
    np.float32(1.0).reshape(()),        # a 0-d array cannot be iterated
    np.array(["a"]),
])
def test_arrays_that_are_no_dense_vector(array):
    with pytest.raises(ValueError, match="vector must be a list/array of floats"):
        stored(array)


def test_array_changed_after_conversion_leaves_the_doc_alone():
    a = np.ones(4, dtype=np.float32)
    d = tn.Doc("d", vectors={"v": a})
    a[:] = 7
    assert d.vector("v") == [1.0] * 4
