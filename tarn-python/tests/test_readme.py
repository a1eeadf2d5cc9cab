"""The examples of README.md and examples/quickstart.py run as a user would
run them: each in a fresh interpreter and an empty directory; where the
README shows what an example prints (a ```text block after it), the output
must be exactly that."""

import os
import re
import subprocess
import sys

import pytest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
README = os.path.join(ROOT, "README.md")

BLOCK = re.compile(r"^```(\w*)\n(.*?)^```\n", re.S | re.M)


def examples():
    """(heading, source, expected output or None) for every python block."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    found = []
    for m in BLOCK.finditer(text):
        if m.group(1) != "python":
            continue
        heading = re.findall(r"^#+ (.*)$", text[:m.start()], re.M)[-1]
        expected = None
        after = BLOCK.search(text, m.end())
        # The output belongs to this example when only prose ("prints")
        # stands between them.
        if after and after.group(1) == "text" and "```" not in text[m.end():after.start()]:
            expected = after.group(2)
        found.append((heading, m.group(2), expected))
    return found


EXAMPLES = examples()


def run(args, cwd):
    return subprocess.run([sys.executable, *args], cwd=cwd, capture_output=True, text=True,
                          timeout=300, env=os.environ.copy())


def test_the_guide_has_its_examples():
    headings = [h for h, _, _ in EXAMPLES]
    for section in ["Quickstart", "Full text, and the Chinese segmenter",
                    "Vector indexes: HNSW, Vamana, IVF, DiskANN", "Inverted index",
                    "Grouped queries", "Fused queries and rerankers", "Status forms",
                    "Durability and checkpoints", "Reading from another process", "Pitfalls"]:
        assert section in headings


@pytest.mark.parametrize("heading, source, expected", EXAMPLES,
                         ids=[h for h, _, _ in EXAMPLES])
def test_readme_example(tmp_path, heading, source, expected):
    result = run(["-c", source], tmp_path)
    assert result.returncode == 0, result.stderr
    if expected is not None:
        assert result.stdout == expected


def test_quickstart_walk_through(tmp_path):
    result = run([os.path.join(ROOT, "examples", "quickstart.py")], tmp_path)
    assert result.returncode == 0, result.stderr
    assert "quickstart done" in result.stdout
    # It leaves nothing behind in the directory it ran from.
    assert os.listdir(tmp_path) == []
