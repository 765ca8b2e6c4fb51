// The weight file of an MMdnn IR model: a NumPy file (<prefix>.npy) holding one pickled
// dictionary from node name to a dictionary of named arrays.
//
// The pickle is read by a restricted reader, never by a general unpickler: it understands the
// pickle opcodes that dictionaries, strings, numbers, tuples and numpy arrays need, and accepts
// as callables only numpy's array reconstruction, numpy.ndarray and numpy.dtype (and the latin-1
// encoding of bytes that protocol-2 pickles use). Anything else (another class, a function, an
// object array holding other objects, a structure other than name -> name -> array) is a
// ValueError; so is every truncated or malformed stream. Pickles written by Python 2 (byte
// strings for names and array data) are read as Latin-1.
//
// The reader's memory is bounded by its input: objects the pickle drops are freed as it runs, an
// array takes the bytes the pickle gave it rather than a copy, and a pickle whose objects (or the
// dictionary made of them) would hold more than twice its size plus 160 MB is a ValueError.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

#include "oxa/core/tensor.h"

namespace oxa::mmdnn {

using LayerWeights = std::map<std::string, Tensor, std::less<>>;
using WeightMap = std::map<std::string, LayerWeights, std::less<>>;

// Reads the weight file at `path`. FileNotFoundError when it cannot be opened; ValueError when it
// is not a NumPy file (or bare pickle) holding one such dictionary.
WeightMap read_weight_file(const std::string& path);
// The same for the bytes of a file.
WeightMap parse_weight_file(const uint8_t* data, std::size_t size);

}  // namespace oxa::mmdnn
