import tarn_native


def test_module_imports():
    assert tarn_native.__name__ == "tarn_native"
