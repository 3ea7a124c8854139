/*
 * Keeps the record of host changes that must be undone if the helper dies. netState::save passes
 * its sets and saved servers to writeStateFile, which encodes them as JSON or removes the file
 * when there is nothing to undo. At the next start cleanupLeftovers reads the file, deletes the
 * routes, restores the DNS and removes it. That must come before a new tunnel, whose first save
 * overwrites the record. Decoding is lenient: it keeps what it can read and reports the first
 * error beside it.
 */
#include "host/state_file.h"

#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/json.h"
#include "base/log.h"
#include "base/quote.h"
#include "host/dns.h"
#include "host/net_state.h"
#include "platform/atomic_file.h"
#include "split/iran.h"

namespace halvik::host {

using base::OrderedJSON;

std::string StatePath(const std::string& dataDir) {
  return (std::filesystem::path(dataDir) / "state.json").string();
}

namespace {

// An empty list is written as null, which addresses reads back as empty: the interface had no
// static servers.
OrderedJSON addressList(const std::vector<base::IPAddr>& list) {
  if (list.empty()) return nullptr;
  OrderedJSON a = OrderedJSON::array();
  for (const auto& ip : list) a.push_back(ip.String());
  return a;
}

bool sameKey(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

const char* typeName(const OrderedJSON& v) {
  if (v.is_string()) return "string";
  if (v.is_number()) return "number";
  if (v.is_boolean()) return "bool";
  if (v.is_array()) return "array";
  if (v.is_object()) return "object";
  return "null";
}

// Decodes in the manner of Go's decoder into a struct: keys without regard to case, unknown
// keys ignored, the last of repeated keys wins, a value of the wrong type skipped and the first
// such error kept.
class Decoder {
 public:
  base::Error err;

  // Later errors are dropped, so err names the first problem in the document.
  void mismatch(const OrderedJSON& v, std::string_view field, std::string_view want) {
    if (!err)
      err = base::Errorf("json: cannot unmarshal {} into leftovers field {} of type {}",
                         typeName(v), field, want);
  }

  // Calls f(key, value) for each member of obj whose key matches one of keys.
  template <class F>
  void members(const OrderedJSON& obj, std::initializer_list<std::string_view> keys, F&& f) {
    // Goes through the members in document order, so a repeated key overwrites the earlier value.
    // f gets the name from keys, not the document's spelling: "GW" arrives as "gw", and callers
    // can compare exactly.
    for (auto it = obj.begin(); it != obj.end(); ++it)
      for (std::string_view k : keys)
        if (sameKey(it.key(), k)) f(k, it.value());
  }

  void luid(const OrderedJSON& v, std::string_view field, platform::Luid& dst) {
    if (v.is_null()) return;
    // A negative number or a fraction is a mismatch too, and dst keeps the value it had.
    if (v.is_number_unsigned()) dst = v.get<uint64_t>();
    else mismatch(v, field, "uint64");
  }

  void addresses(const OrderedJSON& v, std::string_view field, std::vector<base::IPAddr>& dst) {
    if (v.is_null()) {
      dst.clear();
      return;
    }
    if (!v.is_array()) return mismatch(v, field, "[]netip.Addr");
    dst.clear();
    for (const auto& e : v) {
      if (!e.is_string()) {
        mismatch(e, field, "netip.Addr");
        continue;
      }
      auto a = base::IPAddr::Parse(e.get<std::string>());
      if (a) dst.push_back(*a);
      else if (!err) err = base::Errorf("ParseAddr({}): unable to parse IP", base::Quote(e.get<std::string>()));
    }
  }

  template <class Entry, class F>
  void entries(const OrderedJSON& v, std::string_view field, std::vector<Entry>& dst, F&& one) {
    if (v.is_null()) {
      dst.clear();
      return;
    }
    if (!v.is_array()) return mismatch(v, field, "array");
    // Cleared first, so a repeated key replaces the earlier list and does not add to it.
    dst.clear();
    for (const auto& e : v) {
      if (!e.is_object() && !e.is_null()) {
        mismatch(e, field, "object");
        continue;
      }
      Entry entry;
      // A null element is read as an empty object; directEntry then turns it down for want of a
      // gateway.
      if (one(e.is_null() ? OrderedJSON::object() : e, entry)) dst.push_back(std::move(entry));
    }
  }

  bool directEntry(const OrderedJSON& e, leftovers::directEntry& d) {
    // Follows the last "gw" that is not null: a good one after a bad one makes the entry usable
    // again, a bad one after a good one spoils it. A key that is absent altogether is caught by
    // the validity test at the end.
    bool gwOK = true;
    members(e, {"luid", "gw", "v6"}, [&](std::string_view k, const OrderedJSON& v) {
      if (k == "luid") return luid(v, "direct.luid", d.luid);
      if (k == "v6") {
        if (v.is_boolean()) d.v6 = v.get<bool>();
        else if (!v.is_null()) mismatch(v, "direct.v6", "bool");
        return;
      }
      if (v.is_null()) return;
      if (!v.is_string()) {
        gwOK = false;
        return mismatch(v, "direct.gw", "netip.Addr");
      }
      auto gw = platform::Gateway::Parse(v.get<std::string>());
      if (gw) {
        d.gw = *gw;
        gwOK = true;
      } else {
        gwOK = false;
        if (!err) err = base::Errorf("ParseAddr({}): unable to parse IP", base::Quote(v.get<std::string>()));
      }
    });
    // Without its gateway the set cannot be named; deleting through a wrong one could remove
    // routes that are not ours.
    return gwOK && d.gw.addr.valid();
  }

  bool dnsEntry(const OrderedJSON& e, leftovers::dnsEntry& d) {
    members(e, {"luid", "v4", "v6"}, [&](std::string_view k, const OrderedJSON& v) {
      if (k == "luid") return luid(v, "dns.luid", d.luid);
      addresses(v, k == "v4" ? "dns.v4" : "dns.v6", k == "v4" ? d.v4 : d.v6);
    });
    return true;
  }
};

}  // namespace

// An empty list leaves its key out, so a record with DNS entries alone has no "direct" member.
std::string encodeLeftovers(const leftovers& rec) {
  OrderedJSON o = OrderedJSON::object();
  if (!rec.direct.empty()) {
    OrderedJSON a = OrderedJSON::array();
    for (const auto& d : rec.direct)
      a.push_back(OrderedJSON{{"luid", d.luid}, {"gw", d.gw.String()}, {"v6", d.v6}});
    o["direct"] = std::move(a);
  }
  if (!rec.dns.empty()) {
    OrderedJSON a = OrderedJSON::array();
    for (const auto& d : rec.dns)
      a.push_back(OrderedJSON{{"luid", d.luid}, {"v4", addressList(d.v4)}, {"v6", addressList(d.v6)}});
    o["dns"] = std::move(a);
  }
  return base::WriteJSON(o);
}

// rec may be partly filled even when an error is returned, and cleanupLeftovers relies on that. A
// document that is just null is no error and leaves rec as it was.
base::Error decodeLeftovers(std::string_view text, leftovers& rec) {
  auto doc = base::ParseJSON(text);
  if (!doc) return doc.error();
  if (doc->is_null()) return {};
  Decoder d;
  if (!doc->is_object()) {
    d.mismatch(*doc, "", "leftovers");
    return d.err;
  }
  d.members(*doc, {"direct", "dns"}, [&](std::string_view k, const OrderedJSON& v) {
    if (k == "direct")
      d.entries(v, "direct", rec.direct,
                [&](const OrderedJSON& e, leftovers::directEntry& x) { return d.directEntry(e, x); });
    else
      d.entries(v, "dns", rec.dns,
                [&](const OrderedJSON& e, leftovers::dnsEntry& x) { return d.dnsEntry(e, x); });
  });
  return d.err;
}

base::Error writeStateFile(const std::string& path, const leftovers& rec) {
  if (rec.empty()) {
    std::error_code ec;
    // The error code is ignored, so a file that does not exist is fine.
    std::filesystem::remove(path, ec);
    return {};
  }
  return platform::WriteFileAtomic(path, encodeLeftovers(rec));
}

void cleanupLeftovers(platform::Host& host, const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return;
  std::stringstream text;
  text << in.rdbuf();
  // Closed before the removal below, because Windows can refuse to delete a file that is still
  // open.
  in.close();

  leftovers rec;
  // Logged only: the entries that could be read are still undone.
  if (base::Error err = decodeLeftovers(text.str(), rec)) base::Logf("state: {}", err);
  for (const auto& d : rec.direct) {
    // The file names no prefixes, so the family's whole list is tried; del passes silently over
    // routes that are not there. The index can be 0 because del uses only the luid and the
    // gateway.
    direct set{defRoute{d.luid, 0, d.gw}, split::Iran(d.v6), false};
    set.del(host);
  }
  for (const auto& d : rec.dns) {
    savedDNS saved{d.v4, d.v6, host.settingsKey(d.luid)};
    saved.restore(host, d.luid);
  }
  // Removed last, so a crash during the clean-up leaves the record for the next start to repeat.
  std::error_code ec;
  std::filesystem::remove(path, ec);
  base::Logf("cleaned up after the last run: {} route sets, {} networks' DNS", rec.direct.size(),
             rec.dns.size());
}

}  // namespace halvik::host
