"""Tarn quickstart: import the module, check it answers, list what it registers."""

import tarn_native

print(tarn_native.hello())
print("registered:", ", ".join(tarn_native.__all__))
