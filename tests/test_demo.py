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
