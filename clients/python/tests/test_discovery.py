"""Which binary find_binary() picks: $TARNWICK_BIN, then PATH, then the nearest build tree."""

import os

import pytest

from tarnwick import TarnwickError, find_binary


@pytest.fixture
def tree(tmp_path, fake_binary):
    """A checkout with both build folders, a folder inside it, and a bin dir off PATH."""
    for rel in ("repo/build/tarnwick", "repo/build-release/tarnwick", "bin/tarnwick",
                "repo/sub/build-release/tarnwick"):
        path = tmp_path / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_text("#!/bin/sh\n")
        path.chmod(0o755)
    (tmp_path / "repo/deep/er").mkdir(parents=True)
    (tmp_path / "plain-file").write_text("")
    return tmp_path


# (environment, working directory, picked); paths relative to the tree
CASES = [
    ({"TARNWICK_BIN": "bin/tarnwick", "PATH": "bin"}, "repo", "bin/tarnwick"),
    ({"PATH": "bin"}, "repo", "bin/tarnwick"),
    ({"PATH": "nowhere"}, "repo", "repo/build/tarnwick"),
    ({"PATH": "nowhere"}, "repo/deep/er", "repo/build/tarnwick"),
    ({"PATH": "nowhere"}, "repo/sub", "repo/sub/build-release/tarnwick"),
]


@pytest.mark.parametrize("env,cwd,picked", CASES)
def test_the_binary_is_found_in_the_documented_order(tree, env, cwd, picked):
    env = {k: str(tree / v) for k, v in env.items()}
    assert find_binary(env, cwd=tree / cwd) == str(tree / picked)


def test_a_tarnwick_bin_that_is_not_executable_is_refused_not_skipped(tree):
    with pytest.raises(TarnwickError, match="TARNWICK_BIN=.*plain-file is not an executable"):
        find_binary({"TARNWICK_BIN": str(tree / "plain-file"), "PATH": str(tree / "bin")})


def test_nothing_found_names_every_place_looked(tmp_path):
    with pytest.raises(TarnwickError) as e:
        find_binary({"PATH": str(tmp_path)}, cwd=tmp_path)
    text = str(e.value)
    assert "TARNWICK_BIN is unset, there is no tarnwick on PATH" in text
    for rel in ("build/tarnwick", "build-release/tarnwick"):
        assert os.path.join(str(tmp_path), rel) in text and f"/{rel}" in text
