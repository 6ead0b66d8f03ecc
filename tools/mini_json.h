// mini_json.h: a small strict JSON reader for the qnftpc tool.
//
// The tool reads two kinds of JSON: the library's answers (to print them as
// tables) and a host's settings file (to drive the flat session API, which
// takes host, port and credentials rather than JSON). Both are small, so a
// plain tree is enough. Numbers keep their source text; strings are decoded
// to UTF-8. The reader follows RFC 8259 strictly: no comments, no trailing
// commas, no raw control characters in strings, one value and nothing else.
#ifndef QNFTPC_TOOLS_MINI_JSON_H
#define QNFTPC_TOOLS_MINI_JSON_H

#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace mini_json {

struct member;

struct value {
  enum kind_t { null_v, bool_v, num_v, str_v, arr_v, obj_v };
  kind_t kind = null_v;
  bool b = false;
  std::string s;  // decoded string, or the number's text
  std::vector<value> a;
  std::vector<member> o;  // members of an object, in document order

  // Member k of an object: the first exact match, NULL when absent.
  const value *get(std::string_view k) const;
  std::string str(std::string_view k, std::string dflt = {}) const;
  int64_t num(std::string_view k, int64_t dflt = 0) const;
  bool flag(std::string_view k) const;
};

// A member of an object. Not a std::pair: a pair may not hold the still
// incomplete value type.
struct member {
  std::string first;
  value second;
};

inline const value *value::get(std::string_view k) const {
  if (kind != obj_v) return nullptr;
  for (const auto &m : o)
    if (m.first == k) return &m.second;
  return nullptr;
}
inline std::string value::str(std::string_view k, std::string dflt) const {
  const value *v = get(k);
  return v && (v->kind == str_v || v->kind == num_v) ? v->s : dflt;
}
inline int64_t value::num(std::string_view k, int64_t dflt) const {
  const value *v = get(k);
  if (!v || v->kind != num_v) return dflt;
  return std::strtoll(v->s.c_str(), nullptr, 10);
}
inline bool value::flag(std::string_view k) const {
  const value *v = get(k);
  return v && v->kind == bool_v && v->b;
}

namespace detail {

class reader {
 public:
  explicit reader(std::string_view t) : t_(t) {}

  bool document(value *out, std::string *err) {
    ws();
    if (!parse(out, 0)) return fail(err);
    ws();
    if (i_ != t_.size()) {
      why_ = "text after the value";
      return fail(err);
    }
    return true;
  }

 private:
  // Deep nesting is refused rather than allowed to exhaust the stack.
  static constexpr int k_max_depth = 64;

  bool fail(std::string *err) {
    if (err) *err = why_ + " at byte " + std::to_string(i_);
    return false;
  }
  bool bad(const char *why) {
    if (why_.empty()) why_ = why;
    return false;
  }
  void ws() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\t' ||
                              t_[i_] == '\n' || t_[i_] == '\r'))
      i_++;
  }
  bool lit(std::string_view w) {
    if (t_.substr(i_, w.size()) != w) return bad("unknown literal");
    i_ += w.size();
    return true;
  }

  bool parse(value *v, int depth) {
    if (depth > k_max_depth) return bad("nested too deeply");
    if (i_ >= t_.size()) return bad("unexpected end");
    char c = t_[i_];
    if (c == '{') return object(v, depth);
    if (c == '[') return array(v, depth);
    if (c == '"') {
      v->kind = value::str_v;
      return string(&v->s);
    }
    if (c == 't') {
      v->kind = value::bool_v;
      v->b = true;
      return lit("true");
    }
    if (c == 'f') {
      v->kind = value::bool_v;
      return lit("false");
    }
    if (c == 'n') {
      v->kind = value::null_v;
      return lit("null");
    }
    if (c == '-' || (c >= '0' && c <= '9')) return number(v);
    return bad("unexpected character");
  }

  bool object(value *v, int depth) {
    v->kind = value::obj_v;
    i_++;
    ws();
    if (i_ < t_.size() && t_[i_] == '}') {
      i_++;
      return true;
    }
    for (;;) {
      ws();
      if (i_ >= t_.size() || t_[i_] != '"') return bad("expected a key");
      std::string k;
      if (!string(&k)) return false;
      ws();
      if (i_ >= t_.size() || t_[i_] != ':') return bad("expected ':'");
      i_++;
      ws();
      value m;
      if (!parse(&m, depth + 1)) return false;
      v->o.push_back(member{std::move(k), std::move(m)});
      ws();
      if (i_ < t_.size() && t_[i_] == ',') {
        i_++;
        continue;
      }
      if (i_ < t_.size() && t_[i_] == '}') {
        i_++;
        return true;
      }
      return bad("expected ',' or '}'");
    }
  }

  bool array(value *v, int depth) {
    v->kind = value::arr_v;
    i_++;
    ws();
    if (i_ < t_.size() && t_[i_] == ']') {
      i_++;
      return true;
    }
    for (;;) {
      ws();
      value e;
      if (!parse(&e, depth + 1)) return false;
      v->a.push_back(std::move(e));
      ws();
      if (i_ < t_.size() && t_[i_] == ',') {
        i_++;
        continue;
      }
      if (i_ < t_.size() && t_[i_] == ']') {
        i_++;
        return true;
      }
      return bad("expected ',' or ']'");
    }
  }

  static bool digit(char c) { return c >= '0' && c <= '9'; }

  bool number(value *v) {
    size_t start = i_;
    if (t_[i_] == '-') i_++;
    if (i_ >= t_.size() || !digit(t_[i_])) return bad("bad number");
    if (t_[i_] == '0') {
      i_++;
    } else {
      while (i_ < t_.size() && digit(t_[i_])) i_++;
    }
    if (i_ < t_.size() && t_[i_] == '.') {
      i_++;
      if (i_ >= t_.size() || !digit(t_[i_])) return bad("bad number");
      while (i_ < t_.size() && digit(t_[i_])) i_++;
    }
    if (i_ < t_.size() && (t_[i_] == 'e' || t_[i_] == 'E')) {
      i_++;
      if (i_ < t_.size() && (t_[i_] == '+' || t_[i_] == '-')) i_++;
      if (i_ >= t_.size() || !digit(t_[i_])) return bad("bad number");
      while (i_ < t_.size() && digit(t_[i_])) i_++;
    }
    v->kind = value::num_v;
    v->s.assign(t_.substr(start, i_ - start));
    return true;
  }

  bool hex4(uint32_t *out) {
    if (t_.size() - i_ < 4) return bad("bad \\u escape");
    uint32_t x = 0;
    for (int k = 0; k < 4; k++) {
      char c = t_[i_ + k];
      x <<= 4;
      if (c >= '0' && c <= '9')
        x |= uint32_t(c - '0');
      else if (c >= 'a' && c <= 'f')
        x |= uint32_t(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F')
        x |= uint32_t(c - 'A' + 10);
      else
        return bad("bad \\u escape");
    }
    i_ += 4;
    *out = x;
    return true;
  }

  static void put_utf8(std::string *s, uint32_t cp) {
    if (cp < 0x80) {
      s->push_back(char(cp));
    } else if (cp < 0x800) {
      s->push_back(char(0xC0 | (cp >> 6)));
      s->push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
      s->push_back(char(0xE0 | (cp >> 12)));
      s->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      s->push_back(char(0x80 | (cp & 0x3F)));
    } else {
      s->push_back(char(0xF0 | (cp >> 18)));
      s->push_back(char(0x80 | ((cp >> 12) & 0x3F)));
      s->push_back(char(0x80 | ((cp >> 6) & 0x3F)));
      s->push_back(char(0x80 | (cp & 0x3F)));
    }
  }

  bool string(std::string *out) {
    i_++;  // the opening quote
    for (;;) {
      if (i_ >= t_.size()) return bad("unterminated string");
      unsigned char c = static_cast<unsigned char>(t_[i_]);
      if (c == '"') {
        i_++;
        return true;
      }
      if (c < 0x20) return bad("control character in a string");
      if (c != '\\') {
        out->push_back(char(c));
        i_++;
        continue;
      }
      i_++;
      if (i_ >= t_.size()) return bad("unterminated string");
      char e = t_[i_++];
      switch (e) {
        case '"':
          out->push_back('"');
          break;
        case '\\':
          out->push_back('\\');
          break;
        case '/':
          out->push_back('/');
          break;
        case 'b':
          out->push_back('\b');
          break;
        case 'f':
          out->push_back('\f');
          break;
        case 'n':
          out->push_back('\n');
          break;
        case 'r':
          out->push_back('\r');
          break;
        case 't':
          out->push_back('\t');
          break;
        case 'u': {
          uint32_t cp;
          if (!hex4(&cp)) return false;
          if (cp >= 0xDC00 && cp <= 0xDFFF) return bad("lone surrogate");
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            uint32_t lo;
            if (t_.substr(i_, 2) != "\\u") return bad("lone surrogate");
            i_ += 2;
            if (!hex4(&lo)) return false;
            if (lo < 0xDC00 || lo > 0xDFFF) return bad("lone surrogate");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
          }
          put_utf8(out, cp);
          break;
        }
        default:
          return bad("bad escape");
      }
    }
  }

  std::string_view t_;
  size_t i_ = 0;
  std::string why_;
};

}  // namespace detail

// Parses text into out. False with a reason in err for anything that is not
// exactly one JSON value.
inline bool parse(std::string_view text, value *out, std::string *err) {
  *out = value{};
  return detail::reader(text).document(out, err);
}

// Appends s to out as a JSON string. Bytes of 0x80 and above pass through,
// so UTF-8 stays UTF-8; controls become \u escapes.
inline void write_string(std::string *out, std::string_view s) {
  static const char k_hex[] = "0123456789abcdef";
  out->push_back('"');
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        *out += "\\\"";
        break;
      case '\\':
        *out += "\\\\";
        break;
      case '\n':
        *out += "\\n";
        break;
      case '\r':
        *out += "\\r";
        break;
      case '\t':
        *out += "\\t";
        break;
      case '\b':
        *out += "\\b";
        break;
      case '\f':
        *out += "\\f";
        break;
      default:
        if (c < 0x20 || c == 0x7F) {
          *out += "\\u00";
          out->push_back(k_hex[c >> 4]);
          out->push_back(k_hex[c & 15]);
        } else {
          out->push_back(char(c));
        }
    }
  }
  out->push_back('"');
}

}  // namespace mini_json

#endif  // QNFTPC_TOOLS_MINI_JSON_H
