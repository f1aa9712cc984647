/*
 * Turns the text of two peers into plain structs: one QMP balloon answer line into guest memory
 * figures, and an instance listing body into per-instance counters. Each parses with boost::json's
 * error-code overload, so bad syntax becomes a Fail carrying the parser's message. Field access
 * runs inside a try, so a wrong type (an object where a number belongs, a string where an object
 * belongs) also becomes a Fail instead of escaping. Optional fields that are missing or null read
 * as 0 or empty. The calls share no state.
 */
#include "agent/stats_parse.h"

#include <boost/json.hpp>

namespace vm {

base::Result<GuestStats> ParseGuestStats(std::string_view line) {
  boost::system::error_code ec;
  auto v = boost::json::parse(line, ec);
  if (ec) return base::Fail("{}", ec.message());
  GuestStats g;
  try {
    const auto& ret = v.at("return").as_object();
    // A last-update that is absent or null leaves 0, which means the guest never reported.
    if (auto* lu = ret.if_contains("last-update"); lu && !lu->is_null()) g.last_update = lu->to_number<int64_t>();
    if (auto* st = ret.if_contains("stats"); st && !st->is_null()) {
      const auto& s = st->as_object();
      // A missing or null key gives 0. uint64_t is needed because the all-ones value,
      // 18446744073709551615, does not fit int64_t.
      auto u = [&](const char* k) -> uint64_t {
        auto* x = s.if_contains(k);
        return x && !x->is_null() ? x->to_number<uint64_t>() : 0;
      };
      g.total = u("stat-total-memory");
      g.free = u("stat-free-memory");
      g.available = u("stat-available-memory");
      g.caches = u("stat-disk-caches");
    }
  } catch (const std::exception& e) {
    // Reached when "return" is missing or a field has the wrong type. For example, {"return":
    // {"stats": 7}} fails at as_object on 7.
    return base::Fail("{}", e.what());
  }
  return g;
}

base::Result<std::vector<IncusInstanceState>> ParseInstancesResponse(std::string_view body) {
  // Leading whitespace is skipped, so " \r\n\t[...]" is accepted. An all-blank body fails here.
  size_t i = body.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos) return base::Fail("incus collector: read first byte: EOF");
  body.remove_prefix(i);
  const char first = body[0];
  // The first byte chooses the shape. For example, "<html>" is refused with first byte 0x3c.
  if (first != '[' && first != '{')
    return base::Fail("incus collector: response is neither envelope nor array (first byte 0x{:02x})",
                      unsigned(uint8_t(first)));
  // Labels every later error with the shape that was being decoded.
  const char* what = first == '[' ? "decode bare array" : "decode envelope";
  boost::system::error_code ec;
  auto v = boost::json::parse(body, ec);
  if (ec) return base::Fail("incus collector: {}: {}", what, ec.message());
  const boost::json::value* list = &v;
  // A leading '{' with a successful parse means v is an object, so as_object cannot throw here.
  if (first == '{') {
    auto* md = v.as_object().if_contains("metadata");
    if (!md || md->is_null()) return base::Fail("incus collector: response has no metadata field");
    list = md;
  }
  std::vector<IncusInstanceState> out;
  try {
    // Gives nullptr for a null pointer, a null value or a missing key. A present field that is not
    // an object throws.
    auto obj = [](const boost::json::value* x, const char* k) -> const boost::json::object* {
      if (!x || x->is_null()) return nullptr;
      auto* f = x->as_object().if_contains(k);
      return f && !f->is_null() ? &f->as_object() : nullptr;
    };
    // A null object gives 0, so a chain such as num(obj(...)) tolerates whole missing sections.
    auto num = [](const boost::json::object* x, const char* k) -> int64_t {
      if (!x) return 0;
      auto* f = x->if_contains(k);
      return f && !f->is_null() ? f->to_number<int64_t>() : 0;
    };
    auto str = [](const boost::json::object& x, const char* k) -> std::string {
      auto* f = x.if_contains(k);
      return f && !f->is_null() ? std::string(f->as_string()) : "";
    };
    // Throws when the list is not an array or an element is not an object. A non-string name also
    // throws in str; for example, [{"name": 5}] fails as "decode bare array".
    for (const auto& e : list->as_array()) {
      const auto& o = e.as_object();
      IncusInstanceState s;
      s.name = str(o, "name");
      s.status = str(o, "status");
      const boost::json::value* state = o.if_contains("state");
      const boost::json::object* st = state && !state->is_null() ? &state->as_object() : nullptr;
      if (st) {
        s.processes = num(st, "processes");
        // obj takes a value pointer, so the state object is copied into a value here.
        boost::json::value sv = *st;
        s.cpu_usage = num(obj(&sv, "cpu"), "usage");
        s.memory_usage = num(obj(&sv, "memory"), "usage");
        // Sums the counters of each interface. For example, eth0's 10 plus lo's 5 gives 15 bytes
        // received.
        if (auto* nets = obj(&sv, "network"))
          for (const auto& [ifname, nic] : *nets) {
            (void)ifname;
            auto* c = obj(&nic, "counters");
            s.bytes_received += num(c, "bytes_received");
            s.bytes_sent += num(c, "bytes_sent");
            s.packets_received += num(c, "packets_received");
            s.packets_sent += num(c, "packets_sent");
          }
      }
      out.push_back(std::move(s));
    }
  } catch (const std::exception& e) {
    return base::Fail("incus collector: {}: {}", what, e.what());
  }
  return out;
}

}  // namespace vm
