#include "impair/settings.h"

#include <charconv>
#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "base/error.h"

namespace halvik::impair {

namespace {

using base::Error;

struct Unit {
  std::string_view suffix;
  double scale;
};

// A non-negative finite number followed by one of units (longest suffixes first); an empty
// suffix is accepted when units has one.
std::optional<double> number(std::string_view text, std::initializer_list<Unit> units) {
  for (const Unit& u : units) {
    if (text.size() < u.suffix.size() || !text.ends_with(u.suffix)) continue;
    std::string_view digits = text.substr(0, text.size() - u.suffix.size());
    if (digits.empty()) continue;
    double v = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v,
                                     std::chars_format::fixed);
    if (ec != std::errc() || end != digits.data() + digits.size()) continue;
    if (!std::isfinite(v) || v < 0) return std::nullopt;
    double scaled = v * u.scale;
    if (!std::isfinite(scaled)) return std::nullopt;
    return scaled;
  }
  return std::nullopt;
}

std::optional<base::Duration> duration(std::string_view text) {
  auto ns = number(text, {{"ns", 1}, {"us", 1e3}, {"ms", 1e6}, {"s", 1e9}});
  if (!ns || *ns > 3600e9) return std::nullopt;  // an hour is more than any test wants
  return base::Duration(static_cast<int64_t>(*ns));
}

std::optional<double> share(std::string_view text) {
  auto v = text.ends_with('%') ? number(text, {{"%", 0.01}}) : number(text, {{"", 1}});
  if (!v || *v > 1) return std::nullopt;
  return v;
}

// Bits per second in, bytes per second out. From 1 kbit/s, so that a full queue of the largest
// size still drains within years rather than past the clock's range.
std::optional<double> rate(std::string_view text) {
  auto bits = number(text, {{"gbit", 1e9}, {"mbit", 1e6}, {"kbit", 1e3}, {"bit", 1}});
  if (!bits || *bits < 1e3 || *bits > 1e12) return std::nullopt;
  return *bits / 8;
}

std::optional<int64_t> size(std::string_view text) {
  auto v = number(text, {{"mb", 1 << 20}, {"kb", 1 << 10}, {"b", 1}, {"", 1}});
  if (!v || *v < 1 || *v > double(1LL << 34)) return std::nullopt;
  return static_cast<int64_t>(*v);
}

// Splits text at the first sep: {before, after}; after is empty without one.
std::pair<std::string_view, std::string_view> cut(std::string_view text, char sep) {
  size_t i = text.find(sep);
  if (i == std::string_view::npos) return {text, {}};
  return {text.substr(0, i), text.substr(i + 1)};
}

Error bad(std::string_view key, std::string_view value, std::string_view what) {
  return base::Errorf("impair: {}=\"{}\": {}", key, value, what);
}

// One key=value item into s.
Error apply(Settings& s, std::string_view key, std::string_view value) {
  if (key == "delay" || key == "jitter") {
    auto d = duration(value);
    if (!d) return bad(key, value, "bad duration");
    (key == "delay" ? s.delay : s.jitter) = *d;
  } else if (key == "loss" || key == "dup") {
    auto p = share(value);
    if (!p) return bad(key, value, "bad share (want 0..1 or 0%..100%)");
    (key == "loss" ? s.loss : s.duplicate) = *p;
  } else if (key == "burst") {
    auto [p, rest] = cut(value, ':');
    auto [r, rest2] = cut(rest, ':');
    auto [k, h] = cut(rest2, ':');
    auto toBad = share(p), toGood = share(r);
    auto lossBad = k.empty() ? std::optional<double>(1) : share(k);
    auto lossGood = h.empty() ? std::optional<double>(0) : share(h);
    if (!toBad || !toGood || !lossBad || !lossGood || *toGood == 0 || h.find(':') != h.npos) {
      return bad(key, value, "want P:R[:K[:H]] shares with R above 0");
    }
    s.burst = {*toBad, *toGood, *lossBad, *lossGood};
  } else if (key == "reorder") {
    auto [p, gap] = cut(value, ':');
    auto share_ = share(p);
    if (!share_) return bad(key, value, "bad share");
    s.reorder = *share_;
    if (!gap.empty()) {
      auto d = duration(gap);
      if (!d || d->count() == 0) return bad(key, value, "bad hold-back duration");
      s.reorderGap = *d;
    }
  } else if (key == "rate") {
    auto r = rate(value);
    if (!r) return bad(key, value, "bad rate (want a number and bit, kbit, mbit or gbit)");
    s.rate = *r;
  } else if (key == "queue") {
    auto q = size(value);
    if (!q) return bad(key, value, "bad size (want a number and b, kb or mb)");
    s.queueBytes = *q;
  } else if (key == "police") {
    auto [r, burst] = cut(value, ':');
    auto pr = rate(r);
    if (!pr) return bad(key, value, "bad rate");
    s.policeRate = *pr;
    if (!burst.empty()) {
      auto b = size(burst);
      if (!b) return bad(key, value, "bad bucket size");
      s.policeBurst = *b;
    }
  } else if (key == "seed") {
    uint64_t seed = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), seed);
    if (ec != std::errc() || end != value.data() + value.size()) return bad(key, value, "bad seed");
    s.seed = seed;
  } else {
    return base::Errorf("impair: unknown option \"{}\"", key);
  }
  return Error();
}

}  // namespace

base::Result<Settings> ParseSettings(std::string_view text) {
  Settings s;
  while (!text.empty()) {
    auto [item, rest] = cut(text, ',');
    text = rest;
    auto [key, value] = cut(item, '=');
    if (key.empty() || value.empty()) {
      return base::Errorf("impair: item \"{}\": want key=value", item);
    }
    if (Error err = apply(s, key, value)) return err;
  }
  return s;
}

}  // namespace halvik::impair
