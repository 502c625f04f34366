// fuzz_query: the query string readers, the account name check, the force
// flag, the password comparison, the pwd value's decoding and the Accept
// header's reading, each against a plain reference.
//
// Input: the query string; after a record separator, a second text that is
// compared with it as a password and read as an Accept header.
#include <cctype>
#include <string>

#include "files/files.h"
#include "front/front.h"
#include "fuzz_common.h"

namespace {

// The pairs of a query string: split at every "&"; nothing is decoded.
std::vector<std::string> pairs_of(const std::string &q) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t amp = q.find('&', start);
    out.push_back(q.substr(start, amp == std::string::npos ? std::string::npos : amp - start));
    if (amp == std::string::npos) return out;
    start = amp + 1;
  }
}

bool ref_has(const std::string &q, const std::string &key) {
  for (const std::string &p : pairs_of(q))
    if (p == key || p.compare(0, key.size() + 1, key + "=") == 0) return true;
  return false;
}

bool ref_value(const std::string &q, const std::string &key, std::string *value) {
  for (const std::string &p : pairs_of(q))
    if (p.compare(0, key.size() + 1, key + "=") == 0) {
      *value = p.substr(key.size() + 1);
      return true;
    }
  return false;
}

int ref_hex(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding: false for a "%" without two hex digits or for "%00".
bool ref_decode(const std::string &v, bool plus_is_blank, std::string *out) {
  out->clear();
  for (size_t i = 0; i < v.size(); i++) {
    if (v[i] == '%') {
      if (i + 2 >= v.size()) return false;
      int hi = ref_hex(v[i + 1]), lo = ref_hex(v[i + 2]);
      if (hi < 0 || lo < 0 || hi * 16 + lo == 0) return false;
      out->push_back((char)(hi * 16 + lo));
      i += 2;
    } else {
      out->push_back(plus_is_blank && v[i] == '+' ? ' ' : v[i]);
    }
  }
  return true;
}

// Every value decodes as the reference does, into a buffer of exactly the
// size given, whole or not at all.
void check_decode(const std::string &v) {
  static const size_t sizes[] = {1, 2, 8, 256};
  for (int plus : {0, 1}) {
    std::string want;
    bool ok = ref_decode(v, plus, &want);
    for (size_t sz : sizes) {
      char *out = (char *)malloc(sz);  // exact size: an overflow is a finding
      memset(out, 'x', sz);
      int got = percent_decode(v.data(), v.size(), plus, out, sz);
      FUZZ_CHECK(got == (int)(ok && want.size() < sz));
      FUZZ_CHECK((got ? want : std::string()) == std::string(out, strnlen(out, sz)));
      FUZZ_CHECK(strnlen(out, sz) < sz);
      free(out);
    }
  }
}

// An Accept header's quality for `type` ("text/html"): the q of the range
// that fits best (the type, its "major/*", "*/*"), the highest among equal
// fits; a range whose q is no number from 0 to 1 (three decimals at most)
// counts for nothing.
int ref_quality(const std::string &accept, const std::string &type) {
  auto lower = [](std::string t) {
    for (char &c : t) c = (char)tolower((unsigned char)c);
    return t;
  };
  std::string major = type.substr(0, type.find('/') + 1) + "*";
  int best_fit = 0, best_q = 0;
  size_t start = 0;
  for (;;) {
    size_t comma = accept.find(',', start);
    std::string item = accept.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    item.erase(0, item.find_first_not_of(" \t") == std::string::npos ? item.size() : item.find_first_not_of(" \t"));
    size_t range_end = item.find_first_of(" \t;");
    std::string range = lower(item.substr(0, range_end));
    int fit = range == type ? 3 : range == major ? 2 : range == "*/*" ? 1 : 0;
    int q = 1000;
    for (size_t semi = item.find(';'); fit && semi != std::string::npos; semi = item.find(';', semi + 1)) {
      std::string param = item.substr(semi + 1);
      param.erase(0, param.find_first_not_of(" \t") == std::string::npos ? param.size() : param.find_first_not_of(" \t"));
      if (param.size() < 2 || tolower((unsigned char)param[0]) != 'q' || param[1] != '=') continue;
      std::string v = param.substr(2, param.find_first_of(" \t;") == std::string::npos ? std::string::npos
                                                                                       : param.find_first_of(" \t;") - 2);
      bool ok = !v.empty() && (v[0] == '0' || v[0] == '1') && (v.size() == 1 || (v[1] == '.' && v.size() <= 5));
      for (size_t i = 2; ok && i < v.size(); i++) ok = isdigit((unsigned char)v[i]);
      q = -1;
      if (ok) {
        std::string frac = v.size() > 2 ? v.substr(2) : "";
        frac.resize(3, '0');
        q = (v[0] - '0') * 1000 + std::stoi(frac);
        if (q > 1000) q = -1;
      }
      break;
    }
    if (fit && q >= 0 && (fit > best_fit || (fit == best_fit && q > best_q))) {
      best_fit = fit;
      best_q = q;
    }
    if (comma == std::string::npos) return best_q;
    start = comma + 1;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<Field> f = split_fields(data, size, 2);
  // The environment hands the program C strings: a NUL ends the query.
  std::string q(f[0].bytes.c_str());
  char *query = exact_copy(q);

  static const char *keys[] = {"pwd", "name", "force", "action", "format", "a", "action="};
  static const size_t sizes[] = {1, 2, 8, 32, 64, 96, 256};
  for (const char *key : keys) {
    int has = query_has(query, key);
    FUZZ_CHECK(has == (int)ref_has(q, key));
    std::string want;
    bool found = ref_value(q, key, &want);
    for (size_t sz : sizes) {
      char *out = (char *)malloc(sz);  // exact size: an overflow is a finding
      memset(out, 'x', sz);
      int got = get_query_val(query, key, out, sz);
      FUZZ_CHECK(got == (int)found);
      FUZZ_CHECK(strnlen(out, sz) < sz);
      std::string expect = found ? want.substr(0, ref_cut(want, sz - 1)) : std::string();
      FUZZ_CHECK(expect == out);
      FUZZ_CHECK(!got || has);
      free(out);
    }
  }
  FUZZ_CHECK(query_has(nullptr, "name") == 0);
  char none[4];
  FUZZ_CHECK(get_query_val(nullptr, "name", none, sizeof none) == 0 && none[0] == '\0');

  // The name exactly as the front reads it, then checked.
  char name[96];
  get_query_val(query, "name", name, sizeof name);
  FUZZ_CHECK(name_is_valid(name) == (int)ref_name_ok(name));
  // The whole query taken as a name too, to reach every byte.
  FUZZ_CHECK(name_is_valid(query) == (int)ref_name_ok(q));

  char force[8];
  get_query_val(query, "force", force, sizeof force);
  FUZZ_CHECK(force_flag(force) == (force[0] && strchr("1ytT", force[0]) != nullptr));

  check_decode(q);
  std::string pwd;
  if (ref_value(q, "pwd", &pwd)) check_decode(pwd);

  std::string other(f[1].bytes.c_str());
  char *given = exact_copy(other);
  FUZZ_CHECK(secret_equal(given, query) == (other == q));
  FUZZ_CHECK(secret_equal(query, given) == (other == q));
  FUZZ_CHECK(secret_equal(query, query) == 1);
  int html = ref_quality(other, "text/html");
  FUZZ_CHECK(accept_prefers_html(given) == (int)(html > 0 && html > ref_quality(other, "application/json")));
  FUZZ_CHECK(wants_html_refusal(query, given) ==
             (int)(accept_prefers_html(given) && !ref_has(q, "action") && !ref_has(q, "format")));
  free(given);
  free(query);
  return 0;
}
