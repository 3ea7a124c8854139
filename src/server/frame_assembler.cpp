#include "server/frame_assembler.h"

namespace halvik::server {

std::span<uint8_t> frameAssembler::room() {
  if (state_ != state::more) return {};
  const size_t w = want();
  if (buf_.size() < w) buf_.resize(w);
  return std::span(buf_).subspan(have_, w - have_);
}

frameAssembler::state frameAssembler::filled(size_t n) {
  if (state_ != state::more) return state_;
  have_ += n;
  if (have_ < 2) return state_;
  const size_t len = want() - 2;
  if (len == 0 || len > max_) state_ = state::malformed;
  else if (have_ == 2 + len) state_ = state::whole;
  return state_;
}

void frameAssembler::reset(size_t max) {
  max_ = max;
  std::vector<uint8_t>().swap(buf_);
  have_ = 0;
  state_ = state::more;
}

}  // namespace halvik::server
