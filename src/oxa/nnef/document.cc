// The NNEF document: lexer, the declarations of the standard operations, the flat-syntax parser
// and its checks (declared parameters, defaults, typing, single assignment, graph inputs/outputs).
#include "oxa/nnef/document.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <functional>
#include <set>
#include <unordered_map>

#include "oxa/core/errors.h"

namespace oxa::nnef {

// ---------------------------------------------------------------------------------------------
// Values

NValue NValue::identifier(std::string name) { NValue v; v.kind = Kind::Identifier; v.text = std::move(name); return v; }
// The kind decides which member holds the value. Identifier and String both keep theirs in text,
// so a tensor name and a quoted string with the same letters differ only by kind.
NValue NValue::string(std::string s) { NValue v; v.kind = Kind::String; v.text = std::move(s); return v; }
NValue NValue::integer(int64_t x) { NValue v; v.kind = Kind::Integer; v.i = x; return v; }
NValue NValue::scalar(double x) { NValue v; v.kind = Kind::Scalar; v.f = x; return v; }
NValue NValue::logical(bool x) { NValue v; v.kind = Kind::Logical; v.b = x; return v; }
NValue NValue::array(std::vector<NValue> items) { NValue v; v.kind = Kind::Array; v.items = std::move(items); return v; }
NValue NValue::tuple(std::vector<NValue> items) { NValue v; v.kind = Kind::Tuple; v.items = std::move(items); return v; }

// Compares only the member that belongs to the kind. Values of different kinds are unequal even
// when they stand for the same number: integer(1) does not equal scalar(1.0). Lists compare item
// by item through this same operator, so nesting is covered.
bool NValue::operator==(const NValue& o) const {
  if (kind != o.kind) return false;
  switch (kind) {
    case Kind::None: return true;
    case Kind::Identifier:
    case Kind::String: return text == o.text;
    case Kind::Integer: return i == o.i;
    case Kind::Scalar: return f == o.f;
    case Kind::Logical: return b == o.b;
    case Kind::Array:
    case Kind::Tuple: return items == o.items;
  }
  return false;
}

// Spells a value much as a document would write it, calling itself for the items of a list.
// check_type() uses it to show the offending value in its error.
std::string repr(const NValue& v) {
  switch (v.kind) {
    case NValue::Kind::None: return "None";
    case NValue::Kind::Identifier: return v.text;
    case NValue::Kind::String: return "'" + v.text + "'";
    case NValue::Kind::Integer: return std::to_string(v.i);
    case NValue::Kind::Scalar: {
      // The shortest round-trip form of a double needs at most 24 characters, so to_chars cannot
      // run out of room in 32 and its error code is not looked at.
      char buf[32];
      auto r = std::to_chars(buf, buf + sizeof buf, v.f);
      std::string s(buf, r.ptr);
      // Keeps a real distinguishable from an integer: 1.0 comes out of to_chars as "1" and becomes
      // "1.0", while "0.5" and "1e+20" stay as they are. The 'n' in the set catches "inf" and
      // "nan", which must not get a ".0" either.
      if (s.find_first_of(".eEn") == std::string::npos) s += ".0";
      return s;
    }
    case NValue::Kind::Logical: return v.b ? "true" : "false";
    case NValue::Kind::Array:
    case NValue::Kind::Tuple: {
      std::string s = v.kind == NValue::Kind::Array ? "[" : "(";
      for (std::size_t k = 0; k < v.items.size(); ++k) s += (k ? ", " : "") + repr(v.items[k]);
      return s + (v.kind == NValue::Kind::Array ? "]" : ")");
    }
  }
  return "";
}

// Linear search that returns the first match, or null when the name is absent. The pointer refers
// into args, so it must not be used after the list is changed or destroyed.
const NValue* find_arg(const ArgList& args, std::string_view name) {
  for (const auto& [k, v] : args)
    if (k == name) return &v;
  return nullptr;
}

// ---------------------------------------------------------------------------------------------
// Lexer

namespace {

enum class Tok { End, Name, Int, Real, Str, Punct };

// A token carries its own position, so the parser can copy one, read on, and still report an error
// at the place where the construct began.
struct Token {
  Tok kind = Tok::End;
  std::string text;  // name, string contents, punctuation, or the literal's spelling
  int64_t i = 0;
  double f = 0.0;
  // Both count from 1 and refer to the token's first character. The column counts bytes, so a tab
  // is one column and a multi-byte UTF-8 character several.
  int line = 1, col = 1;
};

// Turns the text into tokens on demand. Its whole state is a view and three position members, so a
// copy is cheap and can read ahead without disturbing the original; Parser::peek_is_assign()
// relies on this.
class Lexer {
 public:
  explicit Lexer(std::string_view text) : s_(text) {
    if (s_.substr(0, 3) == "\xEF\xBB\xBF") pos_ = 3;  // byte-order mark
  }

  // Returns the next token, or an End token once the text is used up; further calls keep returning
  // End, so the parser may look at the end as often as it likes. Keywords come back as plain
  // names, and the parser decides where they are allowed.
  Token next() {
    skip_space();
    Token t;
    t.line = line_;
    // For example, with a line starting at offset 10 and a token at offset 14, the column is 5.
    t.col = static_cast<int>(pos_ - line_start_) + 1;
    if (pos_ >= s_.size()) return t;
    char c = s_[pos_];
    if (is_alpha(c) || c == '_') {
      std::size_t b = pos_;
      while (pos_ < s_.size() && (is_alpha(s_[pos_]) || is_digit(s_[pos_]) || s_[pos_] == '_')) ++pos_;
      t.kind = Tok::Name;
      t.text = std::string(s_.substr(b, pos_ - b));
      return t;
    }
    if (is_digit(c)) return number(t);
    if (c == '\'' || c == '"') {
      // There are no escape sequences: the literal ends at the next quote of the kind that opened
      // it, so a string in double quotes may contain single quotes and the reverse. Bytes between
      // the quotes, UTF-8 included, are kept unchanged.
      std::size_t b = ++pos_;
      while (pos_ < s_.size() && s_[pos_] != c) {
        if (s_[pos_] == '\n') fail(t, "line break inside a string literal");
        ++pos_;
      }
      if (pos_ >= s_.size()) fail(t, "unterminated string literal");
      t.kind = Tok::Str;
      t.text = std::string(s_.substr(b, pos_ - b));
      ++pos_;
      return t;
    }
    // Must come before the single-character test below, which also knows '-' and '>' and would
    // split the arrow into two tokens.
    if (c == '-' && pos_ + 1 < s_.size() && s_[pos_ + 1] == '>') {
      pos_ += 2;
      t.kind = Tok::Punct;
      t.text = "->";
      return t;
    }
    // Arithmetic signs such as '+' and '*' are missing on purpose of the flat syntax: they fall
    // through to the error below. A lone '-' is here because value() applies the sign of negative
    // literals.
    static constexpr std::string_view punct = "()[]{}<>:=,;-?";
    if (punct.find(c) != std::string_view::npos) {
      ++pos_;
      t.kind = Tok::Punct;
      t.text = std::string(1, c);
      return t;
    }
    // The conversion to unsigned keeps bytes from 0x80 up positive where char is signed; otherwise
    // the range test and the two-digit hex output would be wrong for them.
    auto uc = static_cast<unsigned char>(c);
    char buf[8];
    std::snprintf(buf, sizeof buf, "%02X", uc);
    fail(t, (uc >= 0x20 && uc < 0x7f) ? "unexpected character '" + std::string(1, c) + "'"
                                       : "unexpected byte 0x" + std::string(buf));
  }

  // Static and given a token, so that the parser can report at any saved token and not just at the
  // current reading position.
  [[noreturn]] static void fail(const Token& t, const std::string& what) {
    throw ValueError("line " + std::to_string(t.line) + ", column " + std::to_string(t.col) + ": " + what);
  }

 private:
  static bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
  static bool is_digit(char c) { return c >= '0' && c <= '9'; }

  // A comment is skipped up to its line break but not past it, so the next round of the loop takes
  // the '\n' branch and the line count stays right. With "\r\n" endings, only the '\n' counts as a
  // line.
  void skip_space() {
    while (pos_ < s_.size()) {
      char c = s_[pos_];
      if (c == '\n') {
        ++pos_;
        ++line_;
        line_start_ = pos_;
      } else if (c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f') {
        ++pos_;
      } else if (c == '#') {
        while (pos_ < s_.size() && s_[pos_] != '\n') ++pos_;
      } else {
        break;
      }
    }
  }

  // Reads an unsigned literal. A point or a complete exponent makes it real, so "1." and "1e5" are
  // Real and "15" is Int. The sign is not part of the token.
  Token number(Token& t) {
    std::size_t b = pos_;
    bool real = false;
    while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_;
    if (pos_ < s_.size() && s_[pos_] == '.') {
      real = true;
      ++pos_;
      while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_;
    }
    if (pos_ < s_.size() && (s_[pos_] == 'e' || s_[pos_] == 'E')) {
      // Looks ahead with a separate index and moves pos_ only when at least one digit follows. For
      // "2e+" pos_ stays on the 'e', and the check after the number then reports "malformed number
      // '2e'".
      std::size_t e = pos_ + 1;
      if (e < s_.size() && (s_[e] == '+' || s_[e] == '-')) ++e;
      if (e < s_.size() && is_digit(s_[e])) {
        real = true;
        pos_ = e;
        while (pos_ < s_.size() && is_digit(s_[pos_])) ++pos_;
      }
    }
    t.text = std::string(s_.substr(b, pos_ - b));
    // Without this check "3x" would be read as the number 3 followed by the name x, and the error
    // would surface later and less clearly.
    if (pos_ < s_.size() && (is_alpha(s_[pos_]) || s_[pos_] == '_'))
      fail(t, "malformed number '" + t.text + s_[pos_] + "'");
    if (real) {
      t.kind = Tok::Real;
      errno = 0;
      t.f = std::strtod(t.text.c_str(), nullptr);
      // strtod returns infinity on overflow, so "1e999" is refused here. A literal too small for a
      // double underflows to zero or a tiny value and is accepted.
      if (!std::isfinite(t.f)) fail(t, "real literal out of range: " + t.text);
    } else {
      t.kind = Tok::Int;
      // Base 10 regardless of leading zeros, so "010" is 10. The text holds digits only, which
      // leaves overflow of int64 as the one way to fail.
      auto r = std::from_chars(t.text.data(), t.text.data() + t.text.size(), t.i);
      if (r.ec != std::errc()) fail(t, "integer literal out of range: " + t.text);
    }
    return t;
  }

  // Only a view: the text must outlive the lexer and its copies. Tokens own copies of their text
  // and do not depend on it.
  std::string_view s_;
  std::size_t pos_ = 0;
  int line_ = 1;
  // Offset of the first byte of the current line; it must be updated together with line_, or the
  // columns in error messages are off.
  std::size_t line_start_ = 0;
};

// Words that may not name a graph, an operation, a result or a tensor. The set is built on first
// use and shared afterwards.
const std::set<std::string, std::less<>>& keywords() {
  static const std::set<std::string, std::less<>> k = {
      "version", "extension", "graph", "fragment", "tensor", "integer", "scalar", "logical", "string",
      "true", "false", "for", "in", "yield", "if", "else", "length_of", "shape_of", "range_of"};
  return k;
}

// ---------------------------------------------------------------------------------------------
// Declarations of the standard operations (the union of the 1.0.x revisions)

struct Type {
  enum class K { Tensor, Integer, Scalar, Logical, String, Generic, Array, Tuple };
  K k = K::Generic;
  // Empty for the simple types. A vector of the type being defined is allowed since C++17, which
  // lets types nest without pointers.
  std::vector<Type> items;  // Array: one item type; Tuple: the item types
};

struct Param {
  std::string name;
  Type type;
  // Empty when the parameter is mandatory; statement() then reports a missing argument if the
  // document does not give it.
  std::optional<NValue> def;
};

// The order of params matters: it is the order of positional arguments and also the order in which
// an operation's inputs and attributes are stored.
struct Decl {
  std::string name;
  std::vector<Param> params;
  std::vector<Param> results;
};

// Decides two things in statement(): whether an argument may be given by position, and whether it
// is stored as an input or an attribute. T and T[] count as tensors, a tuple does not. Reading
// items[0] relies on type() giving each array exactly one item type.
bool is_tensor_type(const Type& t) {
  return t.k == Type::K::Tensor || (t.k == Type::K::Array && is_tensor_type(t.items[0]));
}

// Written in the declaration syntax; expanded once into Decl records. "T" is a tensor type.
constexpr const char* kDeclarations = R"(
external(shape: integer[]) -> (output: T);
variable(shape: integer[], label: string) -> (output: T);
constant(shape: integer[], value: ?[]) -> (output: T);
update(variable: T, value: T) -> (result: T);
reshape(input: T, shape: integer[], axis_start: integer = 0, axis_count: integer = -1) -> (output: T);
squeeze(input: T, axes: integer[]) -> (output: T);
unsqueeze(input: T, axes: integer[]) -> (output: T);
transpose(input: T, axes: integer[]) -> (output: T);
split(value: T, axis: integer, ratios: integer[]) -> (values: T[]);
concat(values: T[], axis: integer) -> (value: T);
slice(input: T, axes: integer[], begin: integer[], end: integer[], stride: integer[] = []) -> (output: T);
stack(values: T[], axis: integer) -> (value: T);
unstack(value: T, axis: integer) -> (values: T[]);
tile(input: T, repeats: integer[]) -> (output: T);
pad(input: T, padding: (integer, integer)[], border: string = 'constant', value: scalar = 0.0) -> (output: T);
gather(input: T, indices: T, axis: integer = 0) -> (output: T);
cast(input: T) -> (output: T);
select(condition: T, true_value: T, false_value: T) -> (output: T);
clamp(x: T, a: T, b: T) -> (y: T);
conv(input: T, filter: T, bias: T = 0.0, border: string = 'constant', padding: (integer, integer)[] = [], stride: integer[] = [], dilation: integer[] = [], groups: integer = 1) -> (output: T);
deconv(input: T, filter: T, bias: T = 0.0, border: string = 'constant', padding: (integer, integer)[] = [], stride: integer[] = [], dilation: integer[] = [], output_shape: integer[] = [], groups: integer = 1) -> (output: T);
separable_conv(input: T, plane_filter: T, point_filter: T, bias: T = 0.0, border: string = 'constant', padding: (integer, integer)[] = [], stride: integer[] = [], dilation: integer[] = [], groups: integer = 1) -> (output: T);
separable_deconv(input: T, plane_filter: T, point_filter: T, bias: T = 0.0, border: string = 'constant', padding: (integer, integer)[] = [], stride: integer[] = [], dilation: integer[] = [], output_shape: integer[] = [], groups: integer = 1) -> (output: T);
box(input: T, size: integer[], border: string = 'constant', padding: (integer, integer)[] = [], stride: integer[] = [], dilation: integer[] = [], normalize: logical = false) -> (output: T);
debox(input: T, size: integer[], border: string = 'constant', padding: (integer, integer)[] = [], stride: integer[] = [], dilation: integer[] = [], output_shape: integer[] = [], normalize: logical = false) -> (output: T);
argmax_pool(input: T, size: integer[], border: string = 'constant', padding: (integer, integer)[] = [], stride: integer[] = [], dilation: integer[] = []) -> (index: T);
sample(input: T, index: T, size: integer[], border: string = 'constant', padding: (integer, integer)[] = [], stride: integer[] = [], dilation: integer[] = []) -> (output: T);
desample(input: T, index: T, size: integer[], border: string = 'constant', padding: (integer, integer)[] = [], stride: integer[] = [], dilation: integer[] = [], output_shape: integer[] = []) -> (output: T);
max_pool_with_index(input: T, size: integer[], border: string = 'constant', padding: (integer, integer)[] = [], stride: integer[] = [], dilation: integer[] = []) -> (output: T, index: T);
max_pool(input: T, size: integer[], border: string = 'constant', padding: (integer, integer)[] = [], stride: integer[] = [], dilation: integer[] = []) -> (output: T);
avg_pool(input: T, size: integer[], border: string = 'constant', padding: (integer, integer)[] = [], stride: integer[] = [], dilation: integer[] = []) -> (output: T);
rms_pool(input: T, size: integer[], border: string = 'constant', padding: (integer, integer)[] = [], stride: integer[] = [], dilation: integer[] = []) -> (output: T);
nearest_downsample(input: T, factor: integer[]) -> (output: T);
area_downsample(input: T, factor: integer[]) -> (output: T);
nearest_upsample(input: T, factor: integer[]) -> (output: T);
multilinear_upsample(input: T, factor: integer[], method: string = 'symmetric', border: string = 'replicate') -> (output: T);
sum_reduce(input: T, axes: integer[], normalize: logical = false) -> (output: T);
max_reduce(input: T, axes: integer[]) -> (output: T);
min_reduce(input: T, axes: integer[]) -> (output: T);
mean_reduce(input: T, axes: integer[]) -> (output: T);
argmax_reduce(input: T, axes: integer[]) -> (output: T);
argmin_reduce(input: T, axes: integer[]) -> (output: T);
any_reduce(input: T, axes: integer[]) -> (output: T);
all_reduce(input: T, axes: integer[]) -> (output: T);
moments(input: T, axes: integer[]) -> (mean: T, variance: T);
matmul(A: T, B: T, transposeA: logical = false, transposeB: logical = false) -> (C: T);
linear(input: T, filter: T, bias: T = 0.0) -> (output: T);
elu(x: T, alpha: scalar = 1.0) -> (y: T);
selu(x: T, alpha: scalar = 1.67326319, lambda: scalar = 1.05070102) -> (y: T);
prelu(x: T, alpha: T) -> (y: T);
leaky_relu(x: T, alpha: scalar) -> (y: T);
softabs(x: T, epsilon: scalar) -> (y: T);
softmax(x: T, axes: integer[] = [1]) -> (y: T);
local_response_normalization(input: T, size: integer[], alpha: scalar = 1.0, beta: scalar = 0.5, bias: scalar = 1.0) -> (output: T);
local_mean_normalization(input: T, size: integer[]) -> (output: T);
local_variance_normalization(input: T, size: integer[], bias: scalar = 0.0, epsilon: scalar = 0.0) -> (output: T);
local_contrast_normalization(input: T, size: integer[], bias: scalar = 0.0, epsilon: scalar = 0.0) -> (output: T);
l1_normalization(input: T, axes: integer[], bias: scalar = 0.0, epsilon: scalar = 0.0) -> (output: T);
l2_normalization(input: T, axes: integer[], bias: scalar = 0.0, epsilon: scalar = 0.0) -> (output: T);
batch_normalization(input: T, mean: T, variance: T, offset: T, scale: T, epsilon: scalar) -> (output: T);
avg_roi_pool(input: T, rois: T, batch_index: T, output_size: integer[]) -> (output: T);
max_roi_pool(input: T, rois: T, batch_index: T, output_size: integer[]) -> (output: T);
roi_resample(input: T, rois: T, batch_index: T, output_size: integer[], method: string = 'symmetric') -> (output: T);
avg_roi_align(input: T, rois: T, batch_index: T, output_size: integer[], sampling_rate: integer[], resize_method: string = 'symmetric') -> (output: T);
max_roi_align(input: T, rois: T, batch_index: T, output_size: integer[], sampling_rate: integer[], resize_method: string = 'symmetric') -> (output: T);
linear_quantize(x: T, min: T, max: T, bits: integer) -> (y: T);
logarithmic_quantize(x: T, max: T, bits: integer) -> (y: T);
min_max_linear_quantize(x: T, min: T, max: T, bits: integer, signed: logical, symmetric: logical) -> (y: T);
zero_point_linear_quantize(x: T, zero_point: T, scale: T, bits: integer, signed: logical, symmetric: logical) -> (y: T);
copy_n(x: T, times: integer) -> (y: T[]);
add_n(x: T[]) -> (y: T);
)";

// Only names are listed, because these operations share one signature: declarations() appends "(x:
// T) -> (y: T);" to each and parses the result.
constexpr const char* kUnary[] = {
    "copy", "neg", "rcp", "exp", "log", "sin", "cos", "tan", "asin", "acos", "atan", "sinh", "cosh",
    "tanh", "asinh", "acosh", "atanh", "abs", "sign", "not", "floor", "ceil", "round", "sqr", "sqrt",
    "rsqr", "rsqrt", "log2", "relu", "sigmoid", "softplus", "gelu", "silu"};
// The same scheme with two operands, "(x: T, y: T) -> (z: T);".
constexpr const char* kBinary[] = {"add", "sub", "mul", "div", "pow", "lt", "gt", "le", "ge", "eq",
                                   "ne", "and", "or", "min", "max"};

using DeclMap = std::unordered_map<std::string, Decl>;
// Declared ahead because Parser::statement() looks operations up in the table while the table
// itself is built by a Parser. Building it calls only decls(), which does not consult the table,
// so the initialisation does not re-enter itself.
const DeclMap& declarations();

// ---------------------------------------------------------------------------------------------
// Parser

constexpr int kMaxDepth = 64;

// A recursive-descent parser with one token of lookahead: tok_ is the token under consideration
// and lx_ stands just behind it. Each public method reads the text from its start to its end, so
// one object serves one call.
class Parser {
 public:
  explicit Parser(std::string_view text) : lx_(text) { advance(); }

  // Reads the header, then the statements, then runs the checks that need the whole graph. Names
  // in the graph's input and output lists are only collected at first, since nothing has been
  // defined when they are read.
  Document document() {
    Document doc;
    expect_name("version");
    if (tok_.kind != Tok::Real) fail("expected a version number");
    // Compares the spelling and not the number, so "1.00" is refused although it has the same
    // value.
    if (tok_.text != "1.0") fail("unsupported version " + tok_.text + " (only 1.0 is read)");
    advance();
    expect(";");
    // The body fails on either path, so the loop never comes round again: every extension
    // statement ends the parse, and the name only selects the message.
    while (is_name("extension")) {
      advance();
      {
        std::string ext = name("an extension name");
        if (ext == "KHR_enable_fragment_definitions" || ext == "KHR_enable_operator_expressions")
          fail("extension " + ext + " is not supported: only flat documents (no fragments, no operator expressions) are read");
        fail("unknown extension " + ext);
      }
    }
    if (is_name("fragment")) fail("fragment definitions are not supported: only flat documents are read");
    expect_name("graph");
    doc.graph_name = name("the graph name");
    doc.inputs = name_list();
    expect("->");
    doc.outputs = name_list();
    expect("{");
    while (!is_punct("}")) {
      // At the end of the text no closing brace can follow; this gives a clear message where
      // statement() would complain about a missing result name.
      if (tok_.kind == Tok::End) fail("unexpected end of document inside the graph body");
      statement(doc);
    }
    advance();
    if (tok_.kind != Tok::End) fail("unexpected text after the graph body");
    finish(doc);
    return doc;
  }

  // Parses a quantisation file: entries 'tensor': operation(name = literal, ...); in any
  // layout, each tensor at most once.
  std::map<std::string, Quantisation> quantisation() {
    std::map<std::string, Quantisation> out;
    while (tok_.kind != Tok::End) {
      if (tok_.kind != Tok::Str) fail("expected a quoted tensor name, found " + describe());
      // The token is kept because a repeated tensor is noticed only after its whole entry has been
      // read; the error should point at the name and not at what follows the entry.
      Token at = tok_;
      std::string tensor = tok_.text;
      advance();
      expect(":");
      Quantisation q;
      q.op = name("a quantisation operation");
      expect("(");
      while (!is_punct(")")) {
        // The list of parameters already read tells whether a separator is due, so "op()" is
        // accepted and "op(a = 1 b = 2)" is not. After a comma a name must follow.
        if (!q.params.empty()) expect(",");
        std::string key = name("a parameter name");
        expect("=");
        if (find_arg(q.params, key)) fail("parameter '" + key + "' given twice");
        NValue v = value(0);
        if (v.is_identifier()) fail("parameter '" + key + "' must be a literal, not the identifier " + v.text);
        q.params.emplace_back(std::move(key), std::move(v));
      }
      advance();
      expect(";");
      // emplace does not overwrite an existing entry and reports this through its second result,
      // which serves as the duplicate test.
      if (!out.emplace(tensor, std::move(q)).second) Lexer::fail(at, "tensor '" + tensor + "' is quantised twice");
    }
    return out;
  }

  // Parses the declaration list (kDeclarations).
  DeclMap decls() {
    DeclMap m;
    while (tok_.kind != Tok::End) {
      Decl d;
      d.name = name("a name");
      d.params = params();
      expect("->");
      d.results = params();
      expect(";");
      // The pair's key is initialised before its value, so the name is copied out of d before d is
      // moved from.
      m.emplace(d.name, std::move(d));
    }
    return m;
  }

 private:
  void advance() { tok_ = lx_.next(); }
  // Reports at the current token. Errors about something already consumed go through Lexer::fail()
  // with a saved token.
  [[noreturn]] void fail(const std::string& what) const { Lexer::fail(tok_, what); }
  bool is_punct(std::string_view p) const { return tok_.kind == Tok::Punct && tok_.text == p; }
  bool is_name(std::string_view n) const { return tok_.kind == Tok::Name && tok_.text == n; }
  void expect(std::string_view p) {
    if (!is_punct(p)) fail("expected '" + std::string(p) + "', found " + describe());
    advance();
  }
  void expect_name(std::string_view n) {
    if (!is_name(n)) fail("expected '" + std::string(n) + "', found " + describe());
    advance();
  }
  std::string describe() const {
    switch (tok_.kind) {
      case Tok::End: return "end of document";
      case Tok::Str: return "string '" + tok_.text + "'";
      default: return "'" + tok_.text + "'";
    }
  }
  // Takes a name and moves past it; `what` is only wording for the message. Keywords are refused
  // here because the lexer does not tell them from other names.
  std::string name(std::string_view what) {
    if (tok_.kind != Tok::Name) fail("expected " + std::string(what) + ", found " + describe());
    if (keywords().count(tok_.text)) fail("keyword '" + tok_.text + "' where " + std::string(what) + " is expected");
    std::string n = tok_.text;
    advance();
    return n;
  }
  // At least one name is required, so "()" is an error for a graph's inputs and outputs alike.
  std::vector<std::string> name_list() {
    expect("(");
    std::vector<std::string> names{name("a tensor name")};
    while (is_punct(",")) {
      advance();
      names.push_back(name("a tensor name"));
    }
    expect(")");
    return names;
  }

  // ---- declarations ----
  std::vector<Param> params() {
    expect("(");
    std::vector<Param> ps;
    while (!is_punct(")")) {
      Param p;
      p.name = tok_.text;  // keywords such as 'scalar' are not parameter names; plain read
      advance();
      expect(":");
      p.type = type();
      if (is_punct("=")) {
        advance();
        // Defaults are read with the same routine as document values, so "0.0" becomes a Scalar,
        // "-1" an Integer and "[]" an empty Array, exactly as if the document had written them.
        p.def = value(0);
      }
      ps.push_back(std::move(p));
      if (is_punct(",")) advance();
    }
    advance();
    return ps;
  }
  // Reads a base type and then wraps it once for each "[]" that follows. "(integer, integer)[]"
  // first gives a Tuple of two Integer items and then an Array whose single item type is that
  // tuple.
  Type type() {
    Type t;
    if (is_punct("(")) {
      advance();
      t.k = Type::K::Tuple;
      t.items.push_back(type());
      while (is_punct(",")) {
        advance();
        t.items.push_back(type());
      }
      expect(")");
    } else if (is_punct("?")) {
      // Nothing to set: a fresh Type is already Generic.
      advance();
    } else if (tok_.kind == Tok::Name) {
      static const std::unordered_map<std::string, Type::K> kinds = {
          {"T", Type::K::Tensor}, {"integer", Type::K::Integer}, {"scalar", Type::K::Scalar},
          {"logical", Type::K::Logical}, {"string", Type::K::String}};
      auto it = kinds.find(tok_.text);
      if (it == kinds.end()) fail("unknown type " + tok_.text);
      t.k = it->second;
      advance();
    } else {
      fail("expected a type");
    }
    while (is_punct("[")) {
      advance();
      expect("]");
      // The finished type moves into a new array type, which then replaces t; building the array
      // in t directly would destroy the item type it has to hold.
      Type a;
      a.k = Type::K::Array;
      a.items.push_back(std::move(t));
      t = std::move(a);
    }
    return t;
  }

  // ---- values ----
  // "[a, b, …]" as an array or "(a, b, …)" as a tuple, each item read by `item`.
  template <class F>
  NValue bracketed(F&& item) {
    // The caller has already checked that the current token opens a list. Which bracket it was
    // must be noted before advancing, because it selects the closing one: "[1, 2)" fails at the
    // final expect. An empty list is allowed here, but a comma must be followed by an item.
    bool arr = is_punct("[");
    advance();
    std::vector<NValue> items;
    const char* close = arr ? "]" : ")";
    if (!is_punct(close)) {
      items.push_back(item());
      while (is_punct(",")) {
        advance();
        items.push_back(item());
      }
    }
    expect(close);
    return arr ? NValue::array(std::move(items)) : NValue::tuple(std::move(items));
  }

  // Reads one literal, identifier or list and leaves tok_ on the token after it. Whether the value
  // suits its parameter is left to check_type().
  NValue value(int depth) {
    // Bounds the recursion, so deeply nested input gives an error and not a stack overflow. The
    // outermost value has depth 0 and depth 64 is still read; a value inside 65 brackets is
    // refused.
    if (depth > kMaxDepth) fail("values nested too deeply");
    if (is_punct("[") || is_punct("(")) {
      NValue list = bracketed([&] { return value(depth + 1); });
      // Rejects "()" and "(1)", so parentheses cannot be used for mere grouping.
      if (list.kind == NValue::Kind::Tuple && list.items.size() < 2) fail("a tuple needs at least two items");
      return list;
    }
    if (is_punct("-")) {
      advance();
      if (tok_.kind == Tok::Int) {
        // The lexer yields integers from 0 to the int64 maximum, so the negation cannot overflow.
        NValue v = NValue::integer(-tok_.i);
        advance();
        return v;
      }
      if (tok_.kind == Tok::Real) {
        NValue v = NValue::scalar(-tok_.f);
        advance();
        return v;
      }
      fail("'-' must be followed by a number in a flat document");
    }
    NValue v;
    switch (tok_.kind) {
      case Tok::Int: v = NValue::integer(tok_.i); break;
      case Tok::Real: v = NValue::scalar(tok_.f); break;
      case Tok::Str: v = NValue::string(tok_.text); break;
      case Tok::Name:
        // Both words are also in the keyword set, so they must be tested before the general
        // keyword check, which would refuse them.
        if (tok_.text == "true" || tok_.text == "false") {
          v = NValue::logical(tok_.text == "true");
        } else if (keywords().count(tok_.text)) {
          fail("keyword '" + tok_.text + "' used as a value");
        } else {
          v = NValue::identifier(tok_.text);
        }
        break;
      default: fail("expected a value, found " + describe());
    }
    advance();
    return v;
  }

  // ---- statements ----
  NValue lhs(int depth) {
    // Same limit as for values, since result lists recurse in the same way.
    if (depth > kMaxDepth) fail("result list nested too deeply");
    if (is_punct("[") || is_punct("(")) return bracketed([&] { return lhs(depth + 1); });
    return NValue::identifier(name("a result name"));
  }

  // Handles "results = operation<type>(arguments);". Arguments are sorted into slots by
  // declaration, defaults fill the gaps, the results are matched with the declared ones, and only
  // then are the new tensors registered and the operation stored.
  void statement(Document& doc) {
    // Kept for errors about the results, which can be judged only after the operation on the
    // right-hand side is known.
    Token start = tok_;
    NValue left = lhs(0);
    // "m, v = moments(...)" gives the same tuple as "(m, v) = moments(...)", so the code below
    // sees one form.
    if (is_punct(",")) {  // bare tuple at the top
      std::vector<NValue> items{std::move(left)};
      while (is_punct(",")) {
        advance();
        items.push_back(lhs(0));
      }
      left = NValue::tuple(std::move(items));
    }
    expect("=");
    Operation op;
    Token op_tok = tok_;
    op.name = name("an operation name");
    auto& decls = declarations();
    auto it = decls.find(op.name);
    if (it == decls.end()) Lexer::fail(op_tok, "unknown operation '" + op.name + "'");
    const Decl& decl = it->second;
    if (is_punct("<")) {
      advance();
      if (tok_.kind != Tok::Name || (tok_.text != "scalar" && tok_.text != "integer" &&
                                      tok_.text != "logical" && tok_.text != "string"))
        fail("expected a type name after '<'");
      // When no type is written dtype stays empty, which tells define_results() to derive one from
      // the operation.
      op.dtype = tok_.text;
      advance();
      expect(">");
    }
    // Arguments: positional first, then named.
    expect("(");
    // One slot for each declared parameter, in declaration order; an empty slot means the argument
    // has not been given.
    std::vector<std::optional<NValue>> given(decl.params.size());
    bool named = false;
    std::size_t position = 0;
    while (!is_punct(")")) {
      Token at = tok_;
      std::size_t index;
      // A name can start either a named argument or a tensor passed by position; only the '='
      // after it tells which. In "relu(x)" the x is a value, in "relu(x = t)" a parameter name.
      if (tok_.kind == Tok::Name && !keywords().count(tok_.text) && peek_is_assign()) {
        std::string pname = tok_.text;
        advance();
        advance();  // '='
        named = true;
        // The parameter count is no valid index, so it serves as "not found" in the search that
        // follows.
        index = decl.params.size();
        for (std::size_t k = 0; k < decl.params.size(); ++k)
          if (decl.params[k].name == pname) index = k;
        if (index == decl.params.size())
          Lexer::fail(at, "operation '" + op.name + "' has no parameter '" + pname + "'");
      } else {
        if (named) Lexer::fail(at, "positional argument after a named one");
        if (position >= decl.params.size()) Lexer::fail(at, "too many arguments to '" + op.name + "'");
        // Only positional arguments move this counter. They may fill tensor parameters only: in
        // "max_reduce(t, [1])" the second argument lands on axes, which is not a tensor, and is
        // refused.
        index = position++;
        if (!is_tensor_type(decl.params[index].type))
          Lexer::fail(at, "attribute '" + decl.params[index].name + "' of '" + op.name + "' must be given by name");
      }
      // Also catches a mix of both styles: in "add(a, x = b)" the first argument has already
      // filled slot 0, which x names again.
      if (given[index]) Lexer::fail(at, "parameter '" + decl.params[index].name + "' given twice");
      NValue v = value(0);
      check_type(v, decl.params[index].type, at, op.name + "." + decl.params[index].name, 0);
      given[index] = std::move(v);
      if (!is_punct(")")) expect(",");
    }
    advance();
    expect(";");
    // Walks the declaration and not the document, so inputs and attributes come out complete and
    // in declared order however the arguments were written. For "conv(x, f)" the inputs are input,
    // filter and the default bias 0.0.
    for (std::size_t k = 0; k < decl.params.size(); ++k) {
      const Param& p = decl.params[k];
      NValue v;
      if (given[k]) {
        v = std::move(*given[k]);
      } else if (p.def) {
        // Copied, not moved: the declaration is shared by all later uses of the operation.
        v = *p.def;
      } else {
        Lexer::fail(op_tok, "missing argument '" + p.name + "' of '" + op.name + "'");
      }
      (is_tensor_type(p.type) ? op.inputs : op.attribs).emplace_back(p.name, std::move(v));
    }
    // Results.
    std::vector<NValue> lefts;
    // With one declared result the left side is taken whole, even if it is a list, as in "[a, b] =
    // split(...)". With several it must be a tuple of exactly that many items, for example two for
    // max_pool_with_index.
    if (decl.results.size() == 1) {
      lefts.push_back(std::move(left));
    } else {
      if (left.kind != NValue::Kind::Tuple || left.items.size() != decl.results.size())
        Lexer::fail(start, "'" + op.name + "' has " + std::to_string(decl.results.size()) + " results");
      lefts = std::move(left.items);
    }
    for (std::size_t k = 0; k < decl.results.size(); ++k) {
      const Param& r = decl.results[k];
      NValue& l = lefts[k];
      // A T[] result must be written in square brackets with plain names inside, while a T result
      // must be a single name. After this check each output is an identifier or a flat list of
      // identifiers, which define_results() and finish() depend on.
      if (r.type.k == Type::K::Array) {
        if (l.kind != NValue::Kind::Array)
          Lexer::fail(start, "result '" + r.name + "' of '" + op.name + "' must be written as a list [a, b, ...]");
        for (auto& item : l.items)
          if (!item.is_identifier()) Lexer::fail(start, "nested result lists are not supported");
      } else if (!l.is_identifier()) {
        Lexer::fail(start, "result '" + r.name + "' of '" + op.name + "' must be one name");
      }
      op.outputs.emplace_back(r.name, std::move(l));
    }
    // Must run before the push_back, which moves op away.
    define_results(doc, op, start);
    doc.operations.push_back(std::move(op));
  }

  // Scans one token on a copy, leaving lx_ and tok_ untouched. Since lx_ stands behind tok_, this
  // is the token right after the current name.
  bool peek_is_assign() {
    Lexer copy = lx_;
    Token t = copy.next();
    return t.kind == Tok::Punct && t.text == "=";
  }

  // Checks a given argument against its declared type, descending into lists; `what` and `at` stay
  // those of the whole argument, so an error in an inner item points at its start.
  void check_type(const NValue& v, const Type& t, const Token& at, const std::string& what, int depth) {
    auto bad = [&] { Lexer::fail(at, "wrong type for " + what + ": " + repr(v)); };
    using K = NValue::Kind;
    switch (t.k) {
      case Type::K::Tensor:
        // Literals are accepted where a tensor is declared, which allows "add(x, 1.0)". This is
        // also the only case that admits an identifier.
        if (!(v.is_identifier() || v.is_number() || v.kind == K::Logical)) bad();
        return;
      case Type::K::Integer:
        if (v.kind != K::Integer) bad();
        return;
      case Type::K::Scalar:  // integer literals are accepted where a real is declared
        if (!v.is_number()) bad();
        return;
      case Type::K::Logical:
        if (v.kind != K::Logical) bad();
        return;
      case Type::K::String:
        if (v.kind != K::String) bad();
        return;
      case Type::K::Generic:
        // Any literal but no identifier and no list, so "?[]", the value of constant, is a flat
        // list of literals.
        if (!(v.is_number() || v.kind == K::Logical || v.kind == K::String)) bad();
        return;
      case Type::K::Array:
        if (v.kind != K::Array) bad();
        // An empty array has no items to check and fits every array type.
        for (const auto& item : v.items) check_type(item, t.items[0], at, what, depth + 1);
        return;
      case Type::K::Tuple:
        // The size is compared first, and bad() does not return, so the loop can index both item
        // lists together.
        if (v.kind != K::Tuple || v.items.size() != t.items.size()) bad();
        for (std::size_t k = 0; k < v.items.size(); ++k) check_type(v.items[k], t.items[k], at, what, depth + 1);
        return;
    }
  }

  // Every identifier used must have been defined earlier; results are defined here, once.
  void define_results(Document& doc, const Operation& op, const Token& at) {
    // A std::function because the lambda calls itself for the items of a list.
    std::function<void(const NValue&)> use = [&](const NValue& v) {
      if (v.is_identifier()) {
        if (!doc.tensors.count(v.text)) Lexer::fail(at, "'" + v.text + "' is used before it is defined");
      } else if (v.is_list()) {
        for (const auto& item : v.items) use(item);
      }
    };
    // All uses are checked before any result is defined, so "x = relu(x)" is an error unless x
    // exists, and then it fails as a second assignment. Attributes need no check, because
    // check_type() admits identifiers only in tensor parameters.
    for (const auto& [k, v] : op.inputs) use(v);
    std::string dtype = op.dtype;
    // A type written in angle brackets wins. Otherwise comparisons and logic give logical, the
    // argmax and argmin family gives integer, the operations that only move or copy data take the
    // type of their input, and the rest gives scalar.
    if (dtype.empty()) {
      static const std::set<std::string, std::less<>> logical_ops = {
          "lt", "gt", "le", "ge", "eq", "ne", "and", "or", "not", "any_reduce", "all_reduce"};
      static const std::set<std::string, std::less<>> integer_ops = {"argmax_reduce", "argmin_reduce", "argmax_pool"};
      if (logical_ops.count(op.name)) dtype = "logical";
      else if (integer_ops.count(op.name)) dtype = "integer";
      else dtype = "scalar";
      if (op.name == "select" || op.name == "copy" || op.name == "reshape" || op.name == "squeeze" ||
          op.name == "unsqueeze" || op.name == "transpose" || op.name == "concat" || op.name == "split" ||
          op.name == "stack" || op.name == "unstack" || op.name == "slice" || op.name == "tile" ||
          op.name == "pad" || op.name == "gather" || op.name == "copy_n") {
        // The first input of select is the condition, whose type says nothing about the result, so
        // its second input is used.
        const NValue& first = op.inputs[op.name == "select" ? 1 : 0].second;
        // For a list such as the values of concat, the first item decides. If it is a literal or
        // the list is empty, there is no tensor to ask and the type stays scalar.
        const NValue* id = first.is_identifier() ? &first : (first.is_list() && !first.items.empty() && first.items[0].is_identifier() ? &first.items[0] : nullptr);
        // at() finds the entry because the use() pass above has already proved the name defined.
        if (id) dtype = doc.tensors.at(id->text).dtype;
      }
    }
    // Enters a tensor in both the table and the order list, which must stay in step. As each name
    // is entered at once, a name repeated within one statement, as in "a, a = moments(...)", is
    // caught too.
    auto define = [&](const NValue& id) {
      if (doc.tensors.count(id.text)) Lexer::fail(at, "'" + id.text + "' is assigned more than once");
      TensorRecord r;
      r.name = id.text;
      r.dtype = dtype;
      doc.tensors.emplace(id.text, std::move(r));
      doc.tensor_order.push_back(id.text);
    };
    for (const auto& [k, v] : op.outputs) {
      if (v.is_identifier()) define(v);
      else for (const auto& item : v.items) define(item);
    }
  }

  // Checks that need the complete graph: the declared inputs and the results of external
  // operations must be the same set, and every graph output must have been assigned. These errors
  // carry no line number, as they concern the graph as a whole.
  void finish(Document& doc) {
    std::set<std::string> externals;
    for (const auto& op : doc.operations)
      if (op.name == "external") externals.insert(op.outputs[0].second.text);
    std::set<std::string> seen;
    for (const auto& in : doc.inputs) {
      // insert() reports whether the name was new, so this both records the input for the reverse
      // check below and detects a repeat.
      if (!seen.insert(in).second) throw ValueError("graph input '" + in + "' is declared twice");
      if (!externals.count(in)) throw ValueError("graph input '" + in + "' is not the result of an 'external' operation");
    }
    for (const auto& ex : externals)
      if (!seen.count(ex)) throw ValueError("'external' result '" + ex + "' is not a declared graph input");
    for (const auto& out : doc.outputs)
      if (!doc.tensors.count(out)) throw ValueError("graph output '" + out + "' is never assigned");
  }

  Lexer lx_;
  Token tok_;
};

// Builds the table once, on first use; the language makes that initialisation thread-safe, and
// afterwards the table is only read.
const DeclMap& declarations() {
  static const DeclMap m = [] {
    Parser p(kDeclarations);
    DeclMap d = p.decls();
    for (const char* n : kUnary) {
      // The parser keeps only a view of this string, so it must be a named variable that lives
      // until decls() has returned; the records copy what they need.
      std::string text = std::string(n) + "(x: T) -> (y: T);";
      Parser q(text);
      // merge() moves the entries over without copying them; a name already present in d would
      // keep its existing declaration.
      d.merge(q.decls());
    }
    for (const char* n : kBinary) {
      std::string text = std::string(n) + "(x: T, y: T) -> (z: T);";
      Parser q(text);
      d.merge(q.decls());
    }
    return d;
  }();
  return m;
}

}  // namespace

std::vector<std::string> known_operations() {
  std::vector<std::string> out;
  for (const auto& [name, decl] : declarations()) out.push_back(name);
  // An unordered_map has no fixed iteration order; sorting makes the result the same on every run
  // and platform.
  std::sort(out.begin(), out.end());
  return out;
}

// The text needs to live only during the call, because the document holds its own strings.
Document parse_document(std::string_view text) {
  Parser p(text);
  return p.document();
}

// Uses the same lexer and value syntax as the document, but checks neither the operation nor its
// parameters against the declarations.
std::map<std::string, Quantisation> parse_quantisation(std::string_view text) {
  Parser p(text);
  return p.quantisation();
}

}  // namespace oxa::nnef
