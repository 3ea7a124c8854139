// One entry of the dial list: a dialer and the label of the paths over it.
#pragma once

#include <memory>
#include <string>

#include "transport/transport.h"

namespace halvik::session {

struct Dial {
  std::shared_ptr<const transport::Dialer> dialer;
  std::string Label;  // udp, tcp, reality, udp6, tcp6, reality6
};

}  // namespace halvik::session
