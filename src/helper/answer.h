// The answer of one control exchange: a JSON object built while the operation runs. Besides
// ordinary members it holds members whose value is a JSON text kept exactly as given (a
// server's answer with its numbers' digits unchanged).
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/json.h"

namespace halvik::helper {

class Answer {
 public:
  static Answer object() { return Answer(); }

  // The ordinary member named key, created as null when absent; a text member of that name is
  // dropped.
  base::JSON& operator[](const std::string& key);
  // Sets the member named key to a JSON text, which must be one valid, compact JSON value.
  void setText(const std::string& key, std::string json);

  bool contains(std::string_view key) const;
  bool empty() const { return members_.empty() && texts_.empty(); }

  // One compact JSON object, members in ascending byte order of their keys.
  std::string write() const;

 private:
  base::JSON members_ = base::JSON::object();
  std::map<std::string, std::string, std::less<>> texts_;
};

}  // namespace halvik::helper
