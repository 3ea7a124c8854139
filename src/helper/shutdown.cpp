#include "helper/shutdown.h"

#include "helper/tunnel.h"

namespace halvik::helper {

void Shutdown::run(std::string_view reason) {
  std::call_once(once_, [&] {
    (void)l_->listener.Close();  // ends serve and removes the socket file
    stop(*l_->h, reason);
  });
}

}  // namespace halvik::helper
