// The database list of a server, and running one statement batch on an open connection.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "engine/tds/client.h"

namespace engine {

inline constexpr std::string_view LIST_DATABASES_SQL =
    "SELECT name FROM sys.databases WHERE state_desc = 'ONLINE' AND name NOT IN ('master', 'tempdb', 'model', "
    "'msdb') ORDER BY name;";

// Either the online user database names in server order, or an error text.
using DatabaseListResult = common::Result<std::vector<std::string>>;

// Opens its own connection to master, lists the databases and closes it. Inputs are used unchanged.
DatabaseListResult list_user_databases(const std::string& server, const std::string& user,
                                       const std::string& password, bool windows_auth);

// Runs one batch and reads its whole response; the error is the client error text alone.
common::Status execute_batch(tds::Client& client, const std::string& sql);

}  // namespace engine
