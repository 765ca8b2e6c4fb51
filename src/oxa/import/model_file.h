// Reading a model file and checking the names it holds: the first steps of every importer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "oxa/core/tensor.h"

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

// Copies of small values packed into shared blocks, rather than one allocation each. A block
// lives for as long as any copy in it.
class ValueBlocks {
 public:
  // A copy of `nbytes` bytes at `data`, aligned to 16 bytes; the owner holds its block.
  std::shared_ptr<const void> copy(const void* data, std::size_t nbytes);

 private:
  std::shared_ptr<std::byte[]> block_;
  std::size_t used_ = 0, size_ = 0;
};

// The bytes of a model, read-only: a buffer in memory, or a model file mapped into memory. The
// values of a model view these bytes; each view of a mapped file takes its own hold on the part it
// covers (`part`), and the pages of a part stay mapped for as long as a hold on it lives: a value
// that views the file is read where it lies, by every stage, without mapping its pages again.
//
// The pages that no value views any more (those of values changed into copies of their own, and
// the file's tables once they have been read) are given back in one step, `rest`, which the stage
// that has read what it needs of the file takes at its end. Once the file has rested, the last
// part held going rests it again by itself: the stage that changed the last value viewing the
// file may have no other way to find it. Pages given back read from the file once more when read
// again, so giving them back is safe even while another view still covers them.
class ModelBytes : public std::enable_shared_from_this<ModelBytes> {
 public:
  // A buffer in memory (null gives null).
  static std::shared_ptr<const ModelBytes> of(std::shared_ptr<const Bytes> buffer);
  ~ModelBytes();
  ModelBytes(const ModelBytes&) = delete;
  ModelBytes& operator=(const ModelBytes&) = delete;

  const uint8_t* data() const { return data_; }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const uint8_t* begin() const { return data_; }
  const uint8_t* end() const { return data_ + size_; }
  // Whether the bytes are a mapped file.
  bool mapped() const { return mapping_ != nullptr; }

  // The owner of a view of `nbytes` bytes at `data`, which lie inside these bytes: it keeps them
  // alive, and for a mapped file keeps the pages it touches out of `rest` while any copy of it
  // lives.
  std::shared_ptr<const void> part(const void* data, std::size_t nbytes) const;
  // The value of `dtype` and `shape` whose `nbytes` bytes are at `data` (inside these bytes and
  // aligned for the dtype), read-only: a view that holds its part, except that a value of a mapped
  // file that covers no whole page is copied (into `copies`). Such values are small and lie among
  // the file's tables; views of them would keep scattered pages mapped and cut the ranges `rest`
  // gives back into many small ones.
  Tensor value(DType dtype, Shape shape, const void* data, std::size_t nbytes, ValueBlocks& copies) const;

  // Gives back the pages of a mapped file that no part holds, in ranges of kGiveBackFrom bytes or
  // more. For the end of a stage that has read what it needs of the file's tables and changed
  // values: an importer at the end of its run, the exporter before it makes room for the file it
  // writes. The bytes stay readable.
  void rest() const;

 private:
  struct PartHold;
  friend const ModelBytes* file_of(const std::shared_ptr<const void>& owner);
  friend std::shared_ptr<const ModelBytes> map_model_file(const std::string& path, uint64_t max_bytes);
  ModelBytes() = default;

  std::shared_ptr<const Bytes> buffer_;  // the buffer in memory, or null
  void* mapping_ = nullptr;              // the mapped file, or null
  const uint8_t* data_ = nullptr;
  std::size_t size_ = 0;
  // The pages each part held touches, as [first, last) page offsets from the file's start; a
  // slot whose part has gone is free (first == last) and listed in free_slots_.
  struct Pages {
    std::size_t first = 0, last = 0;
  };
  mutable std::mutex parts_mutex_;
  mutable std::vector<Pages> parts_;
  mutable std::vector<std::size_t> free_slots_;
  mutable bool rested_ = false;  // whether rest has run
};

// Pages are given back (of a mapped model file, of the buffer a model file is written into) only
// in ranges of this many bytes or more. Each range given back makes the system flush address
// translations, on every processor the process has run on; for a range of a few pages some
// systems flush page by page. On a virtual machine either can cost far more than the pages are
// worth.
inline constexpr std::size_t kGiveBackFrom = std::size_t{256} << 10;

// The mapped model file whose part `owner` holds (an owner from ModelBytes::part, or a copy or
// alias of one), or null for any other owner.
const ModelBytes* file_of(const std::shared_ptr<const void>& owner);

// The bytes of a model file, with read_model_file's errors and limit. A regular file of
// kMapFrom bytes or more is mapped read-only rather than read, so that the values of the file
// view the system's own copy of its pages and the pages no value needs can be given back (see
// ModelBytes); a smaller file, a file that cannot be mapped, or a system without mapped files is
// read whole. The whole mapping is made at once (one call maps every page, where taking a fault
// for each page or group of pages read costs far more on some systems).
//
// A mapped file must keep its bytes for as long as the returned bytes live: a file that another
// program cuts short meanwhile ends this process (SIGBUS) when the lost pages are read, and one
// rewritten in place changes values already checked.
std::shared_ptr<const ModelBytes> map_model_file(const std::string& path, uint64_t max_bytes = UINT64_MAX);

// Files below this size are read rather than mapped: mapping them would save little memory.
inline constexpr uint64_t kMapFrom = uint64_t{1} << 20;

// Whether `s` is well-formed UTF-8 (no overlong forms, surrogates or code points past U+10FFFF).
bool valid_utf8(std::string_view s);

// `s` itself; ValueError "<what> is not valid UTF-8" otherwise. Names taken from a model file
// become node names and Python strings, so each passes this check once, where it is read.
const std::string& require_utf8(const std::string& s, std::string_view what);

}  // namespace oxa::importer
