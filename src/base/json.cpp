#include "base/json.h"

#include <fmt/format.h>

#include <limits>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/quote.h"

namespace halvik::base {

namespace {

// Builds the document from the library's SAX events, with a limit on nesting so that a hostile
// request cannot make the document arbitrarily deep. The library's own builder inserts each
// member through the ordered map's lookup, a scan of the members before it, which makes an
// object of n members cost n^2; here an object past a few members gets an index of its keys,
// so that a member costs the same however many came before. A repeated key keeps its first
// place and takes the last value, as with the library's builder.
class DocumentBuilder {
 public:
  using Object = OrderedJSON::object_t;
  using Members = Object::Container;  // the map's vector, indexed and appended to directly
  explicit DocumentBuilder(OrderedJSON& root) : root_(root) {}

  bool null() { return value(nullptr); }
  bool boolean(bool v) { return value(v); }
  bool number_integer(OrderedJSON::number_integer_t v) { return value(v); }
  bool number_unsigned(OrderedJSON::number_unsigned_t v) { return value(v); }
  bool number_float(OrderedJSON::number_float_t v, const std::string&) { return value(v); }
  bool string(std::string& v) { return value(std::move(v)); }
  bool binary(OrderedJSON::binary_t& v) { return value(std::move(v)); }

  bool start_object(std::size_t) { return enter(OrderedJSON::value_t::object); }
  bool start_array(std::size_t) { return enter(OrderedJSON::value_t::array); }
  bool end_object() { return leave(); }
  bool end_array() { return leave(); }

  bool key(std::string& k) {
    Level& l = stack_.back();
    Members& members = *l.node->get_ptr<Object*>();
    if (auto at = find(l, members, k)) {
      member_ = &members[*at].second;
      *member_ = nullptr;  // a repeated key: its last value counts
      return true;
    }
    if (l.index) l.index->emplace(k, members.size());
    members.emplace_back(std::move(k), nullptr);  // the vector's append, not the map's lookup
    member_ = &members.back().second;
    if (!l.index && members.size() > kScanLimit) {
      l.index.emplace();
      for (size_t i = 0; i < members.size(); i++) l.index->emplace(members[i].first, i);
    }
    return true;
  }

  template <class Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& ex) {
    throw ex;
  }

  bool tooDeep() const { return tooDeep_; }

 private:
  static constexpr size_t kScanLimit = 16;  // members an object is searched through without index
  struct Level {
    OrderedJSON* node;
    std::optional<std::unordered_map<std::string, size_t>> index;
  };

  static std::optional<size_t> find(const Level& l, const Members& members, const std::string& k) {
    if (l.index) {
      auto it = l.index->find(k);
      if (it == l.index->end()) return std::nullopt;
      return it->second;
    }
    for (size_t i = 0; i < members.size(); i++)
      if (members[i].first == k) return i;
    return std::nullopt;
  }

  // Places v where the document is at: the root, the next array element or the current member.
  template <class V>
  OrderedJSON* place(V&& v) {
    if (stack_.empty()) {
      root_ = OrderedJSON(std::forward<V>(v));
      return &root_;
    }
    OrderedJSON* parent = stack_.back().node;
    if (parent->is_array()) {
      auto& elems = *parent->get_ptr<OrderedJSON::array_t*>();
      elems.emplace_back(std::forward<V>(v));
      return &elems.back();
    }
    *member_ = OrderedJSON(std::forward<V>(v));
    return member_;
  }
  template <class V>
  bool value(V&& v) {
    place(std::forward<V>(v));
    return true;
  }
  bool enter(OrderedJSON::value_t kind) {
    if (stack_.size() >= size_t(kMaxJSONDepth)) {
      tooDeep_ = true;
      return false;
    }
    stack_.push_back({place(kind), std::nullopt});
    return true;
  }
  bool leave() {
    stack_.pop_back();
    return true;
  }

  OrderedJSON& root_;
  std::vector<Level> stack_;
  OrderedJSON* member_ = nullptr;
  bool tooDeep_ = false;
};

constexpr size_t kLargeDocument = 64 << 10;  // bytes

// text with the input that echo quotes cut to its first kMaxEcho bytes. Only the shortened
// text is built: the echo of a long token may be as long as the whole input.
std::string cutEcho(std::string_view text, std::string_view echo) {
  constexpr size_t kMaxEcho = 32;
  const size_t at = text.find(echo);
  if (at == std::string_view::npos) return std::string(text);
  const size_t start = at + echo.size();
  size_t end = text.find("'; expected", start);
  if (end == std::string_view::npos) end = text.size() - 1;  // the closing quote ends the message
  if (end <= start + kMaxEcho) return std::string(text);
  std::string out(text.substr(0, start + kMaxEcho));
  out += "...";
  out += text.substr(end);
  return out;
}

// The library's message without its "[json.exception.parse_error.101] " tag, with the echo of
// the offending input ("last read: '...'", "parsing '...'") cut short: it can be the whole
// input.
std::string parseErrorText(const char* what) {
  constexpr size_t kMaxText = 256;
  std::string_view s(what);
  if (!s.empty() && s.front() == '[') {
    auto end = s.find("] ");
    if (end != std::string_view::npos) s.remove_prefix(end + 2);
  }
  std::string text = "json: " + cutEcho(cutEcho(s, "last read: '"), "parsing '");
  if (text.size() > kMaxText) text = text.substr(0, kMaxText) + "...";
  return text;
}

const char* kindName(const OrderedJSON& v) {
  switch (v.type()) {
    case OrderedJSON::value_t::string: return "string";
    case OrderedJSON::value_t::boolean: return "bool";
    case OrderedJSON::value_t::number_integer:
    case OrderedJSON::value_t::number_unsigned:
    case OrderedJSON::value_t::number_float: return "number";
    case OrderedJSON::value_t::array: return "array";
    case OrderedJSON::value_t::object: return "object";
    default: return "value";
  }
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x += 'a' - 'A';
    if (y >= 'A' && y <= 'Z') y += 'a' - 'A';
    if (x != y) return false;
  }
  return true;
}

template <class J>
void appendValue(std::string& out, const J& v) {
  switch (v.type()) {
    case J::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = v.begin(); it != v.end(); ++it) {
        if (!first) out += ',';
        first = false;
        AppendJSONString(out, it.key());
        out += ':';
        appendValue(out, it.value());
      }
      out += '}';
      return;
    }
    case J::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        appendValue(out, e);
      }
      out += ']';
      return;
    }
    case J::value_t::string:
      AppendJSONString(out, v.template get_ref<const std::string&>());
      return;
    default:  // null, booleans and numbers: the library's text is already Go's
      out += v.dump();
      return;
  }
}

}  // namespace

Result<OrderedJSON> ParseJSON(std::string_view text) {
  // The library's reader takes a zero byte for the end of its input, which would accept "{}"
  // followed by anything; no valid document holds one, inside strings or out.
  if (auto at = text.find('\0'); at != std::string_view::npos) {
    return Errorf("json: parse error at byte {}: invalid character NUL", at + 1);
  }
  // The library's error for a long token quotes all of it, in several copies: large documents
  // parse one at a time, so that concurrent ones do not each hold those at once.
  static std::mutex largeMu;
  std::unique_lock<std::mutex> large(largeMu, std::defer_lock);
  if (text.size() > kLargeDocument) large.lock();
  OrderedJSON root;
  DocumentBuilder builder(root);
  try {
    bool ok = OrderedJSON::sax_parse(text, &builder);
    if (builder.tooDeep()) return New("json: exceeded max depth");
    if (!ok) return New("json: malformed document");
  } catch (const OrderedJSON::exception& e) {
    return New(parseErrorText(e.what()));
  }
  return root;
}

JSONFields& JSONFields::String(std::string_view key, std::string& dst) {
  fields_.push_back({key, &dst});
  return *this;
}

JSONFields& JSONFields::Bool(std::string_view key, bool& dst) {
  fields_.push_back({key, &dst});
  return *this;
}

JSONFields& JSONFields::Int(std::string_view key, int64_t& dst) {
  fields_.push_back({key, &dst});
  return *this;
}

Error JSONFields::store(const Field& f, const OrderedJSON& v) const {
  auto mismatch = [&](std::string_view want) {
    return Errorf("json: cannot unmarshal {} into {}.{} of type {}", kindName(v), type_, f.key,
                  want);
  };
  if (auto* s = std::get_if<std::string*>(&f.dst)) {
    if (!v.is_string()) return mismatch("string");
    **s = v.get_ref<const std::string&>();
  } else if (auto* b = std::get_if<bool*>(&f.dst)) {
    if (!v.is_boolean()) return mismatch("bool");
    **b = v.get<bool>();
  } else if (auto* n = std::get_if<int64_t*>(&f.dst)) {
    if (v.is_number_integer() && !v.is_number_unsigned()) {
      **n = v.get<int64_t>();
    } else if (v.is_number_unsigned() &&
               v.get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
      **n = int64_t(v.get<uint64_t>());
    } else if (v.is_number()) {
      return Errorf("json: cannot unmarshal number {} into {}.{} of type int64", v.dump(), type_,
                    f.key);
    } else {
      return mismatch("int64");
    }
  }
  return {};
}

Error JSONFields::Decode(const OrderedJSON& value) const {
  if (value.is_null()) return {};
  if (!value.is_object())
    return Errorf("json: cannot unmarshal {} into {}", kindName(value), type_);
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (it.value().is_null()) continue;
    for (const Field& f : fields_) {
      if (!equalFoldASCII(it.key(), f.key)) continue;
      if (Error err = store(f, it.value())) return err;
      break;
    }
  }
  return {};
}

Error DecodeJSON(std::string_view text, const JSONFields& fields) {
  auto v = ParseJSON(text);
  if (!v.ok()) return v.error();
  return fields.Decode(*v);
}

std::string WriteJSON(const JSON& v) {
  std::string out;
  appendValue(out, v);
  return out;
}

std::string WriteJSON(const OrderedJSON& v) {
  std::string out;
  appendValue(out, v);
  return out;
}

void AppendJSONString(std::string& out, std::string_view s) {
  static constexpr char hex[] = "0123456789abcdef";
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    auto [r, n] = DecodeRune(s.substr(i));
    if (r == 0xFFFD && n == 1) {  // not valid UTF-8
      out += "\\ufffd";
      i++;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case 0x2028: out += "\\u2028"; break;
      case 0x2029: out += "\\u2029"; break;
      default:
        if (r < 0x20 || r == '<' || r == '>' || r == '&') {
          out += "\\u00";
          out += hex[r >> 4];
          out += hex[r & 0xF];
        } else {
          out.append(s.substr(i, n));
        }
    }
    i += n;
  }
  out += '"';
}

}  // namespace halvik::base
