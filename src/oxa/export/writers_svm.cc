// The SVM classifier head: seven constant layers read from a description directory ("kld.json"
// plus one raw float32 file per array) and the three layers that compute class probabilities
// from the layer named "output". Everything is read and checked before the first object is
// written, so a bad description leaves the builder as it was.
#include <array>
#include <bit>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "oxa/export/writers.h"

namespace oxa {

namespace {

using StrOff = flatbuffers::Offset<flatbuffers::String>;
using I32Vec = flatbuffers::Offset<flatbuffers::Vector<int32_t>>;
using U32Vec = flatbuffers::Offset<flatbuffers::Vector<uint32_t>>;

// The array files are little-endian float32, copied as they are.
static_assert(std::endian::native == std::endian::little);

constexpr std::array<const char*, 7> kArrays = {"alpha", "a", "b", "sv", "nsv", "rho", "label"};
constexpr std::array<const char*, 10> kLayerNames = {
    "svm_alpha", "svm_a", "svm_b", "svm_sv", "svm_nsv", "svm_rho", "svm_label",
    "svm_kernel", "svm_decision", "svm_output"};

struct Head {
  int64_t K = 0, L = 0, D = 0, P = 0;
  std::array<Tensor, 7> arrays;  // in kArrays order, each [rows, columns] float32
};

std::ifstream open_file(const std::string& path, std::ios::openmode mode) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec))
    throw FileNotFoundError("No such file: '" + path + "'");
  std::ifstream in(path, mode);
  if (!in) throw FileNotFoundError("cannot open '" + path + "'");
  return in;
}

// K, L or D of the description: an integer within the given bounds.
int64_t count_of(const nlohmann::json& doc, const char* key, int64_t min, const std::string& path) {
  auto it = doc.find(key);
  if (it == doc.end()) throw KeyError(key);
  if (!it->is_number_integer())
    throw ValueError(path + ": \"" + key + "\" must be an integer, not " + it->dump());
  int64_t v = it->is_number_unsigned() && it->get<uint64_t>() > uint64_t(INT64_MAX)
                  ? std::numeric_limits<int64_t>::max()
                  : it->get<int64_t>();
  if (v < min || v > std::numeric_limits<int32_t>::max())
    throw ValueError(path + ": \"" + key + "\" must be between " + std::to_string(min) + " and " +
                     std::to_string(std::numeric_limits<int32_t>::max()) + ", not " + it->dump());
  return v;
}

Tensor read_array(const std::string& path, int64_t rows, int64_t cols) {
  std::ifstream in = open_file(path, std::ios::binary);
  std::error_code ec;
  auto size = std::filesystem::file_size(path, ec);
  // rows and cols are at most 2^31 - 1 each, so the product fits in 64 bits.
  const uint64_t expected = 4 * static_cast<uint64_t>(rows) * static_cast<uint64_t>(cols);
  if (ec || size != expected)
    throw ValueError(path + ": expected " + std::to_string(rows * cols) + " float32 values (" +
                     std::to_string(expected) + " bytes), found " +
                     (ec ? std::string("an unreadable size") : std::to_string(size) + " bytes"));
  Tensor t(DType::Float32, {rows, cols});
  if (expected && !in.read(reinterpret_cast<char*>(t.raw_mutable()), static_cast<std::streamsize>(expected)))
    throw ValueError(path + ": could not read " + std::to_string(expected) + " bytes");
  return t;
}

Head read_head(const std::string& svm) {
  if (svm.empty()) throw IndexError("the SVM head path is empty");
  const std::string dir = svm.back() == '/' ? svm : svm + "/";
  const std::string json_path = dir + "kld.json";
  nlohmann::json doc;
  {
    std::ifstream in;
    try {
      in = open_file(json_path, std::ios::in);
    } catch (FileNotFoundError& e) {
      // The first file looked for is named: where the folder itself is missing, say so.
      std::error_code ec;
      const auto st = std::filesystem::status(svm, ec);
      if (!std::filesystem::is_directory(st))
        e.add_note("svm: '" + svm + "' " +
                   (std::filesystem::exists(st) ? "is a file, not a folder" : "does not exist") +
                   "; svm names the folder that holds the SVM head's description, kld.json, and its .bin arrays");
      throw;
    }
    std::stringstream text;
    text << in.rdbuf();
    try {
      doc = nlohmann::json::parse(text.str());
    } catch (const nlohmann::json::exception& e) {
      throw ValueError(json_path + ": not valid JSON: " + e.what());
    }
  }
  if (!doc.is_object()) throw ValueError(json_path + ": the description must be a JSON object");
  Head h;
  h.K = count_of(doc, "K", 2, json_path);
  h.L = count_of(doc, "L", 1, json_path);
  h.D = count_of(doc, "D", 1, json_path);
  h.P = h.K * (h.K - 1) / 2;
  if (h.P > std::numeric_limits<int32_t>::max())
    throw ValueError(json_path + ": \"K\" is too large: K*(K-1)/2 does not fit in int32");
  const std::array<std::pair<int64_t, int64_t>, 7> shapes = {
      {{h.K - 1, h.L}, {h.P, 1}, {h.P, 1}, {h.L, h.D}, {h.K, 1}, {h.P, 1}, {h.K, 1}}};
  for (std::size_t i = 0; i < kArrays.size(); ++i)
    h.arrays[i] = read_array(dir + kArrays[i] + ".bin", shapes[i].first, shapes[i].second);
  // The support vectors are held class after class: the counts per class share out all L of them.
  double sum = 0;
  int64_t k = 0;
  for (double n : h.arrays[4].to_doubles()) {
    if (!(n >= 0) || n != std::floor(n))
      throw ValueError(dir + "nsv.bin: the support-vector count of class " + std::to_string(k) + " is " +
                       value_repr(Value(n)) + ", not a whole number of vectors");
    sum += n;
    ++k;
  }
  if (sum != static_cast<double>(h.L)) {
    const std::string total = sum < 9e18 ? std::to_string(static_cast<int64_t>(sum)) : value_repr(Value(sum));
    throw ValueError(dir + "nsv.bin: the support-vector counts per class sum to " + total + ", but \"L\" in " +
                     json_path + " is " + std::to_string(h.L));
  }
  return h;
}

// The feature input's size against D: the kernel compares the feature vector with each support
// vector of D values. Checked where the graph has the node whose layer the head reads.
void check_feature(const DriverData& d, const Head& h) {
  if (!d.graph) return;
  const NodeData* out = d.graph->find("output");
  const Value* shape = out ? out->find("output_shape") : nullptr;
  const auto* dims = shape ? std::get_if<IntList>(shape) : nullptr;
  if (!dims) return;
  int64_t count = 1;
  for (int64_t n : *dims)
    if (n < 0 || __builtin_mul_overflow(count, n, &count)) return;
  if (count != h.D)
    throw ValueError("the SVM head's \"D\" is " + std::to_string(h.D) + ", but its feature input 'output' has shape " +
                     shape_text(*dims) + ", " + std::to_string(count) + " values");
}

uint32_t compute_layer(ModelBuilder& b, oxax::Op type, const char* name, int64_t rows, int64_t cols,
                       const std::array<uint32_t, 3>& inputs) {
  uint32_t name_off = b.create_string(name);
  uint32_t shape = shape_vector(b, {rows, cols});
  uint32_t in = inputs_vector(b, inputs);
  oxax::LayerBuilder lb(b.fbb());
  lb.add_Type(type);
  lb.add_Name(StrOff(name_off));
  lb.add_Shape(I32Vec(shape));
  lb.add_Inputs(U32Vec(in));
  return lb.Finish().o;
}

}  // namespace

void export_svm(ModelBuilder& b, DriverData& d, LayerMap& layers_map, uint32_t& layer_index,
                std::vector<uint32_t>& layers, const std::string& svm) {
  Head h = read_head(svm);
  for (const char* n : kLayerNames)
    if (layers_map.count(n))
      throw ValueError(std::string("the SVM head cannot add the layer ") + n +
                       ": a layer of that name already exists");
  const uint32_t feature = layer_number(layers_map, "output");
  check_feature(d, h);

  auto add = [&](const char* name, uint32_t off) {
    layers.push_back(off);
    layers_map[name] = layer_index++;
  };
  // The constant layers hold Type, Name, Shape and one float32 "data" parameter, as an external
  // constant does.
  for (std::size_t i = 0; i < kArrays.size(); ++i)
    add(kLayerNames[i], export_external_constant(b, kLayerNames[i], h.arrays[i]));
  auto num = [&](const char* n) { return layers_map.at(n); };
  add("svm_kernel", compute_layer(b, oxax::Op::svm_update_kernel, "svm_kernel", h.K, h.L,
                                  {feature, num("svm_sv"), num("svm_nsv")}));
  add("svm_decision", compute_layer(b, oxax::Op::svm_decision_stats, "svm_decision", h.P, 1,
                                    {num("svm_kernel"), num("svm_alpha"), num("svm_rho")}));
  add("svm_output", compute_layer(b, oxax::Op::svm_soft_probability, "svm_output", h.K, 1,
                                  {num("svm_decision"), num("svm_a"), num("svm_b")}));
}

}  // namespace oxa
