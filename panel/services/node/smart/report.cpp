// The readers of what a node's disk tools print: lsblk's disk list and
// smartctl's report. Kept apart from the monitor so the fuzz target can take
// them alone.
#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <optional>

#include "panel/services/node/smart/smartmon.h"
#include "pkg/base/strings.h"

namespace smartmon {
namespace {

// A decimal field as smartctl prints it; 0 for anything else.
int64_t Decimal(std::string_view text) { return base::ParseInt(text).value_or(0); }

// The field after the first field that is exactly word; none when absent.
std::optional<std::string> After(const std::vector<std::string>& f, std::string_view word) {
  for (size_t i = 0; i + 1 < f.size(); ++i)
    if (f[i] == word) return f[i + 1];
  return std::nullopt;
}

std::string TB(long double bytes) { return fmt::format("{:.2f} TB", static_cast<double>(bytes / 1e12L)); }

// lsblk -P writes what would break its quoting as \xNN.
std::string Unescape(std::string_view v) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (v[i] == '\\' && i + 3 < v.size() && v[i + 1] == 'x') {
      if (auto b = base::HexDecode(v.substr(i + 2, 2)); b) {
        out += *b;
        i += 3;
        continue;
      }
    }
    out += v[i];
  }
  return out;
}

// KEY="value" pairs of one lsblk -P line.
std::map<std::string, std::string> Pairs(std::string_view line) {
  std::map<std::string, std::string> out;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t eq = line.find("=\"", i);
    if (eq == std::string_view::npos) break;
    size_t end = line.find('"', eq + 2);
    if (end == std::string_view::npos) break;
    out[std::string(line.substr(i, eq - i))] = Unescape(line.substr(eq + 2, end - eq - 2));
    i = end + 1;
  }
  return out;
}

}  // namespace

std::vector<DiskHealth> ParseDiskList(const std::string& output) {
  std::vector<DiskHealth> disks;
  for (const auto& raw : base::Split(output, "\n")) {
    std::string line = base::Trim(raw);
    if (line.empty()) continue;
    auto p = Pairs(line);
    if (p["TYPE"] != "disk" || p["NAME"].empty() || p["SIZE"].empty()) continue;
    const std::string& name = p["NAME"];
    bool skip = false;
    for (const char* prefix : {"loop", "dm-", "md", "sr", "fd"}) skip = skip || name.starts_with(prefix);
    if (skip) continue;
    DiskHealth d;
    d.Device = "/dev/" + name;
    d.Name = name;
    d.Size = p["SIZE"];
    d.Model = base::Trim(p["MODEL"]);
    d.Serial = base::Trim(p["SERIAL"]);
    disks.push_back(std::move(d));
  }
  return disks;
}

void ParseSMARTOutput(const std::string& output, DiskHealth& d) {
  for (const auto& raw : base::Split(output, "\n")) {
    std::string line = base::Trim(raw);
    auto f = base::Fields(line);
    auto has = [&](std::string_view s) { return line.find(s) != std::string::npos; };

    if (has("SMART overall-health self-assessment test result:")) d.Health = has("PASSED") ? "healthy" : "failing";
    if (has("SMART Health Status:")) d.Health = has("OK") ? "healthy" : "failing";
    if (has("Power_On_Hours") || has("Power On Hours")) {
      if (f.size() > 9) {
        d.Hours = Decimal(f[9]);
      } else if (f.size() > 1) {
        if (auto v = After(f, "Hours:")) d.Hours = Decimal(base::ReplaceAll(*v, ",", ""));
      }
    }
    if (has("Data Units Written")) {
      if (auto v = After(f, "Written:"))
        d.Writes = TB(static_cast<long double>(Decimal(base::ReplaceAll(*v, ",", ""))) * 512000);
      size_t open = line.find('['), close = line.find(']');
      if (open != std::string::npos && close != std::string::npos && open < close)
        d.Writes = line.substr(open + 1, close - open - 1);
    }
    if (has("Total_LBAs_Written") && f.size() > 9) d.Writes = TB(static_cast<long double>(Decimal(f[9])) * 512);
    if ((has("Wear_Leveling_Count") || has("Media_Wearout_Indicator")) && f.size() > 3)
      d.Life = static_cast<int>(Decimal(f[3]));
    if (has("Percentage Used:")) {
      if (auto v = After(f, "Used:")) {
        std::string pct = *v;
        if (pct.ends_with('%')) pct.pop_back();
        // Bounded so that a nonsense figure cannot overflow the subtraction.
        int64_t used = std::clamp<int64_t>(Decimal(pct), -1'000'000'000, 1'000'000'000);
        d.Life = static_cast<int>(100 - used);
      }
    }
  }
}

}  // namespace smartmon
