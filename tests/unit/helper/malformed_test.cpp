// Requests that no operation can carry out, sent through a real socket exchange: each one is
// answered by exactly one JSON line holding "err", with and without a tunnel up.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/base64url.h"
#include "base/json.h"
#include "helper/exchange.h"
#include "helper/tunnel.h"
#include "support/helper_fakes.h"
#include "support/socket_pair.h"

namespace halvik::helper {
namespace {

using testing::v1Config;

std::string goodURI() { return v1Config("home").URI(); }

std::string req(const std::string& op, const std::string& members) {
  return "{\"op\":\"" + op + "\"" + (members.empty() ? "" : "," + members) + "}\n";
}

std::string str(const std::string& s) { return base::WriteJSON(base::JSON(s)); }

struct Case {
  std::string name;
  std::string line;
};

std::vector<Case> malformedCases() {
  const std::string uri = str(goodURI());
  const std::string huge(kMaxRequest, 'A');  // the request is cut inside it
  const std::string big(600 * 1024, 'B');    // fits the limit, fits no credential
  std::vector<Case> cases = {
      // Members of the wrong type, for every member each operation reads.
      {"start uri number", req("start", "\"uri\":5")},
      {"start transports array", req("start", "\"uri\":" + uri + ",\"transports\":[\"udp\"]")},
      {"start kill string", req("start", "\"uri\":" + uri + ",\"kill\":\"yes\"")},
      {"start iran_direct number", req("start", "\"uri\":" + uri + ",\"iran_direct\":1")},
      {"start device object", req("start", "\"uri\":" + uri + ",\"device\":{}")},
      {"start place bool", req("start", "\"uri\":" + uri + ",\"place\":true")},
      {"update uri bool", req("update", "\"uri\":false")},
      {"token token number", req("token", "\"uri\":" + uri + ",\"token\":7")},
      {"access key array", req("access", "\"key\":[]")},
      {"register replace number", req("register", "\"uri\":" + uri + ",\"replace\":1")},
      {"claim id string", req("claim", "\"id\":\"7\"")},
      {"claim id fraction", req("claim", "\"id\":1.5")},
      {"claim id too large", req("claim", "\"id\":1e30")},
      {"claim id past int64", req("claim", "\"id\":9223372036854775808")},
      {"set_place place number", req("set_place", "\"place\":3")},
      {"latest app object", req("latest", "\"app\":{\"v\":1}")},
      {"info os number", req("info", "\"os\":10")},
      {"event kind bool", req("event", "\"kind\":true")},
      {"event text array", req("event", "\"kind\":\"k\",\"text\":[1]")},
      {"logging on string", req("logging", "\"on\":\"false\"")},
      {"report note number", req("report", "\"note\":1")},
      {"op number", "{\"op\":1}\n"},
      {"not an object", "[\"start\"]\n"},
      {"truncated", "{\"op\":\"status\"\n"},
      // Members that are missing where the operation needs them.
      {"start without uri", req("start", "")},
      {"update without uri", req("update", "")},
      {"token without uri", req("token", "\"token\":\"abc\"")},
      {"token without token", req("token", "\"uri\":" + uri)},
      {"access without key", req("access", "")},
      {"register without uri", req("register", "")},
      {"no op", "{\"uri\":" + uri + "}\n"},
      // Members too large: past the request limit, or for what they hold.
      {"start uri past the limit", req("start", "\"uri\":\"halvik://" + huge + "\"")},
      {"note past the limit", req("report", "\"note\":\"" + huge + "\"")},
      {"start uri oversize", req("start", "\"uri\":\"halvik://" + big + "\"")},
      {"token oversize", req("token", "\"uri\":" + uri + ",\"token\":\"" + big + "\"")},
      {"access key oversize", req("access", "\"key\":\"" + big + "\"")},
      {"update uri oversize", req("update", "\"uri\":\"" + big + "\"")},
      {"register uri oversize", req("register", "\"uri\":\"" + big + "\"")},
      {"deep nesting", req("status", "\"x\":" + std::string(100000, '[') + std::string(100000, ']'))},
  };
  return cases;
}

class Malformed : public ::testing::TestWithParam<bool> {
 protected:
  Malformed() : h(world.make("/nonexistent/halvik-malformed")) {}
  void SetUp() override {
    if (GetParam()) {
      request r;
      r.URI = goodURI();
      ASSERT_FALSE(start(h, r));
    }
  }
  void TearDown() override { stop(h, "user"); }

  // One exchange through a socket: what the service wrote before closing.
  std::string exchange(const std::string& line) {
    auto p = halvik::testing::socketPair();
    std::thread service([&] { handle(h, p.server); });
    base::Error werr = halvik::testing::writeAll(p.client, line);
    p.client.CloseWrite();
    std::string got = halvik::testing::readAll(p.client);
    service.join();
    // A service that stops reading at the limit may refuse the rest of a huge request.
    if (werr && line.size() <= kMaxRequest) ADD_FAILURE() << werr.text();
    return got;
  }

  testing::fakeWorld world;
  helper h;
};

TEST_P(Malformed, EveryFailureIsOneJSONLineWithErr) {
  for (const Case& c : malformedCases()) {
    SCOPED_TRACE(c.name);
    const std::string got = exchange(c.line);
    if (got.empty() || got.find('\n') != got.size() - 1) {
      ADD_FAILURE() << "not one line: " << got.substr(0, 200);
      continue;
    }
    auto parsed = base::ParseJSON(std::string_view(got).substr(0, got.size() - 1));
    EXPECT_TRUE(parsed.ok() && parsed->is_object() && parsed->contains("err") &&
                (*parsed)["err"].is_string() && !(*parsed)["err"].get<std::string>().empty())
        << got.substr(0, 200);
  }
  // The tunnel, if any, survived all of them.
  std::lock_guard lock(h.mu);
  EXPECT_EQ(h.engine != nullptr, GetParam());
}

INSTANTIATE_TEST_SUITE_P(Tunnel, Malformed, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "up" : "down"; });

}  // namespace
}  // namespace halvik::helper
