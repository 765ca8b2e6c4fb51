// The bytes of a model as its values view them: a buffer in memory or a model file mapped into
// memory, whose pages no value views any more can be given back. The importers make them
// (import/model_file.h reads or maps a model file); a stage that ends with the file asks a value's
// owner for the file it views (file_of) and rests it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "oxa/core/tensor.h"

namespace oxa {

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
  static std::shared_ptr<const ModelBytes> of(std::shared_ptr<const std::vector<uint8_t>> buffer);
  // The first `nbytes` bytes of `buffer` (null gives null).
  static std::shared_ptr<const ModelBytes> of(std::shared_ptr<const std::byte[]> buffer, std::size_t nbytes);
  // A copy of `nbytes` bytes at `data`, in a buffer of core/pages.h's new_buffer.
  static std::shared_ptr<const ModelBytes> copy_of(const void* data, std::size_t nbytes);
  // The file at `path`, opened once: mapped read-only when it holds `map_from` bytes or more, else
  // read into a buffer of core/pages.h's new_buffer. Null where it is not loaded: it cannot be
  // opened, is no regular file, holds more than `max_bytes` bytes, cannot be read or mapped, or the
  // system has no mapped files. A mapping is made whole at once (one call maps every page, where
  // taking a fault for each page or group of pages read costs far more on some systems). A FIFO is
  // not waited for.
  static std::shared_ptr<const ModelBytes> load(const std::string& path, uint64_t map_from, uint64_t max_bytes);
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
  ModelBytes() = default;

  std::shared_ptr<const void> buffer_;  // the buffer in memory, or null
  void* mapping_ = nullptr;                              // the mapped file, or null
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

}  // namespace oxa
