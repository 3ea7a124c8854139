/*
 * Reads and changes links, addresses and routes by exchanging rtnetlink messages with the kernel.
 * Lists come from dumps: a callback sees each message of a kernel table, drops those that do not
 * apply and turns the rest into results. Changes are acknowledged requests whose bodies are filled
 * in by lambdas, and errno codes that callers need to tell apart become ErrExists or ErrNotFound.
 * Apart from the netlink socket and the settings fixed at construction, these methods share no
 * state, so a link is looked up anew each time.
 */
#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/if_addr.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "platform/linux/linux_host.h"

namespace halvik::platform {

namespace {

int afOf(Family f) { return f == Family::V4 ? AF_INET : AF_INET6; }

std::vector<uint8_t> addrBytes(const base::IPAddr& a) {
  auto b = a.bytes16();
  if (a.is4()) return {b[12], b[13], b[14], b[15]};
  return {b.begin(), b.end()};
}

// Reads an attribute payload in network order: 4 bytes for AF_INET, 16 for any other family, which
// the payload must hold. The bytes 10, 0, 0, 1 become 0x0a000001.
base::IPAddr addrFrom(int af, const void* data) {
  const auto* p = static_cast<const uint8_t*>(data);
  if (af == AF_INET) return base::IPAddr::V4(uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]);
  std::array<uint8_t, 16> b;
  std::memcpy(b.data(), p, 16);
  return base::IPAddr::V6(b);
}

base::IPAddr unspecified(Family f) {
  return f == Family::V4 ? base::IPAddr::V4(0) : base::IPAddr::V6({});
}

// An invalid or all-zero address stands for no gateway: the destination is reached directly on the
// link.
bool specified(const Gateway& g) { return g.addr.valid() && g.addr.value() != 0; }

// Tests for fe80::/10. Just the top two bits of the second byte count, so febf:: passes (0xbf &
// 0xc0 is 0x80) and fec0:: does not.
bool linkLocal6(const base::IPAddr& a) { return a.is6() && (a.bytes16()[0] == 0xfe) && (a.bytes16()[1] & 0xc0) == 0x80; }

// Attributes of one message, by type.
template <size_t N>
struct Attrs {
  // These point into the message itself and hold only as long as its buffer; null marks an absent
  // attribute.
  const nlattr* tb[N + 1] = {};
  Attrs(const nlmsghdr* msg, size_t header) {
    mnl_attr_parse(msg, static_cast<unsigned>(header), [](const nlattr* a, void* data) -> int {
      auto* self = static_cast<Attrs*>(data);
      uint16_t t = mnl_attr_get_type(a);
      // A newer kernel may send types above N; skipping them keeps the write inside tb.
      if (t <= N) self->tb[t] = a;
      return MNL_CB_OK;
    }, this);
  }
  const nlattr* operator[](size_t t) const { return t <= N ? tb[t] : nullptr; }
};

base::Error writeSysctl(const std::string& path, std::string_view value) {
  std::ofstream f(path);
  if (!f) return base::Errno(errno, "open " + path);
  f << value;
  // The value is buffered until here, so a refusal by the kernel shows up only after the flush.
  f.flush();
  if (!f) return base::Errno(errno, "write " + path);
  return {};
}

}  // namespace

uint32_t linkType(const std::string& sysClassNet, const std::string& name) {
  namespace fs = std::filesystem;
  const fs::path dir = fs::path(sysClassNet) / name;
  std::error_code ec;
  // Tested before the hardware type, because Wi-Fi links commonly report type 1, the same as
  // Ethernet.
  if (fs::exists(dir / "wireless", ec) || fs::exists(dir / "phy80211", ec)) return kIfTypeWifi;
  std::ifstream f(dir / "type");
  int arp = -1;
  if (!(f >> arp)) return kIfTypeOther;
  if (arp == 1) return kIfTypeEthernet;
  if (arp == 772) return kIfTypeLoopback;
  return kIfTypeOther;
}

// Dumps every link of the network namespace, whether up or down; callers judge the state from the
// flags.
base::Result<std::vector<LinuxHost::Link>> LinuxHost::links() {
  std::vector<Link> out;
  base::Error err = nl_.dump(
      RTM_GETLINK,
      [](nlmsghdr* m) {
        auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(m, sizeof(ifinfomsg)));
        ifi->ifi_family = AF_UNSPEC;
      },
      [&](const nlmsghdr* m) {
        if (m->nlmsg_type != RTM_NEWLINK) return;
        const auto* ifi = static_cast<const ifinfomsg*>(mnl_nlmsg_get_payload(m));
        Attrs<IFLA_MAX> tb(m, sizeof(ifinfomsg));
        Link l;
        l.index = static_cast<uint32_t>(ifi->ifi_index);
        l.flags = ifi->ifi_flags;
        if (tb[IFLA_IFNAME]) l.name = mnl_attr_get_str(tb[IFLA_IFNAME]);
        out.push_back(std::move(l));
      });
  if (err) return base::Errorf("links: {}", err);
  return out;
}

// Searches a full dump for the index. A failed dump and an unknown index both give nullopt, which
// callers report as ErrNotFound.
std::optional<LinuxHost::Link> LinuxHost::link(uint32_t index) {
  auto all = links();
  if (!all) return std::nullopt;
  for (auto& l : *all)
    if (l.index == index) return l;
  return std::nullopt;
}

base::Result<Adapter> LinuxHost::adapterByName(std::string_view name) {
  // The copy into a std::string supplies the terminating zero that a string_view need not have.
  unsigned index = ::if_nametoindex(std::string(name).c_str());
  if (index == 0) return base::Errorf("adapter {}: {}", name, ErrNotFound);
  return Adapter{index, index, linkType("/sys/class/net", std::string(name)), true, std::string(name)};
}

base::Result<std::vector<Adapter>> LinuxHost::adapters() {
  if (!resolved_) return std::vector<Adapter>{Adapter{kResolvConfLuid, 0, kIfTypeOther, true, "resolv.conf"}};
  auto all = links();
  if (!all) return all.error();
  std::vector<Adapter> out;
  for (const Link& l : *all) {
    // IFF_UP says the link is switched on, IFF_RUNNING that it is operational; an unplugged cable
    // leaves just the first.
    bool up = (l.flags & IFF_UP) && (l.flags & IFF_RUNNING);
    uint32_t type = (l.flags & IFF_LOOPBACK) ? kIfTypeLoopback : linkType("/sys/class/net", l.name);
    out.push_back(Adapter{l.index, l.index, type, up, l.name});
  }
  return out;
}

// The family plays no part in the answer: both flags belong to the link as a whole.
base::Result<IpInterface> LinuxHost::ipInterface(Luid luid, Family family) {
  auto l = link(static_cast<uint32_t>(luid));
  if (!l) return base::Errorf("interface {}: {}", luid, ErrNotFound);
  return IpInterface{(l->flags & IFF_UP) && (l->flags & IFF_RUNNING), 0};
}

base::Result<uint32_t> LinuxHost::ifType(Luid luid) {
  auto l = link(static_cast<uint32_t>(luid));
  if (!l) return base::Errorf("interface {}: {}", luid, ErrNotFound);
  if (l->flags & IFF_LOOPBACK) return kIfTypeLoopback;
  return linkType("/sys/class/net", l->name);
}

// Prepares a tunnel link in two parts: the V4 call sets the MTU and brings the link up, the V6
// call writes the IPv6 sysctls. Each does only its own part, so a tunnel carrying both families
// needs both calls.
base::Error LinuxHost::tuneTunnel(Luid luid, Family family) {
  const uint32_t index = static_cast<uint32_t>(luid);
  if (family == Family::V4) {
    // The MTU, and the link up so that routes can be added on it.
    return nl_.request(RTM_NEWLINK, 0, [&](nlmsghdr* m) {
      auto* ifi = static_cast<ifinfomsg*>(mnl_nlmsg_put_extra_header(m, sizeof(ifinfomsg)));
      ifi->ifi_family = AF_UNSPEC;
      ifi->ifi_index = static_cast<int>(index);
      ifi->ifi_flags = IFF_UP;
      // ifi_change is the mask of flags to alter, so the link's other flags stay as they are.
      ifi->ifi_change = IFF_UP;
      mnl_attr_put_u32(m, IFLA_MTU, 1500);
    });
  }
  auto l = link(index);
  if (!l) return base::Errorf("interface {}: {}", index, ErrNotFound);
  const std::string conf = "/proc/sys/net/ipv6/conf/" + l->name + "/";
  std::error_code ec;
  // A machine without IPv6 has nothing to tune.
  if (!std::filesystem::exists(conf, ec)) return {};
  // Zero stops router advertisements from configuring the link and turns off duplicate address
  // detection, which would delay the use of new addresses. The first failed write ends the loop.
  for (const char* knob : {"accept_ra", "dad_transmits", "accept_dad"})
    if (base::Error err = writeSysctl(conf + knob, "0")) return err;
  return {};
}

// Replaces the link's whole address set, both families together: every present address is deleted,
// then addrs are added in order. An empty list just clears the link. The first error returns at
// once, and the steps already done stay done.
base::Error LinuxHost::setAddresses(Luid luid, const std::vector<base::IPPrefix>& addrs) {
  const uint32_t index = static_cast<uint32_t>(luid);
  struct Old {
    int af;
    int len;
    base::IPAddr addr;
  };
  // Collected first and deleted after the dump, because the dump callback runs with the netlink
  // mutex held and a request from inside it would deadlock.
  std::vector<Old> old;
  base::Error err = nl_.dump(
      RTM_GETADDR,
      [](nlmsghdr* m) {
        auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(m, sizeof(ifaddrmsg)));
        ifa->ifa_family = AF_UNSPEC;
      },
      [&](const nlmsghdr* m) {
        if (m->nlmsg_type != RTM_NEWADDR) return;
        const auto* ifa = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(m));
        if (ifa->ifa_index != index) return;
        Attrs<IFA_MAX> tb(m, sizeof(ifaddrmsg));
        // On a point-to-point link IFA_ADDRESS is the peer and IFA_LOCAL the link's own address,
        // so the latter is preferred.
        const nlattr* a = tb[IFA_LOCAL] ? tb[IFA_LOCAL] : tb[IFA_ADDRESS];
        if (!a) return;
        old.push_back({ifa->ifa_family, ifa->ifa_prefixlen, addrFrom(ifa->ifa_family, mnl_attr_get_payload(a))});
      });
  if (err) return err;
  // Fills the body shared by delete and add. Local and peer address are set to the same value, and
  // the flags attribute is added only when there are flags.
  auto put = [&](nlmsghdr* m, int af, int len, const base::IPAddr& a, uint32_t flags) {
    auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(m, sizeof(ifaddrmsg)));
    ifa->ifa_family = static_cast<uint8_t>(af);
    ifa->ifa_prefixlen = static_cast<uint8_t>(len);
    ifa->ifa_index = index;
    ifa->ifa_flags = static_cast<uint8_t>(flags);
    auto b = addrBytes(a);
    mnl_attr_put(m, IFA_LOCAL, b.size(), b.data());
    mnl_attr_put(m, IFA_ADDRESS, b.size(), b.data());
    if (flags) mnl_attr_put_u32(m, IFA_FLAGS, flags);
  };
  for (const Old& o : old) {
    base::Error e = nl_.request(RTM_DELADDR, 0, [&](nlmsghdr* m) { put(m, o.af, o.len, o.addr, 0); });
    // Deleting a primary IPv4 address can make the kernel drop its secondaries too, so a later
    // entry may already be gone; that counts as deleted.
    if (e && !(base::As<base::SysError>(e) && base::As<base::SysError>(e)->code() == EADDRNOTAVAIL))
      return base::Errorf("delete {}/{}: {}", o.addr.String(), o.len, e);
  }
  for (const base::IPPrefix& p : addrs) {
    const bool v6 = p.addr().is6();
    // NLM_F_REPLACE updates an address that is already present instead of refusing it.
    base::Error e = nl_.request(RTM_NEWADDR, NLM_F_CREATE | NLM_F_REPLACE, [&](nlmsghdr* m) {
      put(m, v6 ? AF_INET6 : AF_INET, p.len(), p.addr(), v6 ? IFA_F_NODAD : 0);
    });
    if (e) return base::Errorf("add {}: {}", p.String(), e);
  }
  return {};
}

// Lists the unicast routes of the main table in one family, in the order of the dump. Local,
// broadcast and blackhole entries are among those left out.
base::Result<std::vector<Route>> LinuxHost::routes(Family family) {
  const int af = afOf(family);
  std::vector<Route> out;
  base::Error err = nl_.dump(
      RTM_GETROUTE,
      [&](nlmsghdr* m) {
        auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(m, sizeof(rtmsg)));
        rtm->rtm_family = static_cast<uint8_t>(af);
      },
      [&](const nlmsghdr* m) {
        if (m->nlmsg_type != RTM_NEWROUTE) return;
        const auto* rtm = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(m));
        if (rtm->rtm_family != af || rtm->rtm_type != RTN_UNICAST) return;
        Attrs<RTA_MAX> tb(m, sizeof(rtmsg));
        // rtm_table has only 8 bits, so a table number above 255 comes whole in RTA_TABLE, which
        // wins when present.
        uint32_t table = tb[RTA_TABLE] ? mnl_attr_get_u32(tb[RTA_TABLE]) : rtm->rtm_table;
        if (table != RT_TABLE_MAIN) return;
        Route r;
        base::IPAddr dst = tb[RTA_DST] ? addrFrom(af, mnl_attr_get_payload(tb[RTA_DST])) : unspecified(family);
        r.dest = base::IPPrefix(dst, rtm->rtm_dst_len);
        r.metric = tb[RTA_PRIORITY] ? mnl_attr_get_u32(tb[RTA_PRIORITY]) : 0;
        // Destination and metric are already in r and shared by all hops; each call overwrites the
        // interface and gateway and appends a copy.
        auto hop = [&](uint32_t oif, const nlattr* gateway) {
          r.index = oif;
          r.luid = oif;
          r.gateway = Gateway{gateway ? addrFrom(af, mnl_attr_get_payload(gateway)) : unspecified(family), 0};
          // A link-local gateway such as fe80::1 has meaning only together with its interface, so
          // the zone carries the index.
          if (linkLocal6(r.gateway.addr)) r.gateway.zone = oif;
          out.push_back(r);
        };
        if (tb[RTA_OIF]) return hop(mnl_attr_get_u32(tb[RTA_OIF]), tb[RTA_GATEWAY]);
        if (!tb[RTA_MULTIPATH]) return;
        // A route with several next hops: one route per hop, in the kernel's order.
        const auto* data = static_cast<const char*>(mnl_attr_get_payload(tb[RTA_MULTIPATH]));
        size_t left = mnl_attr_get_payload_len(tb[RTA_MULTIPATH]);
        while (left >= sizeof(rtnexthop)) {
          const auto* nh = reinterpret_cast<const rtnexthop*>(data);
          // A length below the header size, zero above all, would keep the loop from advancing;
          // one beyond left would read past the attribute.
          if (nh->rtnh_len < sizeof(rtnexthop) || nh->rtnh_len > left) break;
          const nlattr* gateway = nullptr;
          size_t off = RTNH_ALIGN(sizeof(rtnexthop));
          while (off + sizeof(nlattr) <= nh->rtnh_len) {
            const auto* a = reinterpret_cast<const nlattr*>(data + off);
            if (a->nla_len < sizeof(nlattr) || off + a->nla_len > nh->rtnh_len) break;
            if (mnl_attr_get_type(a) == RTA_GATEWAY) gateway = a;
            off += MNL_ALIGN(a->nla_len);
          }
          hop(static_cast<uint32_t>(nh->rtnh_ifindex), gateway);
          // Padding may take the aligned length past what is left, and min keeps left from
          // wrapping round. Two IPv4 hops of 16 bytes (8 for the hop, 4 for the attribute header,
          // 4 for the address) take left from 32 to 16 to 0.
          left -= std::min<size_t>(left, RTNH_ALIGN(nh->rtnh_len));
          data += RTNH_ALIGN(nh->rtnh_len);
        }
      });
  if (err) return base::Errorf("routes: {}", err);
  return out;
}

namespace {

// Fills the body for both adding and deleting, so that a delete names the same destination,
// interface and gateway as the add did.
void putRoute(nlmsghdr* m, Luid luid, const base::IPPrefix& dest, const Gateway& via, bool add) {
  const bool v6 = dest.addr().is6();
  auto* rtm = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(m, sizeof(rtmsg)));
  rtm->rtm_family = v6 ? AF_INET6 : AF_INET;
  rtm->rtm_dst_len = static_cast<uint8_t>(dest.len());
  rtm->rtm_table = RT_TABLE_MAIN;
  if (add) {
    rtm->rtm_protocol = RTPROT_STATIC;
    rtm->rtm_scope = specified(via) ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
    rtm->rtm_type = RTN_UNICAST;
  } else {
    // In a delete this scope matches any scope, and the protocol and type left at zero do not
    // narrow the match either.
    rtm->rtm_scope = RT_SCOPE_NOWHERE;
  }
  auto d = addrBytes(dest.Masked().addr());
  mnl_attr_put(m, RTA_DST, d.size(), d.data());
  mnl_attr_put_u32(m, RTA_OIF, static_cast<uint32_t>(luid));
  if (specified(via)) {
    auto g = addrBytes(via.addr);
    mnl_attr_put(m, RTA_GATEWAY, g.size(), g.data());
  }
}

// Gives 0 when e carries no system error, which matches none of the codes compared against.
int sysCode(const base::Error& e) {
  auto* s = base::As<base::SysError>(e);
  return s ? s->code() : 0;
}

}  // namespace

base::Error LinuxHost::addRoute(Luid luid, const base::IPPrefix& dest, const Gateway& via,
                                uint32_t metric) {
  // NLM_F_EXCL makes the kernel answer EEXIST for a route already there, so the caller can tell it
  // from one it added itself.
  base::Error err = nl_.request(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, [&](nlmsghdr* m) {
    putRoute(m, luid, dest, via, true);
    // Metric 0 sends no priority and leaves the choice to the kernel.
    if (metric != 0) mnl_attr_put_u32(m, RTA_PRIORITY, metric);
  });
  if (sysCode(err) == EEXIST) return base::Errorf("route {}: {}", dest.String(), ErrExists);
  return err;
}

base::Error LinuxHost::deleteRoute(Luid luid, const base::IPPrefix& dest, const Gateway& via) {
  base::Error err = nl_.request(RTM_DELROUTE, 0, [&](nlmsghdr* m) { putRoute(m, luid, dest, via, false); });
  // ESRCH means no such route, ENODEV that the interface is gone; either way there is nothing left
  // to delete.
  if (sysCode(err) == ESRCH || sysCode(err) == ENODEV)
    return base::Errorf("route {}: {}", dest.String(), ErrNotFound);
  return err;
}

base::Error LinuxHost::bindSocket(uintptr_t socket, uint32_t index) {
  char name[IF_NAMESIZE] = {};
  // Index 0 names no interface, so it ends here as an error and does not unbind the socket.
  if (!::if_indextoname(index, name)) return base::Errno(errno, "interface name");
  if (::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_BINDTODEVICE, name,
                   static_cast<socklen_t>(std::strlen(name))) != 0)
    return base::Errno(errno, "setsockopt SO_BINDTODEVICE");
  return {};
}

std::shared_ptr<Host> NewHost(const HostOptions& options) { return std::make_shared<LinuxHost>(options); }

}  // namespace halvik::platform
