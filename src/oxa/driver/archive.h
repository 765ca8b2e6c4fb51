// Clean-up of the driver's input path: a tar archive (plain, gzip, bzip2 or xz) is extracted
// beside it and the directory holding saved_model.pb inside it is imported instead.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace oxa::driver {

// Whether `path` names an existing regular file that opens as a tar archive.
bool is_tar_archive(const std::string& path);

// The directory an archive is extracted into: the path with every occurrence of ".tar.gz", then
// ".tar.bz2", ".tar.xz", ".tgz" and ".tar" removed (anywhere in the path, not only at its end).
std::string archive_target_dir(std::string path);

// Bounds of one extraction: the member count, the bytes the members hold (a sparse member counts
// with its full size) and those bytes against the archive's own size (`ratio` times its size
// plus `allowance`, so that tiny archives of small files still extract), the length of a
// member's name (and of the target of a link: longer names could not be opened by their path
// anyway) and the number of its components (folders deep). The defaults hold any real saved
// model: gzip does not shrink weights a hundredfold, and its files lie a few folders deep.
struct ExtractLimits {
  int64_t members = 10000;
  int64_t bytes = int64_t{16} << 30;
  int64_t ratio = 100;
  int64_t allowance = int64_t{1} << 20;
  int64_t name_bytes = 4095;
  int64_t depth = 128;
};

// Extracts every member of the archive beneath `target` (created as needed), reading the archive
// once through one handle and checking each member before it is written: an absolute name, a
// ".." component, a symbolic link that leads out of the target (symbolic links are written last,
// each checked against what is on disk then, links left there by an earlier extraction included),
// a symbolic link that climbs ("..") after descending, a hard link to anything but a regular file
// extracted before it, and a device, FIFO or socket member are refused with ValueError naming the
// member, and so is an archive past one of `limits` (naming the limit; every byte decompressed
// counts, whatever member it belongs to; a name too long or too deep is refused as its header is
// read). Members are written relative to a descriptor of the target, one folder at a time
// without following a link (the folders of one member kept open for the next), so nothing is ever written through a
// symbolic link, even one swapped in while the extraction runs. Nothing is overwritten: a member
// whose name is taken (by a file already in the target, or by an earlier member of the archive)
// is refused, unless what is there is the same (a folder, a file of the same bytes, a link to the
// same place; so the same archive extracts again over its own files). ValueError for a damaged
// archive, a target that is a symbolic link or not a directory, or one that cannot be written.
// On any failure, whatever the extraction created is removed again; `then`, when given, runs once
// every member is written, and what it throws is such a failure.
void extract_tar(const std::string& archive, const std::string& target, const ExtractLimits& limits = {},
                 const std::function<void()>& then = {});

// ValueError unless `target` is a fit folder to extract `archive` into: not a symbolic link, and
// beneath the folder that holds the archive (neither that folder itself nor outside it), links on
// the way resolved.
void check_target(const std::string& archive, const std::string& target);

// The name under which the input is imported: ValueError for an existing path that is neither a
// regular file nor a directory (require_file_or_directory); else `path` unchanged unless it names
// a tar archive (a file that begins as a TFLite model is none, unread by the archive reader); then the target is checked (check_target), the archive is extracted (after
// printing "EXTRACTING TAR FILE TO -> <target>") and the directory holding saved_model.pb is
// returned: the target itself, else <target>/<target>/saved_model. ValueError when neither holds
// saved_model.pb, with a note: where another folder of the archive holds one, its name (the
// extraction stays, to be converted from there); where none does, that the archive is no
// SavedModel (what the extraction wrote is removed again).
std::string clean_filename(const std::string& path);

}  // namespace oxa::driver
