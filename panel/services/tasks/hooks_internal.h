// Shared by the completion hooks' files; not for use outside the engine.
#pragma once

#include <boost/json/object.hpp>
#include <cstdint>
#include <string>

#include "panel/db/value.h"
#include "panel/services/tasks/hooks.h"
#include "panel/services/tasks/manager.h"

namespace tasks::hooks {

// A cell as text or integer whatever SQLite stored (NULL: "" or 0).
std::string CellText(const db::Value& v);
int64_t CellInt(const db::Value& v);

inline int64_t Now(Manager& m) { return m.GetOptions().clock(); }

// WSUsernameOnly.
inline boost::json::object UsernameOnly(const std::string& name) { return {{"username", name}}; }

void RegisterVM();
void RegisterBackup();
void RegisterContainer();

}  // namespace tasks::hooks
