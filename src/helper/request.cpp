#include "helper/request.h"

#include "base/json.h"

namespace halvik::helper {

base::Result<request> parseRequest(std::string_view text) {
  request r;
  base::JSONFields f("request");
  f.String("op", r.Op)
      .String("uri", r.URI)
      .String("key", r.Key)
      .String("token", r.Token)
      .String("transports", r.Transports)
      .Bool("kill", r.Kill)
      .Bool("iran_direct", r.IranDirect)
      .Bool("on", r.On)
      .String("note", r.Note)
      .String("kind", r.Kind)
      .String("text", r.Text)
      .String("app", r.App)
      .String("os", r.OS)
      .String("model", r.Model)
      .String("device", r.Device)
      .String("replace", r.Replace)
      .Int("id", r.ID)
      .String("place", r.Place);
  if (base::Error err = base::DecodeJSON(text, f)) return err;
  return r;
}

}  // namespace halvik::helper
