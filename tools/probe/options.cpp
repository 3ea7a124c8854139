#include "options.h"

#include <charconv>

#include "base/quote.h"

namespace halvik::probe {

base::Result<options> parseOptions(const std::vector<std::string>& args) {
  options o;
  bool haveURI = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    auto value = [&]() -> base::Result<std::string> {
      if (i + 1 >= args.size()) return base::Errorf("option {} needs a value", a);
      return args[++i];
    };
    if (a == "--json") {
      o.json = true;
    } else if (a == "--transports" || a == "--dest" || a == "--timeout") {
      auto v = value();
      if (!v) return v.error();
      if (a == "--transports") {
        o.transports = *v;
      } else if (a == "--dest") {
        if (v->empty()) return base::New("--dest: empty destination");
        o.dest = *v;
      } else {
        double secs = 0;
        auto [end, ec] = std::from_chars(v->data(), v->data() + v->size(), secs);
        if (ec != std::errc() || end != v->data() + v->size() || !(secs > 0) || secs > 86400)
          return base::Errorf("--timeout: want seconds above 0, got {}", base::Quote(*v));
        o.timeout = std::chrono::duration_cast<base::Duration>(std::chrono::duration<double>(secs));
      }
    } else if (a.starts_with("--")) {
      return base::Errorf("unknown option {}", base::Quote(a));
    } else {
      if (haveURI) return base::New("more than one URI");
      o.uri = a;
      haveURI = true;
    }
  }
  if (!haveURI) return base::New("no URI");
  return o;
}

}  // namespace halvik::probe
