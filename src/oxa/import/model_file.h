// Reading a model file and checking the names it holds: the first steps of every importer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "oxa/core/model_bytes.h"

namespace oxa::importer {

using Bytes = std::vector<uint8_t>;

// Where a model comes from: a path, or bytes already in memory (shared, so that constants can
// view them for as long as they live).
using ModelSource = std::variant<std::string, std::shared_ptr<const Bytes>>;

// ValueError when `path` exists and is neither a regular file nor a directory (a FIFO, device or
// socket, which would block a reader or never end); any other path passes, missing ones too.
void require_file_or_directory(const std::string& path);

// Reads a whole file into one buffer (require_file_or_directory first). FileNotFoundError
// "[Errno 2] No such file or directory: '<path>'" when it does not exist or cannot be opened,
// IsADirectoryError "[Errno 21] Is a directory: '<path>'" for a directory; ValueError "embedded
// null byte" for a path holding a NUL (the file system would read a shorter name), and when the
// file holds more than `max_bytes` (checked before reading) or a read fails part-way.
std::shared_ptr<const Bytes> read_model_file(const std::string& path, uint64_t max_bytes = UINT64_MAX);

// The bytes of a model source: the file read whole, or the given buffer (ValueError when null).
std::shared_ptr<const Bytes> model_bytes(const ModelSource& source, uint64_t max_bytes = UINT64_MAX);

// The bytes of a model file, with read_model_file's errors and limit. A regular file of
// kMapFrom bytes or more is mapped read-only rather than read, so that the values of the file
// view the system's own copy of its pages and the pages no value needs can be given back (see
// ModelBytes, core/model_bytes.h); a smaller file, a file that cannot be mapped, or a system
// without mapped files is read whole (into a buffer of core/pages.h's new_buffer).
//
// A mapped file must keep its bytes for as long as the returned bytes live: a file that another
// program cuts short meanwhile ends this process (SIGBUS) when the lost pages are read, and one
// rewritten in place changes values already checked.
std::shared_ptr<const ModelBytes> map_model_file(const std::string& path, uint64_t max_bytes = UINT64_MAX);

// Files below this size are read rather than mapped. Each page of a mapping is mapped anew for
// each conversion, which on some systems costs microseconds a page when it is first read, where
// reading into huge pages costs little more than the copy; the pages a mapping can give back
// early save memory that matters only for large models.
inline constexpr uint64_t kMapFrom = uint64_t{16} << 20;

// Whether `s` is well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool valid_utf8(std::string_view s);

// `s` itself; ValueError "<what> is not valid UTF-8" otherwise. Names taken from a model file
// become node names and Python strings, so each passes this check once, where it is read.
const std::string& require_utf8(const std::string& s, std::string_view what);

}  // namespace oxa::importer
