"""Input clean-up: tar archives extracted beside the input, saved_model.pb looked up; unsafe
members, unfit target folders and archives past the limits refused, leaving nothing behind."""

import io
import os
import shutil
import tarfile

import pytest

from lumeta_oxa.optimizer import LumetaOptimizer

MISSING = ("Unable to located 'saved_model.pb' file within the provided tarfile. Please manually "
           "unzip and convert using the directory that contains 'saved_model.pb'")


def clean(path):
    return LumetaOptimizer.clean_filename(None, path)


def make_tar(path, members, mode="w"):
    """members: name -> bytes (a file), a TarInfo prepared by the caller, or such a header with
    the file object of its body."""
    with tarfile.open(path, mode) as tar:
        for name, content in members.items():
            if isinstance(content, tarfile.TarInfo):
                tar.addfile(content)
            elif isinstance(content, tuple):   # a header and its body
                tar.addfile(*content)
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


def test_a_saved_model_elsewhere_in_the_archive_is_named_and_kept_to_convert(cwd):
    """Neither place it is looked for holds saved_model.pb, another folder of the archive does: the
    error names that folder, and the extraction stays for it to be converted from there."""
    make_tar("mobilenet.tar.gz", {"mobilenet/saved_model.pb": b"pb", "mobilenet/deeper/x/saved_model.pb": b"pb"},
             "w:gz")
    with pytest.raises(ValueError) as err:
        clean("mobilenet.tar.gz")
    assert str(err.value) == MISSING
    assert err.value.__notes__ == [
        "The archive is extracted to 'mobilenet', and its saved_model.pb lies in 'mobilenet/mobilenet', where it is "
        "not looked for ('mobilenet' or 'mobilenet/mobilenet/saved_model'): that folder is the one to convert, "
        "LumetaOptimizer('mobilenet/mobilenet')."]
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
    ("back", link("back", "variables/../saved_model.pb")),   # climbs after descending
    ("hard", link("hard", "../escape.txt", tarfile.LNKTYPE)),
    ("null", special("null", tarfile.CHRTYPE)),
    ("disk", special("disk", tarfile.BLKTYPE)),
    ("pipe", special("pipe", tarfile.FIFOTYPE)),
])
@pytest.mark.parametrize("mode", ["w:gz", "w:bz2", "w:xz"])
def test_unsafe_members_are_refused_and_leave_nothing(cwd, member, content, mode):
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


def tree(root):
    return sorted(str(p.relative_to(root)) for p in root.rglob("*"))


def test_hard_link_to_an_in_archive_symlink_is_refused(cwd):
    # The link is fine where it stands; a hard link to it in a shallower folder would recreate the
    # same relative target there, one level too high.
    os.mkdir("inside")
    make_tar("inside/m.tar", {
        "saved_model.pb": b"pb",
        "a/b/c/up": link("a/b/c/up", "../../../saved_model.pb"),
        "model/saved_model.pb": link("model/saved_model.pb", "a/b/c/up", tarfile.LNKTYPE),
    })
    before = tree(cwd)
    with pytest.raises(ValueError, match="refusing to extract archive member 'model/saved_model.pb'"):
        clean("inside/m.tar")
    assert tree(cwd) == before


def test_links_are_checked_against_links_later_in_the_archive(cwd):
    # "a" climbs through "b", which only becomes a link to "." further on.
    make_tar("m.tar", {"saved_model.pb": b"pb", "a": link("a", "b/../.."), "b": link("b", ".")})
    with pytest.raises(ValueError, match="refusing to extract archive member 'a'"):
        clean("m.tar")
    assert tree(cwd) == ["m.tar"]


def test_a_link_out_through_a_link_of_an_earlier_extraction_is_refused(cwd):
    # The first archive leaves a harmless "d1/d2/a -> .". Read as folders, the a's of the second
    # archive's link take it deep enough for its climb to stay inside; on disk each a is d1/d2
    # again, and the climb reaches the root of the file system.
    make_tar("m.tar", {"saved_model.pb": b"pb", "d1/d2/a": link("d1/d2/a", ".")})
    assert clean("m.tar") == "m"
    depth = len((cwd / "m" / "d1" / "d2").parts) - 1
    target = "/".join(["a"] * depth + [".."] * depth) + "/etc/hostname"
    make_tar("m.tar.gz", {"fresh.txt": b"new", "d1/d2/hostname": link("d1/d2/hostname", target)}, "w:gz")
    before = tree(cwd)
    with pytest.raises(ValueError, match="refusing to extract archive member 'd1/d2/hostname'"):
        clean("m.tar.gz")
    assert tree(cwd) == before
    assert (cwd / "m" / "saved_model.pb").read_bytes() == b"pb"


@pytest.mark.parametrize("left, member, reads", [
    ("../..", "d/left/escape", None),           # a link of someone else's that climbs out
    ("{outside}", "d/left/escape", None),       # ... or names a place outside
    ("left", "d/left/x", None),                 # a loop
    ("../data", "d/left/saved_model.pb", b"pb"),  # links on disk that stay inside are followed
    ("{target}/data", "d/left/saved_model.pb", b"pb"),
])
def test_links_are_checked_against_the_links_on_disk(cwd, tmp_path_factory, left, member, reads):
    outside = tmp_path_factory.mktemp("outside")
    os.makedirs("m/d")
    os.symlink(left.format(outside=outside, target=cwd / "m"), "m/d/left")
    make_tar("m.tar", {"data/saved_model.pb": b"pb", "saved_model.pb": link("saved_model.pb", member)})
    if reads is None:
        before = tree(cwd)
        with pytest.raises(ValueError, match="refusing to extract archive member 'saved_model.pb'"):
            clean("m.tar")
        assert tree(cwd) == before
    else:
        assert clean("m.tar") == "m"
        assert (cwd / "m" / "saved_model.pb").read_bytes() == reads


def test_what_is_written_is_what_was_checked(cwd):
    # The archive is swapped for one with a device and an absolute link while extractions run:
    # each extraction sees one archive from one handle, so it either extracts the safe one or
    # refuses the other; nothing unsafe ever lands.
    import threading
    make_tar("safe.tar", {"saved_model.pb": b"pb", **{f"f{i}": b"x" * 2000 for i in range(40)}})
    make_tar("evil.tar", {"saved_model.pb": b"pb", **{f"f{i}": b"x" * 2000 for i in range(38)},
                          "null": special("null", tarfile.CHRTYPE), "abs": link("abs", "/etc/hostname")})
    contents = [(cwd / "safe.tar").read_bytes(), (cwd / "evil.tar").read_bytes()]
    stop = threading.Event()

    def swap():
        while not stop.is_set():
            for data in contents:
                (cwd / "m.tmp").write_bytes(data)
                os.replace("m.tmp", "m.tar")

    (cwd / "m.tar").write_bytes(contents[0])
    thread = threading.Thread(target=swap)
    thread.start()
    outcomes = set()
    try:
        for _ in range(150):
            shutil.rmtree("m", ignore_errors=True)
            try:
                assert clean("m.tar") == "m"
                assert sorted(os.listdir("m")) == sorted(["saved_model.pb"] + [f"f{i}" for i in range(40)])
                outcomes.add("extracted")
            except ValueError as e:
                assert "refusing to extract archive member" in str(e), e
                outcomes.add("refused")
                assert not os.path.lexists("m")
    finally:
        stop.set()
        thread.join()
    assert outcomes


@pytest.mark.parametrize("archive, sibling", [
    ("d/.tar", "d/other.tflite"),                 # the target would be d itself
    ("d/.tar.gz", "d/other.tflite"),
    ("d/.tar/../model.tar", "model/other.tflite"),  # ... the folder beside d
])
def test_target_that_is_not_beneath_the_archive_folder_is_refused(cwd, archive, sibling):
    os.makedirs("d/.tar" if archive.startswith("d/.tar/") else "d")
    os.makedirs(os.path.dirname(sibling), exist_ok=True)
    (cwd / sibling).write_bytes(b"keep")
    real = os.path.normpath(archive) if "/../" in archive else archive
    make_tar(real, {"saved_model.pb": b"pb", "other.tflite": b"overwritten"},
             "w:gz" if archive.endswith(".gz") else "w")
    before = tree(cwd)
    with pytest.raises(ValueError, match="(own folder|outside the archive's folder)"):
        clean(archive)
    assert tree(cwd) == before
    assert (cwd / sibling).read_bytes() == b"keep"


def test_target_that_is_a_symlink_is_refused(cwd, tmp_path_factory):
    elsewhere = tmp_path_factory.mktemp("elsewhere")
    make_tar("m.tar", {"saved_model.pb": b"pb"})
    os.symlink(elsewhere, "m")
    with pytest.raises(ValueError, match="symbolic link"):
        clean("m.tar")
    assert list(elsewhere.iterdir()) == []


def test_target_beneath_a_linked_folder_is_accepted(cwd, tmp_path_factory):
    real = tmp_path_factory.mktemp("real")
    os.symlink(real, "models")
    make_tar("models/m.tar", {"saved_model.pb": b"pb"})
    assert clean("models/m.tar") == "models/m"
    assert (real / "m" / "saved_model.pb").read_bytes() == b"pb"


def declared(name, size, kind=None):
    """A member header declaring `size` bytes, written without its data; of type `kind`, with
    `size` zero bytes of body."""
    info = tarfile.TarInfo(name)
    info.size = size
    if kind is None:
        return info
    info.type = kind
    return info, io.BytesIO(bytes(size))


@pytest.mark.parametrize("members, mode, limit", [
    # a header declaring 8 GiB in an archive of a few KB: refused before anything is written
    ({"saved_model.pb": b"pb", "big": declared("big", 8 << 30)}, "w", "ratio of extracted bytes"),
    # 200 MB of zeros compress to a few hundred KB
    ({"saved_model.pb": b"pb", "zeros": b"\0" * (200 << 20)}, "w:gz", "ratio of extracted bytes"),
    ({"saved_model.pb": b"pb", **{f"f{i}": b"" for i in range(10000)}}, "w:gz", "member count"),
    # a GNU dumpdir member declares no file data, but its body of 100 MB of zeros is decompressed
    ({"saved_model.pb": b"pb", "dumpdir": declared("dumpdir", 100 << 20, b"D")}, "w:bz2", "ratio of extracted bytes"),
])
def test_limits_refuse_the_archive_and_remove_what_was_written(cwd, members, mode, limit):
    os.mkdir("inside")
    make_tar("inside/m.tar", members, mode)
    with pytest.raises(ValueError, match=f"refusing to extract inside/m.tar: .*the limit on the {limit}"):
        clean("inside/m.tar")
    assert tree(cwd) == ["inside", "inside/m.tar"]


LONG = ("c" * 99 + "/") * 40 + "f" * 95   # 4,095 bytes, 41 deep


@pytest.mark.parametrize("member, mode, refused", [
    ("/".join(["d"] * 127) + "/f", "w", None),
    ("/".join(["d"] * 128) + "/f", "w:gz", "it lies more than 128 folders deep"),
    (LONG, "w", None),
    (LONG + "f", "w:gz", r"\(4096 bytes\): its name is longer than 4095 bytes"),
    (link("l", "x/" * 2048), "w", "the target of its link is longer than 4095 bytes"),
], ids=["128 deep", "129 deep", "4095 bytes", "4096 bytes", "a link to 4096 bytes"])
def test_member_names_past_the_limits_are_refused_and_leave_nothing(cwd, member, mode, refused):
    """A name deeper or longer than the limits is refused when its header is read; one at the
    limits extracts (into folders deeper than a path the system can name whole)."""
    name = member if isinstance(member, str) else member.name
    make_tar("m.tar", {"saved_model.pb": b"pb", name: member if refused and not isinstance(member, str) else b"x"}, mode)
    if refused is None:
        assert clean("m.tar") == "m"
        return
    with pytest.raises(ValueError, match=f"refusing to extract archive member .*{refused} "
                                         "\\(the limit on the (depth|length) of a member's name\\)"):
        clean("m.tar")
    assert tree(cwd) == ["m.tar"]


def test_failed_extraction_into_an_existing_folder_keeps_what_was_there(cwd):
    os.makedirs("m/keep")
    (cwd / "m" / "keep" / "old.txt").write_bytes(b"old")
    make_tar("m.tar", {"keep/new.txt": b"new", "fresh/x": b"x", "saved_model.pb": b"pb",
                       "pipe": special("pipe", tarfile.FIFOTYPE)})
    with pytest.raises(ValueError, match="'pipe'"):
        clean("m.tar")
    assert tree(cwd) == ["m", "m.tar", "m/keep", "m/keep/old.txt"]


@pytest.mark.parametrize("kind, name", [
    ("fifo", "model.tflite"), ("fifo", "model.tar"), ("fifo", "model"), ("socket", "model.tflite"),
    ("device", "/dev/null")])
def test_a_path_that_is_no_file_or_directory_is_a_value_error(cwd, kind, name):
    # A FIFO would block the reader for ever; a device or socket never reads as a model.
    import socket
    from lumeta_oxa.flatlift import Flatlift
    sock = None
    if kind == "fifo":
        os.mkfifo(name)
    elif kind == "socket":
        sock = socket.socket(socket.AF_UNIX)
        sock.bind(name)
    try:
        for call in (clean, LumetaOptimizer, Flatlift):
            with pytest.raises(ValueError, match="neither a regular file nor a directory"):
                call(name)
    finally:
        if sock:
            sock.close()


# ---- nothing of the user's lost, nothing left behind -------------------------------------------

def snapshot(root):
    """Every path beneath root with what it holds: a link's target, a file's bytes."""
    out = {}
    for p in sorted(root.rglob("*")):
        rel = str(p.relative_to(root))
        out[rel] = ("link", os.readlink(p)) if p.is_symlink() else ("file", p.read_bytes()) if p.is_file() else "dir"
    return out


def tiny_onnx(path):
    from onnx import helper
    from test_protolift import model_bytes, vi
    path.write_bytes(model_bytes([helper.make_node("Relu", ["x"], ["y"])], [vi("x", [1, 4])], [vi("y", [1, 4])], []))
    return str(path)


def export(source, **options):
    from lumeta_oxa import packforge
    driver = LumetaOptimizer(source)
    try:
        return packforge.LumetaExporter(driver, "m", **options).run()
    finally:
        export.optimized = driver.optimized


class FailingWriter:
    """A plug-in whose relu writer fails, after the memory plan has run."""

    def __init__(self, exporter):
        pass

    def export_relu(self, *args):
        raise ValueError("the plug-in's relu writer failed")


class FailingPlugin:
    LumetaExporter = FailingWriter


def save_map_link(cwd):
    (cwd / "victim.png").write_bytes(b"keep")
    os.symlink("victim.png", "map.png")
    source = tiny_onnx(cwd / "m.onnx")
    return lambda: export(source, save_map="map.png")


def save_map_missing_folder(cwd):
    source = tiny_onnx(cwd / "m.onnx")
    return lambda: export(source, save_map="absent/map.png")


def save_map_inside_a_file(cwd):
    source = tiny_onnx(cwd / "m.onnx")
    return lambda: export(source, save_map="m.onnx/map.png")


def export_failing_after_the_plan(cwd):
    source = tiny_onnx(cwd / "m.onnx")
    return lambda: export(source, save_map="map.png", user_ops=[FailingPlugin])


def archive_over_a_users_file(cwd):
    os.makedirs("m/variables")
    (cwd / "m" / "variables" / "v.index").write_bytes(b"mine")
    make_tar("m.tar", {"saved_model.pb": b"pb", "variables/v.index": b"theirs"})
    return lambda: clean("m.tar")


def archive_naming_a_file_twice(cwd):
    with tarfile.open("m.tar", "w") as tar:
        for content in (b"first", b"second"):
            info = tarfile.TarInfo("saved_model.pb")
            info.size = len(content)
            tar.addfile(info, io.BytesIO(content))
    return lambda: clean("m.tar")


def archive_over_a_users_link(cwd):
    os.makedirs("m")
    os.symlink("elsewhere", "m/saved_model.pb")
    make_tar("m.tar", {"saved_model.pb": b"pb"})
    return lambda: clean("m.tar")


@pytest.mark.parametrize("make, error", [
    (save_map_link, "cannot write the memory-map image to 'map.png': it is a symbolic link"),
    (save_map_missing_folder, "cannot write the memory-map image to 'absent/map.png': its folder 'absent' does not exist"),
    (save_map_inside_a_file, "cannot write the memory-map image to 'm.onnx/map.png': its folder 'm.onnx' is a file, not "
                             "a folder"),
    (export_failing_after_the_plan, "the plug-in's relu writer failed"),
    (archive_over_a_users_file, "refusing to extract archive member 'variables/v.index': its name is taken"),
    (archive_naming_a_file_twice, "refusing to extract archive member 'saved_model.pb': its name is taken"),
    (archive_over_a_users_link, "refusing to extract archive member 'saved_model.pb': its name is taken"),
], ids=lambda v: v.__name__ if callable(v) else "")
def test_a_failed_conversion_loses_nothing_and_leaves_nothing(cwd, make, error):
    run = make(cwd)
    before = snapshot(cwd)
    export.optimized = None
    with pytest.raises(ValueError, match=error):
        run()
    assert snapshot(cwd) == before
    # A save_map that cannot take the image is told before the conversion runs.
    if make in (save_map_link, save_map_missing_folder, save_map_inside_a_file):
        assert export.optimized is False


def test_the_same_archive_extracts_again_over_its_own_files(cwd):
    make_tar("m.tar", {"saved_model.pb": b"pb", "variables/v.index": b"ix", "v": link("v", "variables")})
    assert clean("m.tar") == "m"
    first = snapshot(cwd)
    assert clean("m.tar") == "m"
    assert snapshot(cwd) == first


def test_a_folder_swapped_for_a_link_while_members_are_written_leads_nowhere(cwd, tmp_path_factory):
    # A second process that can write in the target swaps one of its folders for a link to a
    # folder outside, back and forth, while the same archive is extracted again and again.
    import threading
    outside = tmp_path_factory.mktemp("outside")
    os.makedirs("m/sub")
    make_tar("m.tar", {"saved_model.pb": b"pb", **{f"sub/f{i}": b"x" * 100 for i in range(60)}})
    stop = threading.Event()

    def swap():
        while not stop.is_set():
            try:
                os.rename("m/sub", "m/real")
                os.symlink(str(outside), "m/sub")
                os.unlink("m/sub")
                os.rename("m/real", "m/sub")
            except OSError:
                pass

    thread = threading.Thread(target=swap)
    thread.start()
    try:
        for _ in range(150):
            try:
                clean("m.tar")
            except ValueError as e:
                assert "refusing to extract archive member" in str(e) or "cannot extract" in str(e), e
    finally:
        stop.set()
        thread.join()
    assert list(outside.iterdir()) == []
