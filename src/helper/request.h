// One control request as read from its JSON line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace halvik::helper {

// Every member is optional; a missing one leaves its field empty.
struct request {
  std::string Op;          // "op": the operation's name
  std::string URI;         // "uri": a connection URI
  std::string Key;         // "key": an access key
  std::string Token;       // "token": a token
  std::string Transports;  // "transports": overrides the URI's transport list
  bool Kill = false;       // "kill": kill switch on
  bool IranDirect = false;  // "iran_direct": Iranian ranges bypass the tunnel
  bool On = false;         // "on": telemetry on or off
  std::string Note;        // "note": the user's note for a report
  std::string Kind;        // "kind": an app event's name
  std::string Text;        // "text": an app event's text
  std::string App;         // "app": the app's version
  std::string OS;          // "os": the operating system's description
  std::string Model;       // "model": the machine's model
  std::string Device;      // "device": the device model to register under
  std::string Replace;     // "replace": the key of the device to replace
  int64_t ID = 0;          // "id": the referral to claim
  std::string Place;       // "place": the chosen exit place
};

// Reads one request from text holding exactly one JSON value (white space around it allowed).
// Member names match without regard to letter case; unknown members are ignored; null is the
// empty request.
base::Result<request> parseRequest(std::string_view text);

}  // namespace halvik::helper
