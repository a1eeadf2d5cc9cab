"""Tarn quickstart: import the module and show what it registers."""

import tarn_native

print(tarn_native.__name__)
