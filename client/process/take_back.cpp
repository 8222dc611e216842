/*
 * Undoes at start what a run that ended without its teardown changed on the host: the old record
 * is taken, each known section goes to its own take-back in the teardown's order, and the old
 * record is then removed and a tally logged.
 */
#include "client/process/take_back.h"

#include "client/hostnet/hostnet_ops.h"
#include "client/process/change_record.h"
#include "client/process/log.h"
#include "client/proxy/proxy.h"

namespace {
constexpr const char kLogModule[] = "vpn_change_record";
}  // namespace

void take_back_dead_run() {
  change_record_data data;
  const record_found found = change_record_take(&data);
  // Runs before the early return, so it happens whether or not a record was read.
  change_record_begin();
  if (found != record_found::read) return;
  const std::string path = change_record_path();
  // The lock is ours, so the run that wrote the record is gone.
  VPN_LOG("record of host changes left by run %ld, which ended without its teardown: %s; taking its changes back",
          data.pid, path.c_str());
  // A missing section maps to one shared empty vector; find never inserts, so the map is left as
  // read.
  auto section = [&data](const char* name) -> const std::vector<std::string>& {
    static const std::vector<std::string> none;
    const auto at = data.sections.find(name);
    return at == data.sections.end() ? none : at->second;
  };
  // Unknown section names are only noted, never acted on.
  for (const auto& [name, lines] : data.sections)
    if (name != "hosts" && name != "dns" && name != "routes" && name != "arp" && name != "proxy")
      take_back_note("section '" + name + "' (" + std::to_string(lines.size()) + " lines)", "not understood");
  if (!section("hosts").empty()) hosts_take_back(section("hosts"));
  if (!section("dns").empty()) dns_take_back(section("dns"));
  if (!section("routes").empty()) routes_take_back(section("routes"));
  if (!section("arp").empty()) arp_pin_take_back(section("arp"));
  if (!section("proxy").empty()) proxy_take_back(section("proxy"));
  // Removed only after every section's take-back has run; the summary line then reads the tally.
  change_record_remove();
  const take_back_tally t = take_back_counts();
  VPN_LOG("changes of run %ld taken back: %d undone, %d already gone, %d left; %s removed", data.pid, t.undone,
          t.gone, t.left, path.c_str());
}
