#include "core/place_answer.h"

#include "base/json.h"

namespace halvik::core {

base::Result<placeAnswer> readPlaceAnswer(std::string_view answer) {
  auto doc = base::ParseJSON(answer);
  if (!doc) return doc.error();
  if (!doc->is_object())
    return base::Errorf("json: cannot unmarshal {} into placeAnswer", doc->type_name());
  placeAnswer p;
  if (base::Error err =
          base::JSONFields("placeAnswer").String("Current", p.Current).String("Home", p.Home).Decode(*doc))
    return err;
  return p;
}

}  // namespace halvik::core
