#include "server/frame_splitter.h"

#include <algorithm>

namespace halvik::server {

void frameSplitter::forgetWhole() {
  if (!whole_) return;
  whole_ = false;
  partial_.clear();
  have_ = 0;
}

std::span<uint8_t> frameSplitter::lacking() {
  forgetWhole();
  return std::span(partial_).subspan(have_);
}

void frameSplitter::keep(std::span<const uint8_t> start) {
  partial_.resize(start.size() < kHeader ? kHeader : kHeader + length(start.data()));
  std::copy(start.begin(), start.end(), partial_.begin());
  have_ = start.size();
}

std::optional<std::span<const uint8_t>> frameSplitter::filled(size_t n) {
  have_ += n;
  // The header is complete only now: the storage grows to the whole frame.
  if (have_ == kHeader && partial_.size() == kHeader) partial_.resize(kHeader + length(partial_.data()));
  if (have_ < partial_.size()) return std::nullopt;
  whole_ = true;
  return std::span<const uint8_t>(partial_).subspan(kHeader);
}

}  // namespace halvik::server
