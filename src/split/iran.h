// Iran's IP address ranges, built into the program: whether an address lies in them, and the
// prefix lists for installing direct routes.
#pragma once

#include <vector>

#include "base/netip.h"

namespace halvik::split {

// A fresh copy of the IPv6 list when v6 is true, else of the IPv4 list.
std::vector<base::IPPrefix> Iran(bool v6);

// Whether the address lies in one of the ranges; ::ffff:a.b.c.d is looked up as a.b.c.d.
bool Contains(const base::IPAddr& addr);

}  // namespace halvik::split
