"""The segmenter's cut must equal the jieba package's dictionary-only cut
(jieba.cut(text, HMM=False)), the reference for the built-in dictionary.

Run by ctest with SEGMENT_CUT_TOOL naming the built segment_cut_tool, which
cuts a JSON array of texts with our segmenter. Real sentences come from
Debian's fortunes-zh package (scripts/install-deps.sh installs it)."""

import json
import os
import pathlib
import subprocess

import jieba

jieba.setLogLevel(60)

FORTUNES = pathlib.Path("/usr/share/games/fortunes")

# Texts that mix scripts and exercise the edges of a cut: ASCII runs with the
# dictionary's Latin words, the extra run characters (+ # & . _ % -), line
# ends, Unicode spaces, emoji, other CJK blocks and the code points just
# outside the ideograph range the cut works on.
MIXED = [
    "我来到北京清华大学",
    "hello world 123abc",
    "C++和c#是AT&T的编程语言",
    "iPhone6s手机与IC卡、SIM卡",
    "a\r\nb  c\t\u3000d\n\re",
    "Ünïcode ÄÖ 😀x1.5% 😀😀",
    "他说：“你好！”然后走了。",
    "3.14159 _x_ a-b 100% #tag &amp;",
    "\x1c\x1d \u00a0 \u2028\u2029",
    "ABC123测试abc下载速度10MB/s",
    "日本語のかなカナと한국어도",
    "\u3400\u4dbf\u4e00\u9fd5\u9fd6\u9fff\uf900",
    "e\u0301t\u00e9 na\u00efve caf\u00e9",
    "https://example.org/路径?q=搜索&x=1",
    "张三的电子邮件是zhang.san@mail.com。",
    "T恤和B超、A股、PC机、PH值、K歌之王",
    "",
    " ",
    "\r\n",
    "中华人民共和国成立于1949年10月1日",
    "长春市长春节致辞",
    "结婚的和尚未结婚的",
    "他说的确实在理",
    "南京市长江大桥",
]


def fortune_lines(stride=10):
    lines = []
    for name in ("chinese", "tang300", "song100"):
        text = (FORTUNES / name).read_text(encoding="utf-8", errors="replace")
        lines += [ln for ln in text.split("\n") if ln.strip() and ln != "%"]
    return lines[::stride]


def our_cut(texts, *extra_args):
    tool = os.environ["SEGMENT_CUT_TOOL"]
    done = subprocess.run([tool, *extra_args], input=json.dumps(texts).encode(),
                          capture_output=True, check=True)
    return json.loads(done.stdout)


def assert_same_cuts(texts, ours, reference):
    mismatches = [(t, o, r) for t, o, r in zip(texts, ours, reference) if o != r]
    assert len(ours) == len(texts)
    assert not mismatches, "first mismatches:\n" + "\n".join(
        f"{t!r}\n  ours: {o}\n  ref:  {r}" for t, o, r in mismatches[:5])


def test_builtin_dictionary_cut_matches_reference():
    assert FORTUNES.is_dir(), "fortunes-zh is missing: run scripts/install-deps.sh"
    texts = fortune_lines() + MIXED
    assert len(texts) > 1000
    reference = [list(jieba.cut(t, HMM=False)) for t in texts]
    assert_same_cuts(texts, our_cut(texts), reference)


def test_replacement_dictionary_replaces_the_builtin_one(tmp_path):
    # A small dictionary: frequencies that make a longer word lose to a split,
    # a word listed with frequency 0 (a prefix only), a word listed twice
    # (the last frequency wins, both count in the total), a tagless line,
    # Latin words, a word with run punctuation, and two routes of equal score
    # through 甲乙丙 (the longer first piece must win).
    entries = [
        ("北京", 50, "ns"), ("大学", 40, "n"), ("北京大学", 30, "nt"),
        ("清华", 20, "nz"), ("清华大学", 5, "nt"), ("华大", 100, "n"),
        ("来到", 10, "v"), ("我", 80, "r"), ("南京", 9, None),
        ("南京市", 0, "ns"), ("市长", 30, "n"), ("长江", 25, "ns"),
        ("江大桥", 3, "nr"), ("大桥", 25, "n"), ("长江大桥", 9, "ns"),
        ("大桥", 7, "n"), ("hello", 5, "eng"), ("c++", 4, "nz"), ("world", 0, "eng"),
        ("甲乙", 2, "n"), ("乙丙", 2, "n"), ("甲", 2, "n"), ("丙", 2, "n"),
    ]
    lines = [f"{w} {f} {t}" if t else f"{w} {f}" for w, f, t in entries]
    (tmp_path / "dict.txt").write_text("\n".join(lines) + "\n", encoding="utf-8")

    texts = ["我来到北京清华大学", "南京市长江大桥", "北京大学的华大", "hello world c++ 北京",
             "helloworld", "天下", "甲乙丙"] + fortune_lines(stride=200)
    reference_tokenizer = jieba.Tokenizer(dictionary=str(tmp_path / "dict.txt"))
    reference_tokenizer.tmp_dir = str(tmp_path)
    reference = [list(reference_tokenizer.cut(t, HMM=False)) for t in texts]
    assert_same_cuts(texts, our_cut(texts, "--dict-dir", str(tmp_path)), reference)
    # The built-in dictionary is gone: its words no longer join.
    assert our_cut(["天下"], "--dict-dir", str(tmp_path)) == [["天", "下"]]
