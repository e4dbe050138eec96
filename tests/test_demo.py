"""examples/demo.py end to end: native and Python ops in one pipeline."""

import re
import subprocess
import sys
from pathlib import Path

DEMO = Path(__file__).resolve().parent.parent / "examples" / "demo.py"


def test_demo_runs_mixed_pipeline():
    result = subprocess.run(
        [sys.executable, str(DEMO)], capture_output=True, text=True, timeout=60
    )
    assert result.returncode == 0, result.stderr
    out = result.stdout
    # Native lower-casing and counting, Python stop-word removal and ranking.
    assert "Lincoln, Gettysburg Address: 30 words kept, 26 distinct" in out
    assert "top: nation 3, conceived 2, dedicated 2, ago 1, brought 1" in out
    assert "top: seinem 2, bauch 1, bett 1, bogenförmigen 1, braunen 1" in out
    table = dict(re.findall(r"^((?:text|demo)\.\w+)\s+(cpp|python)\s", out, re.MULTILINE))
    assert table == {
        "demo.drop_stopwords": "python",
        "demo.top_words": "python",
        "text.count": "cpp",
        "text.lowercase": "cpp",
        "text.tokenize": "cpp",
    }


def test_demo_shows_steps_and_origins():
    import korvadyne_text_ops._native as native

    result = subprocess.run(
        [sys.executable, str(DEMO)], capture_output=True, text=True, timeout=60
    )
    assert result.returncode == 0, result.stderr
    out = result.stdout
    # The example module is loaded through its entry point, not imported by the demo.
    assert out.startswith("plugins loaded: text_ops\n")
    steps = re.findall(r"^  \d\. (\S+)\s+(native|Python)$", out, re.MULTILINE)
    assert steps == [
        ("text.tokenize", "native"),
        ("text.lowercase", "native"),
        ("demo.drop_stopwords", "Python"),
        ("text.count", "native"),
        ("demo.top_words", "Python"),
    ]
    origins = dict(re.findall(r"^((?:text|demo)\.\w+)\s+(?:cpp|python)\s+(.+)$", out, re.MULTILINE))
    assert origins.pop("demo.drop_stopwords") == "__main__:drop_stopwords"
    assert origins.pop("demo.top_words") == "__main__:top_words"
    assert sorted(origins) == ["text.count", "text.lowercase", "text.tokenize"]
    for origin in origins.values():
        assert Path(origin).samefile(native.__file__)
