// Storage of datagram packets already written, kept for the next ones to be built: one buffer is
// built for every datagram, and one of that size is past what the allocator keeps at hand for
// each thread. Shared by every session of the process, so that what it keeps stays small
// however many sessions there are.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace halvik::session {

// An empty buffer with room for capacity bytes, reusing the storage of one given back.
std::vector<uint8_t> takeDatagramBuffer(size_t capacity);
// Keeps b's storage for a later take, unless it is larger than a datagram's or enough is kept.
void giveDatagramBuffer(std::vector<uint8_t>&& b);

}  // namespace halvik::session
