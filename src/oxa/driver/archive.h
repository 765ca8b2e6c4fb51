// Clean-up of the driver's input path: a tar archive (plain, gzip, bzip2 or xz) is extracted
// beside it and the directory holding saved_model.pb inside it is imported instead.
#pragma once

#include <string>

namespace oxa::driver {

// Whether `path` names an existing regular file that opens as a tar archive.
bool is_tar_archive(const std::string& path);

// The directory an archive is extracted into: the path with every occurrence of ".tar.gz", then
// ".tar.bz2", ".tar.xz", ".tgz" and ".tar" removed (anywhere in the path, not only at its end).
std::string archive_target_dir(std::string path);

// Extracts every member of the archive beneath `target` (created as needed; files already there
// are overwritten). Every member is checked before anything is written: an absolute name, a ".."
// component, a symbolic or hard link that leads out of the target and a device, FIFO or socket
// member are refused with ValueError naming the member. Nothing is ever written through a
// symbolic link. ValueError for a damaged archive or a target that cannot be written.
void extract_tar(const std::string& archive, const std::string& target);

// The name under which the input is imported: `path` unchanged unless it names a tar archive;
// then the archive is extracted (after printing "EXTRACTING TAR FILE TO -> <target>") and the
// directory holding saved_model.pb is returned: the target itself, else
// <target>/<target>/saved_model; ValueError when neither holds saved_model.pb.
std::string clean_filename(const std::string& path);

}  // namespace oxa::driver
