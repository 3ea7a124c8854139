// The operator's "logs" command: the log store's sealed records opened with the log private
// key and printed as JSON lines.
#include <sodium.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include "base/json.h"
#include "base/keys.h"
#include "base/quote.h"
#include "server/log_ingest.h"
#include "server/operator_tool.h"
#include "telemetry/segment_file.h"

namespace halvik::server {

namespace fs = std::filesystem;

namespace {

struct logKey {
  std::array<uint8_t, crypto_box_SECRETKEYBYTES> priv{};
  std::array<uint8_t, crypto_box_PUBLICKEYBYTES> pub{};
  ~logKey() { sodium_memzero(priv.data(), priv.size()); }
};

base::Error readKey(std::string text, std::istream& in, logKey& key) {
  if (text == "-" && !std::getline(in, text)) return base::New("logs: no key on standard input");
  text.erase(0, text.find_first_not_of(" \t\r\n"));
  text.erase(text.find_last_not_of(" \t\r\n") + 1);
  auto decoded = base::DecodeKey(text);
  sodium_memzero(text.data(), text.size());
  if (!decoded) return base::Errorf("logs: --key: {}", decoded.error());
  std::copy(decoded->begin(), decoded->end(), key.priv.begin());
  sodium_memzero(decoded->data(), decoded->size());
  if (crypto_scalarmult_base(key.pub.data(), key.priv.data()) != 0) return base::New("logs: --key: not usable");
  return {};
}

// The stored files to read, by install identifier.
base::Result<std::map<std::string, std::string>> storedFiles(const std::string& dir,
                                                             const std::string* install) {
  std::map<std::string, std::string> files;
  if (install) {
    if (!isInstallID(*install))
      return base::Errorf("logs: --install {}: want 16 lower-case hexadecimal digits", base::Quote(*install));
    const std::string path = dir + "/" + *install + ".seg";
    std::error_code ec;
    if (!fs::exists(path, ec)) return base::Errorf("logs: no uploads from install {}", *install);
    files[*install] = path;
    return files;
  }
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return base::Errorf("logs: {}: {}", dir, ec.message());
  for (fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return base::Errorf("logs: {}: {}", dir, ec.message());
    const std::string name = it->path().filename().string();
    if (name.ends_with(".seg") && isInstallID(std::string_view(name).substr(0, name.size() - 4)))
      files[name.substr(0, name.size() - 4)] = it->path().string();
  }
  return files;
}

}  // namespace

base::Error logsCommand(const std::vector<std::string>& args, const ServerConfig& cfg,
                        std::istream& in, std::ostream& out) {
  std::map<std::string, std::string> o;
  for (size_t i = 0; i < args.size(); i += 2) {
    if (args[i] != "--key" && args[i] != "--install") return base::Errorf("unknown option {}", base::Quote(args[i]));
    if (i + 1 >= args.size()) return base::Errorf("option {} needs a value", args[i]);
    o[args[i].substr(2)] = args[i + 1];
  }
  if (!o.contains("key")) return base::New("logs: --key is required");
  if (cfg.logs.empty()) return base::New("logs: the config names no \"logs\" folder");
  if (sodium_init() < 0) return base::New("logs: libsodium did not initialise");
  logKey key;
  if (base::Error err = readKey(o["key"], in, key)) return err;
  auto files = storedFiles(cfg.logs, o.contains("install") ? &o["install"] : nullptr);
  if (!files) return files.error();

  uint64_t unreadable = 0;
  std::vector<uint8_t> plain;
  for (const auto& [install, path] : *files) {
    std::ifstream f(path, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    for (const auto& sealed : telemetry::segmentRecords(bytes)) {
      if (sealed.size() < crypto_box_SEALBYTES) {
        ++unreadable;
        continue;
      }
      plain.resize(sealed.size() - crypto_box_SEALBYTES);
      if (crypto_box_seal_open(plain.data(), sealed.data(), sealed.size(), key.pub.data(), key.priv.data()) != 0) {
        ++unreadable;
        continue;
      }
      auto record = base::JSON::parse(plain.begin(), plain.end(), nullptr, false);
      if (record.is_discarded() || !record.is_object()) {
        ++unreadable;
        continue;
      }
      record["install"] = install;
      out << base::WriteJSON(record) << "\n";
    }
  }
  out.flush();
  if (unreadable) return base::Errorf("logs: {} records could not be opened with this key", unreadable);
  return {};
}

}  // namespace halvik::server
