"""Input clean-up: tar archives extracted beside the input, saved_model.pb looked up, and unsafe
members refused before anything is written."""

import io
import os
import tarfile

import pytest

from lumeta_oxa.optimizer import LumetaOptimizer

MISSING = ("Unable to located 'saved_model.pb' file within the provided tarfile. Please manually "
           "unzip and convert using the directory that contains 'saved_model.pb'")


def clean(path):
    return LumetaOptimizer.clean_filename(None, path)


def make_tar(path, members, mode="w"):
    """members: name -> bytes (a file), or a TarInfo prepared by the caller."""
    with tarfile.open(path, mode) as tar:
        for name, content in members.items():
            if isinstance(content, tarfile.TarInfo):
                tar.addfile(content)
            else:
                info = tarfile.TarInfo(name)
                info.size = len(content)
                tar.addfile(info, io.BytesIO(content))
    return path


@pytest.fixture
def cwd(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    return tmp_path


@pytest.mark.parametrize("archive, mode", [
    ("mobilenet.tar.gz", "w:gz"), ("mobilenet.tgz", "w:gz"), ("mobilenet.tar.bz2", "w:bz2"),
    ("mobilenet.tar.xz", "w:xz"), ("mobilenet.tar", "w"),
])
def test_saved_model_at_the_root(cwd, capsys, archive, mode):
    make_tar(archive, {"saved_model.pb": b"pb", "variables/variables.index": b"ix"}, mode)
    assert clean(archive) == "mobilenet"
    assert capsys.readouterr().out == "EXTRACTING TAR FILE TO -> mobilenet\n"
    assert (cwd / "mobilenet" / "variables" / "variables.index").read_bytes() == b"ix"


def test_saved_model_nested_under_the_target_name(cwd):
    os.mkdir("models")
    make_tar("models/mobilenet.tgz", {"models/mobilenet/saved_model/saved_model.pb": b"pb"}, "w:gz")
    assert clean("models/mobilenet.tgz") == "models/mobilenet/models/mobilenet/saved_model"


def test_missing_saved_model_keeps_what_was_extracted(cwd):
    make_tar("mobilenet.tar.gz", {"mobilenet/saved_model.pb": b"pb"}, "w:gz")
    with pytest.raises(ValueError) as err:
        clean("mobilenet.tar.gz")
    assert str(err.value) == MISSING
    assert (cwd / "mobilenet" / "mobilenet" / "saved_model.pb").exists()


def test_target_name_drops_every_tar_string(cwd):
    make_tar("backup.tarball.tar", {"saved_model.pb": b"pb"})
    assert clean("backup.tarball.tar") == "backupball"


def test_archive_without_a_suffix_cannot_be_extracted_over_itself(cwd):
    make_tar("model.pack", {"saved_model.pb": b"pb"})
    with pytest.raises(ValueError, match="not a directory"):
        clean("model.pack")
    assert tarfile.is_tarfile("model.pack")             # the archive is untouched


@pytest.mark.parametrize("value", [
    "model.tflite", "missing.tar.gz", "", b"bytes", None, 3])
def test_anything_else_passes_unchanged(cwd, capsys, value):
    (cwd / "model.tflite").write_bytes(b"not a tar archive")
    assert clean(value) == value
    assert capsys.readouterr().out == ""


def test_a_directory_passes_unchanged(cwd):
    os.mkdir("dir.tar")
    assert clean("dir.tar") == "dir.tar"


def link(name, target, kind=tarfile.SYMTYPE):
    info = tarfile.TarInfo(name)
    info.type, info.linkname = kind, target
    return info


def special(name, kind):
    info = tarfile.TarInfo(name)
    info.type, info.devmajor, info.devminor = kind, 1, 3
    return info


@pytest.mark.parametrize("member, content", [
    ("../escape.txt", b"x"),
    ("ok/../../escape.txt", b"x"),
    ("/tmp/absolute-escape.txt", b"x"),
    ("up", link("up", "../../escape")),
    ("abs", link("abs", "/etc/passwd")),
    ("hard", link("hard", "../escape.txt", tarfile.LNKTYPE)),
    ("null", special("null", tarfile.CHRTYPE)),
    ("disk", special("disk", tarfile.BLKTYPE)),
    ("pipe", special("pipe", tarfile.FIFOTYPE)),
])
@pytest.mark.parametrize("mode", ["w:gz", "w:bz2", "w:xz"])
def test_unsafe_members_are_refused_before_anything_is_written(cwd, member, content, mode):
    os.mkdir("inside")
    make_tar("inside/m.tar.gz", {"saved_model.pb": b"pb", member: content}, mode)
    before = sorted(p.relative_to(cwd) for p in cwd.rglob("*"))
    with pytest.raises(ValueError, match=f"refusing to extract archive member '{member}'"):
        clean("inside/m.tar.gz")
    assert sorted(p.relative_to(cwd) for p in cwd.rglob("*")) == before
    assert not os.path.exists("/tmp/absolute-escape.txt")


def test_link_chains_that_climb_through_another_link_are_refused(cwd):
    make_tar("m.tar", {"saved_model.pb": b"pb", "b": link("b", "."), "a": link("a", "b/..")})
    with pytest.raises(ValueError, match="refusing to extract archive member 'a'"):
        clean("m.tar")
    assert not os.path.exists("m")


def test_links_inside_the_target_are_kept(cwd):
    make_tar("m.tar", {"data/saved_model.pb": b"pb", "saved_model.pb": link("saved_model.pb", "data/saved_model.pb")})
    assert clean("m.tar") == "m"
    assert (cwd / "m" / "saved_model.pb").read_bytes() == b"pb"


def test_nothing_is_written_through_a_link_left_on_disk(cwd, tmp_path_factory):
    outside = tmp_path_factory.mktemp("outside")
    os.makedirs("m")
    os.symlink(outside, "m/sub")
    make_tar("m.tar", {"saved_model.pb": b"pb", "sub/evil.txt": b"x"})
    with pytest.raises(ValueError):
        clean("m.tar")
    assert list(outside.iterdir()) == []


def test_a_damaged_archive_is_a_clear_error(cwd):
    make_tar("whole.tar", {"saved_model.pb": b"p" * 5000})
    (cwd / "cut.tar").write_bytes((cwd / "whole.tar").read_bytes()[:3000])
    with pytest.raises(ValueError, match="cut.tar"):
        clean("cut.tar")
