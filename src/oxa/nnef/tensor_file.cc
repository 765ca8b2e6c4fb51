// NNEF tensor files (.dat) and loading a model directory.
//
// Header (128 bytes, little-endian): magic 'N' 0xEF, version 1.0, data length, rank, 8 extents,
// bits per item, a code word and 32 bytes of parameters. The code's low 16 bits are read in both
// generations of the header: the early one names a quantisation algorithm (0 float, 1 integer with
// parameter word 0 telling signedness, 0x10 linear-quantised codes with float min/max in the
// parameters), the current one an item type (0 float, 1 unsigned, 2/3 quantised unsigned/signed,
// 4 signed, 5 bool). The high 16 bits name a vendor; only the standard one (0) is read.
#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>

#include "oxa/core/budget.h"
#include "oxa/core/errors.h"
#include "oxa/core/kernels.h"
#include "oxa/import/model_file.h"
#include "oxa/import/open_below.h"
#include "oxa/nnef/document.h"

namespace oxa::nnef {

namespace {

constexpr std::size_t kHeader = 128;
constexpr uint32_t kMaxRank = 8;

uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
float le_float(const uint8_t* p) { return std::bit_cast<float>(le32(p)); }

// Copies little-endian items of `width` bytes into the host's order.
void copy_le(std::byte* dst, const uint8_t* src, std::size_t count, std::size_t width) {
  if constexpr (std::endian::native == std::endian::little) {
    if (count) std::memcpy(dst, src, count * width);
  } else {
    for (std::size_t i = 0; i < count; ++i)
      for (std::size_t b = 0; b < width; ++b) dst[i * width + b] = std::byte{src[i * width + width - 1 - b]};
  }
}

}  // namespace

Tensor read_tensor_file(const std::vector<uint8_t>& bytes, std::string_view what, bool* codes,
                        const std::function<void(const Shape&)>& check_shape) {
  auto fail = [&](const std::string& m) -> ValueError { return ValueError(std::string(what) + ": " + m); };
  if (bytes.size() < kHeader) throw fail("shorter than the 128-byte header");
  const uint8_t* h = bytes.data();
  if (h[0] != 0x4E || h[1] != 0xEF) throw fail("not a tensor file (bad magic)");
  if (h[2] != 1 || h[3] != 0)
    throw fail("unsupported tensor file version " + std::to_string(h[2]) + "." + std::to_string(h[3]));
  uint64_t length = le32(h + 4);
  uint32_t rank = le32(h + 8);
  if (rank > kMaxRank) throw fail("rank " + std::to_string(rank) + " exceeds 8");
  Shape shape;
  uint64_t volume = 1;
  for (uint32_t k = 0; k < rank; ++k) {
    uint32_t e = le32(h + 12 + 4 * k);
    shape.push_back(e);
    if (e != 0 && volume > UINT64_MAX / e) throw fail("extents overflow");
    volume *= e;
  }
  uint32_t bits = le32(h + 44);
  uint32_t code_word = le32(h + 48);
  uint32_t vendor = code_word >> 16, code = code_word & 0xFFFF;
  uint32_t param0 = le32(h + 52);
  if (vendor != 0) throw fail("vendor-defined item type " + std::to_string(vendor) + " is not supported");
  if (bits != 1 && bits != 8 && bits != 16 && bits != 32 && bits != 64)
    throw fail(std::to_string(bits) + "-bit items are not supported");
  if (volume > (UINT64_MAX - 7) / bits) throw fail("data size overflows");
  uint64_t expect = (volume * bits + 7) / 8;
  if (length != expect)
    throw fail("data length " + std::to_string(length) + " does not match " + std::to_string(expect) +
               " bytes of the shape and item width");
  if (bytes.size() - kHeader != length)
    throw fail("file holds " + std::to_string(bytes.size() - kHeader) + " data bytes, header says " +
               std::to_string(length));

  DType dt;
  bool linear_quantised = false;
  if (codes) *codes = code == 2 || code == 3;
  switch (code) {
    case 0:
      if (bits == 16) dt = DType::Float16;
      else if (bits == 32) dt = DType::Float32;
      else if (bits == 64) dt = DType::Float64;
      else throw fail(std::to_string(bits) + "-bit floats are not supported");
      break;
    case 1:
    case 2:
    case 3:
    case 4: {
      // code 1: unsigned, or signed when parameter word 0 is set (early writers put 1.0f there)
      bool is_signed = code == 3 || code == 4 || (code == 1 && param0 != 0);
      if (bits == 1 && code == 1) { dt = DType::Bool; break; }  // early boolean files
      if (bits == 8) dt = is_signed ? DType::Int8 : DType::UInt8;
      else if (bits == 16) dt = is_signed ? DType::Int16 : DType::UInt16;
      else if (bits == 32) dt = is_signed ? DType::Int32 : DType::UInt32;
      else if (bits == 64) dt = is_signed ? DType::Int64 : DType::UInt64;
      else throw fail(std::to_string(bits) + "-bit integers are not supported");
      break;
    }
    case 5:
      if (bits != 1 && bits != 8) throw fail("booleans must be 1 or 8 bits wide");
      dt = DType::Bool;
      break;
    case 0x10:
      if (bits != 8 && bits != 16 && bits != 32) throw fail(std::to_string(bits) + "-bit linear-quantised codes are not supported");
      linear_quantised = true;
      dt = DType::Float32;
      break;
    case 0x11: throw fail("logarithmically quantised data is not supported");
    default: throw fail("unknown item type code " + std::to_string(code));
  }

  if (check_shape) check_shape(shape);
  const uint8_t* data = h + kHeader;
  const std::size_t n = static_cast<std::size_t>(volume);
  Tensor t = Tensor::uninitialised(dt, shape);  // every item is written below
  if (dt == DType::Bool) {
    std::byte* out = t.raw_mutable();
    for (std::size_t i = 0; i < n; ++i) {
      bool v = bits == 1 ? ((data[i / 8] >> (7 - i % 8)) & 1) != 0 : data[i] != 0;
      out[i] = std::byte{v ? uint8_t{1} : uint8_t{0}};
    }
  } else if (linear_quantised) {
    float lo = le_float(h + 52), hi = le_float(h + 56);
    double top = std::ldexp(1.0, int(bits)) - 1.0;
    auto out = t.mutable_values<float>();
    for (std::size_t i = 0; i < n; ++i) {
      uint64_t q = 0;
      for (uint32_t b = 0; b < bits / 8; ++b) q |= uint64_t(data[i * (bits / 8) + b]) << (8 * b);
      out[i] = static_cast<float>(double(q) / top * (double(hi) - double(lo)) + double(lo));
    }
  } else {
    copy_le(t.raw_mutable(), data, n, bits / 8);
  }
  return t;
}

namespace {

// A parameter of a quantisation entry as numbers with their (nested) shape.
struct Param {
  std::vector<double> values;
  Shape shape;
};

void flatten(const NValue& v, std::size_t depth, Param& p, const std::function<void(const std::string&)>& fail) {
  if (v.is_number()) {
    if (depth != p.shape.size()) fail("holds a ragged array");
    p.values.push_back(v.kind == NValue::Kind::Integer ? double(v.i) : v.f);
    return;
  }
  if (v.kind != NValue::Kind::Array || v.items.empty()) fail("holds " + repr(v) + ", not a number or an array of numbers");
  // The items before fixed the nesting: an array past it is deeper than they are.
  if (depth == p.shape.size() && !p.values.empty()) fail("holds a ragged array");
  if (depth == p.shape.size()) p.shape.push_back(static_cast<int64_t>(v.items.size()));
  else if (depth > p.shape.size() || p.shape[depth] != static_cast<int64_t>(v.items.size())) fail("holds a ragged array");
  for (const auto& item : v.items) flatten(item, depth + 1, p, fail);
}

}  // namespace

Tensor dequantised(const Tensor& codes, const Quantisation& q, const std::string& name) {
  auto fail = [&](const std::string& why) -> void {
    throw ValueError("variable '" + name + "' holds quantised codes that cannot be read: " + why);
  };
  const Shape& shape = codes.shape();
  // A parameter broadcast onto the tensor, aligned at its first axis (as the document broadcasts).
  auto param = [&](const char* key) {
    const NValue* v = find_arg(q.params, key);
    if (!v) fail(q.op + " gives no '" + key + "'");
    Param p;
    flatten(*v, 0, p, [&](const std::string& why) { fail("'" + std::string(key) + "' " + why); });
    if (p.shape.size() > shape.size()) fail("'" + std::string(key) + "' has more dimensions than the tensor");
    for (std::size_t i = 0; i < p.shape.size(); ++i)
      if (p.shape[i] != 1 && p.shape[i] != shape[i])
        fail("'" + std::string(key) + "' of shape " + value_repr(Value(IntList(p.shape.begin(), p.shape.end()))) +
             " does not broadcast onto " + value_repr(Value(IntList(shape.begin(), shape.end()))));
    return p;
  };
  auto flag = [&](const char* key) {
    const NValue* v = find_arg(q.params, key);
    if (!v) return false;
    if (v->kind != NValue::Kind::Logical) fail("'" + std::string(key) + "' is not a logical value");
    return v->b;
  };
  auto bits = [&]() {
    const NValue* v = find_arg(q.params, "bits");
    if (!v || v->kind != NValue::Kind::Integer || v->i < 1 || v->i > 32) fail(q.op + " needs 'bits' between 1 and 32");
    return v->i;
  };
  // real = (code + add) * mul + base, with each parameter broadcast. The codes a quantisation of
  // `bits` makes lie in [lowest, highest]; a code outside them stands for no value.
  Param add, mul, base;
  std::optional<std::pair<double, double>> range;
  if (q.op == "zero_point_linear_quantize") {
    Param zero = param("zero_point");
    for (auto& z : zero.values) z = -z;
    add = zero;
    mul = param("scale");
    base = {{0.0}, {}};
    // (the codes' width, where the entry gives it: signed codes of b bits, or unsigned ones)
    const NValue* b = find_arg(q.params, "bits");
    if (b && b->kind == NValue::Kind::Integer && b->i >= 1 && b->i <= 32 && find_arg(q.params, "signed")) {
      const double whole = std::ldexp(1.0, int(b->i));
      range = flag("signed") ? std::pair{-whole / 2, whole / 2 - 1} : std::pair{0.0, whole - 1};
    }
  } else if (q.op == "linear_quantize" || q.op == "min_max_linear_quantize") {
    const int64_t b = bits();
    const bool is_signed = q.op != "linear_quantize" && flag("signed");
    const bool symmetric = q.op != "linear_quantize" && flag("symmetric");
    const double r = std::ldexp(1.0, int(b)) - 1.0 - double(is_signed && symmetric);
    const double offset = is_signed ? std::ldexp(1.0, int(b - 1)) - double(symmetric) : 0.0;
    Param lo = param("min"), hi = param("max");
    if (lo.shape != hi.shape) fail("'min' and 'max' differ in shape");
    mul = lo;
    for (std::size_t k = 0; k < lo.values.size(); ++k) mul.values[k] = (hi.values[k] - lo.values[k]) / r;
    add = {{offset}, {}};
    base = lo;
    range = std::pair{-offset, r - offset};
  } else {
    fail("the quantisation '" + q.op + "' is not read (only linear quantisations are)");
  }
  // Each parameter varies along the codes' first axes at most (its own dimensions, the rest taken
  // as 1s): the codes run in blocks of `inner` that share one value of each. A block of codes at a
  // time is widened to float64 and each code computed in double as above, rounded once to float32:
  // the codes take no float64 tensor of their own size.
  Tensor out = Tensor::uninitialised(DType::Float32, shape);
  // No codes, no blocks: leading extents of any size over an empty one hold nothing to read.
  if (codes.size() == 0) return out;
  std::size_t lead = 0;
  for (const Param* p : {&add, &mul, &base}) lead = std::max(lead, p->shape.size());
  int64_t outer = 1, inner = 1;
  for (std::size_t k = 0; k < shape.size(); ++k) (k < lead ? outer : inner) *= shape[k];
  // The offset into a parameter's values of the entry the leading index `o` reads.
  auto offset_of = [&](const Param& p, int64_t o) {
    int64_t at = 0, stride = 1;
    for (std::size_t k = lead; k-- > 0;) {
      const int64_t index = o % shape[k];
      o /= shape[k];
      if (k < p.shape.size() && p.shape[k] != 1) at += index * stride;
      if (k < p.shape.size()) stride *= p.shape[k];
    }
    return static_cast<std::size_t>(at);
  };
  float* real = out.mutable_values<float>().data();
  constexpr int64_t kBlock = int64_t{1} << 16;
  const std::size_t width = dtype_size(codes.dtype());
  const int64_t total = codes.size();
  Tensor wide;
  const double* widened = nullptr;
  int64_t from = 0, to = 0;  // the codes `wide` holds
  for (int64_t o = 0, i = 0; o < outer; ++o) {
    const double a = add.values[offset_of(add, o)], m = mul.values[offset_of(mul, o)],
                 b = base.values[offset_of(base, o)];
    for (int64_t end = i + inner; i < end; ++i) {
      if (i == to) {
        from = i;
        to = std::min(total, i + kBlock);
        wide = kernels::cast(Tensor::view(codes.dtype(), {to - from}, codes.owner(), codes.raw() + from * width,
                                          static_cast<std::size_t>(to - from) * width, false),
                             DType::Float64);
        widened = wide.values<double>().data();
      }
      const double code = widened[i - from];
      if (range && !(code >= range->first && code <= range->second)) {
        char text[96];
        std::snprintf(text, sizeof text, "its code %.0f (entry %lld) lies outside %lld to %lld", code,
                      static_cast<long long>(i), static_cast<long long>(range->first),
                      static_cast<long long>(range->second));
        fail(std::string(text) + ", the codes " + q.op + " of " + std::to_string(find_arg(q.params, "bits")->i) +
             " bits makes");
      }
      real[i] = static_cast<float>((code + a) * m + b);
    }
  }
  return out;
}

namespace {

// A tensor file holds at most a 4 GiB payload after its header.
constexpr uint64_t kMaxTensorFile = kHeader + 0xFFFFFFFFull;

// The path of a variable's tensor file below the model directory. A leading '/' is dropped, as
// other readers of the format do (the label '/conv/w' names <dir>/conv/w.dat); a label that is
// still absolute, or has '..', '.' or empty components, is refused before any file is looked at.
std::string label_path(const std::string& label) {
  std::string l = label;
  if (!l.empty() && l[0] == '/') l.erase(0, 1);
  if (l.empty()) throw ValueError("empty variable label");
  for (char c : l)
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' || c == '.' || c == '/' || c == '\\'))
      throw ValueError("invalid character in variable label '" + label + "'");
  std::filesystem::path rel(l + ".dat");
  bool leaves = rel.is_absolute() || rel.has_root_name() || rel.has_root_directory();
  for (const auto& part : rel) leaves = leaves || part == ".." || part == "." || part.empty();
  if (leaves) throw ValueError("variable label '" + label + "' leaves the model directory");
  return rel.generic_string();
}

// A tensor file read once: its values, and whether they are codes of a quantisation (item types
// 2 and 3), whose real values graph.quant gives.
struct Decoded {
  Tensor values;
  bool codes = false;
};

}  // namespace

// Each tensor file is opened once below the model directory without following links (a link is
// refused, wherever it leads) and what was opened is what is read; a file that several variables
// name is read and decoded once, and they share its values (read-only, so that a change to one
// copies first).
Document load_graph(const std::string& path) {
  namespace fs = std::filesystem;
  std::error_code ec;
  bool is_dir = fs::is_directory(path, ec);
  fs::path doc_path = is_dir ? fs::path(path) / "graph.nnef" : fs::path(path);
  auto text = importer::read_model_file(doc_path.string());
  const std::string_view document(reinterpret_cast<const char*>(text->data()), text->size());
  // Parsing costs memory per statement and per operand before the conversion's budget can be
  // sized (from the tensor files the statements name): a document of more statements (at most one
  // per ';') and operands (at most one per ',' besides one per statement) than the budget of the
  // document alone has room for as a graph is refused before it is parsed.
  const auto statements = std::count(document.begin(), document.end(), ';');
  ValueBudget(static_cast<int64_t>(text->size()))
      .require_nodes(statements, statements + std::count(document.begin(), document.end(), ','));
  Document doc;
  try {
    doc = parse_document(document);
  } catch (ValueError& e) {
    e.add_note("'" + doc_path.string() + "' was opened and read; what fails is its text, which is no NNEF document "
               "the reader takes");
    throw;
  }
  doc.model_bytes = static_cast<int64_t>(text->size());
  if (!is_dir) return doc;
  const importer::Descriptor dir = importer::open_directory(path);
  std::optional<importer::Descriptor> quant;
  try {
    quant = importer::open_beneath(dir, "graph.quant", "quantisation file 'graph.quant'");
  } catch (const FileNotFoundError&) {
  }
  if (quant) {
    auto bytes = importer::read_descriptor(*quant, kMaxTensorFile, "quantisation file 'graph.quant'");
    doc.model_bytes += static_cast<int64_t>(bytes->size());
    try {
      doc.quantisation = parse_quantisation(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    } catch (const ValueError& e) {
      throw ValueError(std::string("graph.quant: ") + e.what());
    }
  }
  std::map<importer::FileIdentity, Decoded> decoded;
  for (const auto& op : doc.operations) {
    if (op.name != "variable") continue;
    // The shape the document declares is one a tensor can have before any file is read for it.
    infer_shape(doc, op);
    const std::string& name = op.outputs[0].second.text;
    const std::string& label = find_arg(op.attribs, "label")->text;
    const std::string file = label_path(label);
    const std::string what = "tensor file '" + file + "'";
    importer::Descriptor fd;
    try {
      fd = importer::open_beneath(dir, file, what);
    } catch (const FileNotFoundError& e) {
      throw ValueError(e.what());
    }
    Shape declared;
    for (const auto& e : find_arg(op.attribs, "shape")->items) declared.push_back(e.i);
    // The document's shape is held against the file's header before the file's items are read.
    const auto check_shape = [&](const Shape& held) {
      if (held != declared)
        throw ValueError("tensor file '" + file + "' holds shape " + value_repr(Value(held)) + ", variable '" + name +
                         "' declares " + value_repr(Value(declared)));
    };
    auto [it, fresh] = decoded.try_emplace(importer::file_identity(fd));
    if (fresh) {
      auto bytes = importer::read_descriptor(fd, kMaxTensorFile, what);
      doc.model_bytes += static_cast<int64_t>(bytes->size());
      Tensor t = read_tensor_file(*bytes, file, &it->second.codes, check_shape);
      it->second.values = Tensor::view(t.dtype(), t.shape(), t.owner(), t.raw(), t.nbytes(), false);
    }
    const Decoded& d = it->second;
    check_shape(d.values.shape());
    auto q = doc.quantisation.find(name);
    if (d.codes && q == doc.quantisation.end())
      throw ValueError("tensor file '" + file + "' holds quantised codes of variable '" + name +
                       "', and graph.quant gives no quantisation for it");
    // Codes of a real-valued variable become the real values their quantisation gives.
    if (q != doc.quantisation.end() && is_integer(d.values.dtype()) && (d.codes || doc.tensors.at(name).dtype == "scalar"))
      doc.tensors.at(name).data = dequantised(d.values, q->second, name);
    else
      doc.tensors.at(name).data = d.values;
  }
  return doc;
}

}  // namespace oxa::nnef
