#include "oxa/mmdnn/weight_file.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <memory>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "oxa/core/console.h"
#include "oxa/core/errors.h"
#include "oxa/core/flags.h"
#include "oxa/core/kernels.h"
#include "oxa/import/model_file.h"

namespace oxa::mmdnn {
namespace {

// A fault of the file's contents; `reason` says what is wrong, so that the reader of a path can
// name the file in its message.
struct Invalid : ValueError {
  explicit Invalid(std::string what) : ValueError("invalid weight file: " + what), reason(std::move(what)) {}
  std::string reason;
};

[[noreturn]] void bad(const std::string& what) { throw Invalid(what); }

// ---- the restricted pickle machine ----------------------------------------------------------

enum class Kind { None, Bool, Int, Float, Text, Bytes, Tuple, List, Dict, Global, DTypeObj, Array, Mark };
enum class Callable { Reconstruct, NdArray, DType, Encode, Bytes };

// The characters of a string or bytes object. Arrays built from bytes view them rather than
// copying them, read-only.
struct Blob {
  std::string data;
  uint32_t seen = 0;  // the last collection that counted it
};

// One object of the pickle. Objects refer to each other by plain pointers; the machine owns them
// all and frees those no longer reachable (see Machine::collect).
struct Obj {
  Kind kind = Kind::None;
  bool py2_str = false;    // a Python 2 `str`: usable as text (Latin-1) and as bytes
  bool ready = false;      // Array: its state has been set
  char byte_order = '|';   // DTypeObj
  Callable callable{};     // Global
  std::optional<DType> dtype;  // DTypeObj (nullopt: object dtype), Array
  uint32_t seen = 0;       // the last collection that found it reachable
  union {
    int64_t i = 0;         // Bool, Int
    double f;              // Float
  };
  std::shared_ptr<Blob> text;  // Text (UTF-8), Bytes; for a Python 2 byte string both readings hold.
                               // Array: the bytes its tensor views, if it does.
  std::vector<Obj*> items;     // Tuple, List; Dict: key, value, key, value ... in insertion order;
                               // Array of objects: the objects (row-major)
  std::unique_ptr<Tensor> tensor;  // Array of numbers

  const std::string& s() const { return text->data; }
};

std::string latin1_to_utf8(std::string_view in) {
  std::string out;
  for (unsigned char c : in) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// numpy's dtype descriptor ("f4", "<i8", "|b1", "O8") -> element type; nullopt for objects.
std::optional<DType> descr_dtype(std::string_view d, char* order = nullptr) {
  char o = '|';
  if (!d.empty() && (d[0] == '<' || d[0] == '>' || d[0] == '|' || d[0] == '=')) {
    o = d[0];
    d.remove_prefix(1);
  }
  if (order) *order = o;
  if (d.size() < 2) bad("unknown array type '" + std::string(d) + "'");
  const char c = d[0];
  const std::string_view n = d.substr(1);
  if (c == 'O') return std::nullopt;
  static const std::pair<std::string_view, DType> kTypes[] = {
      {"b1", DType::Bool},     {"i1", DType::Int8},      {"u1", DType::UInt8},     {"i2", DType::Int16},
      {"u2", DType::UInt16},   {"i4", DType::Int32},     {"u4", DType::UInt32},    {"i8", DType::Int64},
      {"u8", DType::UInt64},   {"f2", DType::Float16},   {"f4", DType::Float32},   {"f8", DType::Float64},
      {"c8", DType::Complex64}, {"c16", DType::Complex128}};
  std::string key(1, c);
  key += n;
  for (const auto& [k, t] : kTypes)
    if (k == key) return t;
  bad("unsupported array type '" + std::string(d) + "'");
}

constexpr uint64_t kMemoIndices = uint64_t{1} << 24;  // the highest memo index a weight file may use

// Which memo indices (up to kMemoIndices) a pickle reads back (BINGET, LONG_BINGET), found by a
// walk over its opcodes. A pickler stores nearly every object it writes in the memo, but reads
// back only the few it writes again; the others need not be kept. The walk stops where the
// stream stops making sense: running it stops there too, or earlier.
Flags memo_reads(const uint8_t* p, const uint8_t* end) {
  Flags reads;
  auto number = [&](int n) -> std::optional<uint64_t> {
    if (end - p < n) return std::nullopt;
    uint64_t v = 0;
    for (int k = 0; k < n; ++k) v |= uint64_t{p[k]} << (8 * k);
    p += n;
    return v;
  };
  auto skip = [&](uint64_t n) {
    if (n > static_cast<uint64_t>(end - p)) return false;
    p += n;
    return true;
  };
  auto sized = [&](int n) {  // a length of n bytes, then that many bytes
    const auto len = number(n);
    return len && skip(*len);
  };
  while (p < end) {
    bool ok = true;
    switch (*p++) {
      case '.': return reads;
      case '(': case 'N': case 0x88: case 0x89: case ')': case 0x85: case 0x86: case 0x87: case 't':
      case ']': case 'l': case 'a': case 'e': case '}': case 'd': case 's': case 'u': case 0x93:
      case 'R': case 'b': case 0x94: case '0':
        break;
      case 0x80: case 'K': case 'q': ok = skip(1); break;
      case 'M': ok = skip(2); break;
      case 'J': case 'r': ok = skip(4); break;
      case 0x95: case 'G': ok = skip(8); break;
      case 0x8a: case 0x8c: case 'C': case 'U': ok = sized(1); break;
      case 'X': case 'B': case 'T': ok = sized(4); break;
      case 0x8d: case 0x8e: ok = sized(8); break;
      case 'c':
        for (int lines = 0; ok && lines < 2;) {
          ok = p < end;
          if (ok && *p++ == '\n') ++lines;
        }
        break;
      case 'h':
      case 'j': {
        const auto idx = number(p[-1] == 'h' ? 1 : 4);
        ok = idx.has_value();
        if (ok && *idx <= kMemoIndices) {
          if (reads.size() <= *idx) reads.resize(*idx + 1);
          reads[*idx] = true;
        }
        break;
      }
      default: ok = false;
    }
    if (!ok) break;
  }
  return reads;
}

class Machine {
 public:
  Machine(const uint8_t* data, std::size_t size)
      : p_(data), end_(data + size), size_(size), limit_(2 * static_cast<uint64_t>(size) + kAllowance),
        reads_(memo_reads(data, data + size)) {
    for (Obj* o : {&none_, &true_, &false_, &mark_}) o->seen = UINT32_MAX;  // never collected
    true_.kind = false_.kind = Kind::Bool;
    true_.i = 1;
    mark_.kind = Kind::Mark;
    for (std::size_t v = 0; v < small_.size(); ++v) {
      small_[v].kind = Kind::Int;
      small_[v].i = static_cast<int64_t>(v);
      small_[v].seen = UINT32_MAX;
    }
  }

  // Counts `n` more bytes held, by reachable objects or by the result made of them; ValueError past
  // the limit.
  void hold(uint64_t n) {
    live_ += n;
    if (live_ > limit_)
      bad("its objects take more than " + std::to_string(limit_) + " bytes, more than a weight file of " +
          std::to_string(size_) + " bytes needs");
  }

  // Runs the pickle; its result lives as long as the machine.
  Obj* run() {
    for (;;) {
      check_interrupt();
      // Between two opcodes every object in use is reachable from the stack or the memo.
      if (fresh_ > std::max(live_ / 4, kMinFresh)) collect();
      const uint8_t op = byte();
      switch (op) {
        case 0x80: byte(); break;                 // PROTO
        case 0x95: take(8); break;                // FRAME
        case '.': {                               // STOP
          Obj* top = pop();
          if (!stack_.empty()) bad("data left on the pickle stack");
          push(top);
          collect();  // what the result may take is what the objects leave of the limit
          return top;
        }
        case '(': push(&mark_); break;            // MARK
        case 'N': push(&none_); break;
        case 0x88: push(&true_); break;           // NEWTRUE
        case 0x89: push(&false_); break;          // NEWFALSE
        case 'J': push(integer(static_cast<int32_t>(le(4)))); break;  // BININT
        case 'K': push(integer(static_cast<int64_t>(le(1)))); break;  // BININT1
        case 'M': push(integer(static_cast<int64_t>(le(2)))); break;  // BININT2
        case 0x8a: {                              // LONG1
          const std::size_t n = byte();
          if (n > 8) bad("integer too large");
          const uint8_t* b = take(n);
          uint64_t v = 0;
          for (std::size_t k = 0; k < n; ++k) v |= uint64_t{b[k]} << (8 * k);
          if (n > 0 && n < 8 && (b[n - 1] & 0x80)) v |= ~uint64_t{0} << (8 * n);  // sign-extend
          push(integer(static_cast<int64_t>(v)));
          break;
        }
        case 'G': {                               // BINFLOAT (big-endian double)
          const uint8_t* b = take(8);
          uint64_t bits = 0;
          for (int k = 0; k < 8; ++k) bits = (bits << 8) | b[k];
          Obj* o = make(Kind::Float);
          std::memcpy(&o->f, &bits, sizeof(double));
          push(o);
          break;
        }
        case 'X': push(text(take_sized(le(4)))); break;     // BINUNICODE
        case 0x8c: push(text(take_sized(le(1)))); break;    // SHORT_BINUNICODE
        case 0x8d: push(text(take_sized(le(8)))); break;    // BINUNICODE8
        case 'B': push(bytes(take_sized(le(4)))); break;    // BINBYTES
        case 'C': push(bytes(take_sized(le(1)))); break;    // SHORT_BINBYTES
        case 0x8e: push(bytes(take_sized(le(8)))); break;   // BINBYTES8
        case 'T': push(py2str(take_sized(le(4)))); break;   // BINSTRING
        case 'U': push(py2str(take_sized(le(1)))); break;   // SHORT_BINSTRING
        case ')': push(make(Kind::Tuple)); break;           // EMPTY_TUPLE
        case 0x85: case 0x86: case 0x87: {                  // TUPLE1..3
          const std::size_t n = op - 0x84u;
          Obj* t = make(Kind::Tuple);
          t->items.resize(n);
          for (std::size_t k = n; k-- > 0;) t->items[k] = pop();
          fresh_ += n * sizeof(Obj*);
          push(t);
          break;
        }
        case 't': {                               // TUPLE
          Obj* t = make(Kind::Tuple);
          t->items = pop_mark();
          push(t);
          break;
        }
        case ']': push(make(Kind::List)); break;  // EMPTY_LIST
        case 'l': {                               // LIST
          Obj* l = make(Kind::List);
          l->items = pop_mark();
          push(l);
          break;
        }
        case 'a': {                               // APPEND
          Obj* v = pop();
          list_below()->items.push_back(v);
          fresh_ += sizeof(Obj*);
          break;
        }
        case 'e': {                               // APPENDS
          auto vs = pop_mark();
          Obj* l = list_below();
          l->items.insert(l->items.end(), vs.begin(), vs.end());
          break;
        }
        case '}': push(make(Kind::Dict)); break;  // EMPTY_DICT
        case 'd': {                               // DICT
          auto vs = pop_mark();
          Obj* d = make(Kind::Dict);
          set_items(d, vs);
          push(d);
          break;
        }
        case 's': {                               // SETITEM
          Obj* v = pop();
          Obj* k = pop();
          set_items(dict_below(), {k, v});
          break;
        }
        case 'u': {                               // SETITEMS
          auto vs = pop_mark();
          set_items(dict_below(), vs);
          break;
        }
        case 'c': {                               // GLOBAL "module\nname\n"
          std::string module = line();
          std::string name = line();
          push(global(module, name));
          break;
        }
        case 0x93: {                              // STACK_GLOBAL
          Obj* name = pop();
          Obj* module = pop();
          if (module->kind != Kind::Text || name->kind != Kind::Text) bad("malformed global reference");
          push(global(module->s(), name->s()));
          break;
        }
        case 'R': {                               // REDUCE
          Obj* args = pop();
          Obj* fn = pop();
          push(reduce(fn, args));
          break;
        }
        case 'b': {                               // BUILD
          Obj* state = pop();
          build(top(), state);
          break;
        }
        case 'q': memo_put(le(1)); break;         // BINPUT
        case 'r': memo_put(le(4)); break;         // LONG_BINPUT
        case 0x94: memo_put(memo_end_); break;    // MEMOIZE
        case 'h': push(memo_get(le(1))); break;   // BINGET
        case 'j': push(memo_get(le(4))); break;   // LONG_BINGET
        case '0': pop(); break;                   // POP
        default: {
          char hex[8];
          std::snprintf(hex, sizeof(hex), "0x%02x", op);
          bad(std::string("the pickle uses opcode ") + hex + ", which a weight file does not need");
        }
      }
    }
  }

 private:
  uint8_t byte() {
    if (p_ >= end_) bad("the pickle ends early");
    return *p_++;
  }
  const uint8_t* take(uint64_t n) {
    if (n > static_cast<uint64_t>(end_ - p_)) bad("the pickle ends early");
    const uint8_t* b = p_;
    p_ += n;
    return b;
  }
  uint64_t le(int n) {
    const uint8_t* b = take(n);
    uint64_t v = 0;
    for (int k = 0; k < n; ++k) v |= uint64_t{b[k]} << (8 * k);
    return v;
  }
  std::string_view take_sized(uint64_t n) {
    const uint8_t* b = take(n);
    return {reinterpret_cast<const char*>(b), static_cast<std::size_t>(n)};
  }
  std::string line() {
    std::string out;
    for (;;) {
      const uint8_t c = byte();
      if (c == '\n') return out;
      out.push_back(static_cast<char>(c));
      if (out.size() > 256) bad("malformed global reference");
    }
  }

  Obj* make(Kind k) {
    heap_.push_back(std::make_unique<Obj>());
    heap_.back()->kind = k;
    fresh_ += kObjectCost;
    return heap_.back().get();
  }
  Obj* integer(int64_t v) {
    if (v >= 0 && v < static_cast<int64_t>(small_.size())) return &small_[v];
    Obj* o = make(Kind::Int);
    o->i = v;
    return o;
  }
  Obj* make_string(Kind k, std::string v) {
    Obj* o = make(k);
    fresh_ += v.size();
    o->text = std::make_shared<Blob>(Blob{std::move(v)});
    return o;
  }
  Obj* text(std::string_view v) { return make_string(Kind::Text, std::string(v)); }
  Obj* bytes(std::string_view v) { return make_string(Kind::Bytes, std::string(v)); }
  Obj* py2str(std::string_view v) {
    Obj* o = bytes(std::string(v));
    o->py2_str = true;
    return o;
  }

  void push(Obj* o) {
    if (stack_.size() > (1u << 20)) bad("the pickle stack is too deep");
    stack_.push_back(o);
  }
  Obj* pop() {
    if (stack_.empty() || stack_.back()->kind == Kind::Mark) bad("the pickle stack underflows");
    Obj* o = stack_.back();
    stack_.pop_back();
    return o;
  }
  Obj* top() {
    if (stack_.empty() || stack_.back()->kind == Kind::Mark) bad("the pickle stack underflows");
    return stack_.back();
  }
  std::vector<Obj*> pop_mark() {
    std::size_t k = stack_.size();
    while (k > 0 && stack_[k - 1]->kind != Kind::Mark) --k;
    if (k == 0) bad("a pickle mark is missing");
    std::vector<Obj*> out(stack_.begin() + k, stack_.end());
    stack_.resize(k - 1);
    fresh_ += out.size() * sizeof(Obj*);
    return out;
  }
  Obj* list_below() {
    Obj* l = top();
    if (l->kind != Kind::List) bad("append to something that is not a list");
    return l;
  }
  Obj* dict_below() {
    Obj* d = top();
    if (d->kind != Kind::Dict) bad("item set on something that is not a dictionary");
    return d;
  }
  void set_items(Obj* d, const std::vector<Obj*>& kv) {
    if (kv.size() % 2 != 0) bad("a dictionary item lacks its value");
    d->items.insert(d->items.end(), kv.begin(), kv.end());
    fresh_ += kv.size() * sizeof(Obj*);
  }
  // Only the entries that the pickle reads back are kept (see memo_reads).
  void memo_put(uint64_t idx) {
    if (idx > kMemoIndices) bad("memo index out of range");
    Obj* o = top();
    memo_end_ = std::max(memo_end_, idx + 1);
    if (idx >= reads_.size() || !reads_[idx]) return;
    if (memo_.insert_or_assign(idx, o).second) fresh_ += kMemoCost;
  }
  Obj* memo_get(uint64_t idx) {
    auto it = memo_.find(idx);
    if (it == memo_.end()) bad("memo entry " + std::to_string(idx) + " is missing");
    return it->second;
  }

  Obj* global(const std::string& module, const std::string& name) {
    Obj* g = make(Kind::Global);
    const bool numpy_core = module == "numpy.core.multiarray" || module == "numpy._core.multiarray";
    if (numpy_core && name == "_reconstruct") g->callable = Callable::Reconstruct;
    else if (module == "numpy" && name == "ndarray") g->callable = Callable::NdArray;
    else if (module == "numpy" && name == "dtype") g->callable = Callable::DType;
    else if (module == "_codecs" && name == "encode") g->callable = Callable::Encode;
    else if ((module == "__builtin__" || module == "builtins") && name == "bytes") g->callable = Callable::Bytes;
    else bad("the pickle refers to " + module + "." + name + "; only dictionaries and numpy arrays are accepted");
    return g;
  }

  static const std::string& str_of(const Obj* o, const char* what) {
    if (o->kind == Kind::Text || (o->kind == Kind::Bytes && o->py2_str)) return o->s();
    bad(std::string(what) + " is not a string");
  }

  Obj* reduce(Obj* fn, Obj* args) {
    if (fn->kind != Kind::Global || args->kind != Kind::Tuple) bad("a call in the pickle is malformed");
    const auto& a = args->items;
    switch (fn->callable) {
      case Callable::Reconstruct: {
        // _reconstruct(ndarray, (0,), b'b'): an empty array whose state follows (BUILD).
        if (a.empty() || a[0]->kind != Kind::Global || a[0]->callable != Callable::NdArray)
          bad("array reconstruction of something other than numpy.ndarray");
        return make(Kind::Array);
      }
      case Callable::DType: {
        // dtype('f4', align, copy)
        if (a.empty()) bad("dtype without a descriptor");
        Obj* d = make(Kind::DTypeObj);
        char order = '|';
        d->dtype = descr_dtype(str_of(a[0], "a dtype descriptor"), &order);
        d->byte_order = order;
        return d;
      }
      case Callable::Encode: {
        // _codecs.encode(text, 'latin1'): how protocol 2 writes bytes.
        if (a.size() != 2 || a[0]->kind != Kind::Text) bad("malformed bytes encoding");
        const std::string& enc = str_of(a[1], "an encoding");
        if (enc != "latin1" && enc != "latin-1" && enc != "iso-8859-1") bad("unsupported encoding " + enc);
        // Decode UTF-8 text to code points and keep each as one byte. Text that is no UTF-8 (a
        // byte that continues no sequence, an overlong form) is refused as Python refuses to read
        // it, rather than read as other bytes.
        std::string out;
        const std::string& s = a[0]->s();
        if (!importer::valid_utf8(s)) bad("the text of encoded bytes in the pickle is not valid UTF-8");
        for (std::size_t k = 0; k < s.size();) {
          unsigned char c = s[k];
          uint32_t cp;
          if (c < 0x80) { cp = c; k += 1; }
          else if ((c & 0xE0) == 0xC0 && k + 1 < s.size()) { cp = ((c & 0x1F) << 6) | (s[k + 1] & 0x3F); k += 2; }
          else bad("bytes outside Latin-1 in the pickle");
          if (cp > 0xFF) bad("bytes outside Latin-1 in the pickle");
          out.push_back(static_cast<char>(cp));
        }
        return make_string(Kind::Bytes, std::move(out));
      }
      case Callable::Bytes:
        // bytes(): how protocol 2 writes empty bytes (the data of an array of no elements).
        if (!a.empty()) bad("bytes built from arguments in the pickle");
        return bytes("");
      case Callable::NdArray: break;
    }
    bad("numpy.ndarray cannot be called directly");
  }

  void build(Obj* target, Obj* state) {
    if (target->kind == Kind::DTypeObj) {
      // (version, byte order, subarray, names, fields, elsize, alignment, flags)
      if (state->kind != Kind::Tuple || state->items.size() < 2) bad("malformed dtype state");
      const auto& st = state->items;
      const std::string& order = str_of(st[1], "a byte order");
      if (order.size() == 1) target->byte_order = order[0];
      for (std::size_t k = 2; k < std::min<std::size_t>(st.size(), 5); ++k)
        if (st[k]->kind != Kind::None) bad("structured array types are not accepted");
      return;
    }
    if (target->kind != Kind::Array || target->ready) bad("state set on an object that takes none");
    // (version, shape, dtype, is_fortran, data) or (shape, dtype, is_fortran, data)
    if (state->kind != Kind::Tuple) bad("malformed array state");
    std::vector<Obj*> st = state->items;
    if (st.size() == 5) st.erase(st.begin());
    if (st.size() != 4) bad("malformed array state");
    if (st[0]->kind != Kind::Tuple) bad("malformed array shape");
    Shape shape;
    for (const Obj* e : st[0]->items) {
      if (e->kind != Kind::Int || e->i < 0) bad("malformed array shape");
      shape.push_back(e->i);
    }
    if (st[1]->kind != Kind::DTypeObj) bad("malformed array type");
    const bool fortran = (st[2]->kind == Kind::Bool || st[2]->kind == Kind::Int) && st[2]->i != 0;
    const int64_t count = shape_size(shape);
    target->ready = true;
    target->dtype = st[1]->dtype;
    if (!st[1]->dtype) {  // object array: its elements as a list
      if (st[3]->kind != Kind::List || static_cast<int64_t>(st[3]->items.size()) != count)
        bad("malformed object array");
      target->items = st[3]->items;
      fresh_ += target->items.size() * sizeof(Obj*);
      return;
    }
    const DType dt = *st[1]->dtype;
    if (st[3]->kind != Kind::Bytes) bad("malformed array data");
    if (st[1]->byte_order == '>' && dtype_size(dt) > 1) bad("big-endian arrays are not accepted");
    const std::shared_ptr<Blob>& blob = st[3]->text;
    const std::string& raw = blob->data;
    const uint64_t want = static_cast<uint64_t>(count) * dtype_size(dt);
    if (raw.size() != want)
      bad("array data of " + std::to_string(raw.size()) + " bytes where its shape needs " + std::to_string(want));
    const bool aligned = reinterpret_cast<uintptr_t>(raw.data()) % alignof(std::max_align_t) == 0;
    if (fortran && shape.size() > 1) {
      Shape rev(shape.rbegin(), shape.rend());
      const Tensor t = aligned ? Tensor::view(dt, rev, blob, raw.data(), raw.size(), false)
                               : Tensor::copy_of(dt, rev, raw.data(), raw.size());
      target->tensor = std::make_unique<Tensor>(kernels::transpose(t));
      fresh_ += raw.size();
    } else if (aligned) {
      // The arrays of these bytes view them as they are, read-only: a pickle may refer to one
      // bytes object many times, and a write through one array copies rather than changes the
      // others.
      target->text = blob;
      target->tensor = std::make_unique<Tensor>(Tensor::view(dt, shape, blob, raw.data(), raw.size(), false));
    } else {
      target->tensor = std::make_unique<Tensor>(Tensor::copy_of(dt, shape, raw.data(), raw.size()));
      fresh_ += raw.size();
    }
  }

  // What an object holds beyond what collect() counts elsewhere: itself, its references, and the
  // values of an array that it does not view.
  static uint64_t cost(const Obj& o) {
    uint64_t n = kObjectCost + o.items.capacity() * sizeof(Obj*);
    if (o.tensor) n += sizeof(Tensor) + (o.text ? 0 : o.tensor->nbytes());
    return n;
  }

  // Frees every object that the stack and the memo no longer reach, and counts what the rest
  // holds. A weight file needs little beyond its arrays' bytes, which it holds itself: ValueError
  // when what is reachable outgrows twice the file (plus an allowance for small files), for a
  // pickle that only builds up objects.
  void collect() {
    ++epoch_;
    uint64_t live = stack_.capacity() * sizeof(Obj*) + reads_.capacity() + memo_.size() * kMemoCost;
    std::vector<Obj*> todo;
    auto reach = [&](Obj* o) {
      if (!o || o->seen == epoch_ || o->seen == UINT32_MAX) return;
      o->seen = epoch_;
      live += cost(*o);
      if (o->text && o->text->seen != epoch_) {
        o->text->seen = epoch_;
        live += sizeof(Blob) + o->text->data.capacity();
      }
      todo.push_back(o);
    };
    for (Obj* o : stack_) reach(o);
    for (const auto& [idx, o] : memo_) reach(o);
    while (!todo.empty()) {
      Obj* o = todo.back();
      todo.pop_back();
      for (Obj* item : o->items) reach(item);
    }
    std::erase_if(heap_, [&](const std::unique_ptr<Obj>& o) { return o->seen != epoch_; });
    live_ = 0;
    fresh_ = 0;
    hold(live + heap_.capacity() * sizeof(void*));
  }

  static constexpr uint64_t kAllowance = uint64_t{160} << 20;
  static constexpr uint64_t kMinFresh = uint64_t{16} << 20;  // made between two collections, at least
  static constexpr uint64_t kObjectCost = sizeof(Obj) + 16;  // with the allocator's own
  static constexpr uint64_t kMemoCost = 48;                   // an entry of a hash table

  const uint8_t* p_;
  const uint8_t* end_;
  const std::size_t size_;
  const uint64_t limit_;  // on what reachable objects may hold
  Obj none_, true_, false_, mark_;  // shared by every use; never changed
  std::array<Obj, 256> small_;      // the integers 0 to 255, likewise
  std::vector<std::unique_ptr<Obj>> heap_;  // every other object
  std::vector<Obj*> stack_;
  const Flags reads_;            // the memo indices the pickle reads back
  std::unordered_map<uint64_t, Obj*> memo_;  // those of them put so far
  uint64_t memo_end_ = 0;                    // the highest index put, plus 1
  uint32_t epoch_ = 0;  // the number of collections so far
  uint64_t live_ = 0;   // what the last collection found reachable
  uint64_t fresh_ = 0;  // what was made since, at most
};

// ---- the structure: name -> name -> array ---------------------------------------------------

std::string key_text(const Obj* k, const char* what) {
  if (k->kind == Kind::Text) return importer::require_utf8(k->s(), std::string(what));
  if (k->kind == Kind::Bytes && k->py2_str) return latin1_to_utf8(k->s());
  bad(std::string(what) + " is not a string");
}

const char* kind_name(const Obj* o) {
  switch (o->kind) {
    case Kind::None: return "None";
    case Kind::Bool: return "a boolean";
    case Kind::Int: return "an integer";
    case Kind::Float: return "a float";
    case Kind::Text: return "a string";
    case Kind::Bytes: return o->py2_str ? "a string" : "bytes";   // (a Python 2 str is text)
    case Kind::Tuple: return "a tuple";
    case Kind::List: return "a list";
    case Kind::Dict: return "a dictionary";
    case Kind::Global: return "a callable";
    case Kind::DTypeObj: return "an array type";
    case Kind::Array: return "an array";
    case Kind::Mark: return "a mark";
  }
  return "an object";
}

// The dictionary of dictionaries of arrays; what it takes beyond the arrays' bytes is held on
// the machine's count.
WeightMap to_weights(Machine& m, const Obj* root) {
  constexpr uint64_t kEntry = sizeof(std::pair<const std::string, Tensor>) + 48;  // with the tree node's own
  constexpr uint64_t kLayer = sizeof(std::pair<const std::string, LayerWeights>) + 48;
  // np.save of a dictionary stores a 0-d object array holding it.
  if (root->kind == Kind::Array) {
    if (!root->ready || root->dtype || root->items.size() != 1)
      bad("it holds an array, not a dictionary");
    root = root->items[0];
  }
  if (root->kind != Kind::Dict) bad(std::string("it holds ") + kind_name(root) + ", not a dictionary");
  WeightMap out;
  for (std::size_t e = 0; e < root->items.size(); e += 2) {
    const Obj* v = root->items[e + 1];
    std::string layer = key_text(root->items[e], "a layer name");
    m.hold(kLayer + layer.capacity());
    if (v->kind != Kind::Dict)
      bad("the entry of '" + layer + "' is " + kind_name(v) + ", not a dictionary of arrays");
    LayerWeights lw;
    for (std::size_t f = 0; f < v->items.size(); f += 2) {
      const Obj* a = v->items[f + 1];
      std::string name = key_text(v->items[f], "an array name");
      m.hold(kEntry + name.capacity());
      if (a->kind != Kind::Array || !a->ready || !a->dtype)
        bad("'" + layer + "/" + name + "' is " + (a->kind == Kind::Array ? "an object array" : kind_name(a)) +
            ", not a numeric array");
      lw.insert_or_assign(std::move(name), *a->tensor);
    }
    out.insert_or_assign(std::move(layer), std::move(lw));
  }
  return out;
}

// The header of a .npy file, a Python dictionary: {'descr': '|O', 'fortran_order': False, 'shape': (), }
// as numpy spells it; other writers leave the blanks out, put the keys in another order or quote
// with ".
std::size_t npy_payload(const uint8_t* data, std::size_t size) {
  if (size < 10) bad("the NumPy header is truncated");
  const int major = data[6];
  std::size_t header_len, start;
  if (major == 1) {
    header_len = data[8] | (std::size_t{data[9]} << 8);
    start = 10;
  } else if (major == 2 || major == 3) {
    if (size < 12) bad("the NumPy header is truncated");
    header_len = data[8] | (std::size_t{data[9]} << 8) | (std::size_t{data[10]} << 16) | (std::size_t{data[11]} << 24);
    start = 12;
  } else {
    bad("unknown NumPy file version " + std::to_string(major));
  }
  if (header_len > size - start) bad("the NumPy header is truncated");
  std::string_view h(reinterpret_cast<const char*>(data + start), header_len);
  auto key = h.find("'descr'");
  if (key == std::string_view::npos) key = h.find("\"descr\"");
  if (key == std::string_view::npos) bad("the NumPy header has no 'descr'");
  // the key's colon, then its value: a text in either quote
  const auto blanks = [&h](std::size_t i) { return std::min(h.find_first_not_of(" \t\r\n\f", i), h.size()); };
  std::size_t p = blanks(key + 7);
  if (p == h.size() || h[p] != ':') bad("malformed NumPy header");
  p = blanks(p + 1);
  if (p == h.size() || (h[p] != '\'' && h[p] != '"')) bad("malformed NumPy header");
  const auto q = h.find(h[p], p + 1);
  if (q == std::string_view::npos) bad("malformed NumPy header");
  const std::string_view descr = h.substr(p + 1, q - p - 1);
  if (descr != "|O" && descr != "O")
    bad("it holds an array of '" + std::string(descr) + "', not a pickled dictionary");
  return start + header_len;
}

}  // namespace

WeightMap parse_weight_file(const uint8_t* data, std::size_t size) {
  static const uint8_t kMagic[] = {0x93, 'N', 'U', 'M', 'P', 'Y'};
  std::size_t start = 0;
  if (size >= 6 && std::memcmp(data, kMagic, 6) == 0) start = npy_payload(data, size);
  else if (size == 0 || data[0] != 0x80) bad("it is neither a NumPy file nor a pickle");
  Machine m(data + start, size - start);
  return to_weights(m, m.run());
}

WeightMap read_weight_file(const std::string& path) {
  auto bytes = importer::read_model_file(path);
  try {
    return parse_weight_file(bytes->data(), bytes->size());
  } catch (const Invalid& e) {
    ValueError named("invalid weight file '" + path + "': " + e.reason);
    for (auto& note : e.notes()) named.add_note(std::move(note));
    throw named;
  }
}

}  // namespace oxa::mmdnn
