// The database list of a server, and running one statement batch on an open connection.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"
#include "engine/tds/client.h"

namespace engine {

inline constexpr std::string_view LIST_DATABASES_SQL =
    "SELECT name FROM sys.databases WHERE state_desc = 'ONLINE' AND name NOT IN ('master', 'tempdb', 'model', "
    "'msdb') ORDER BY name;";

// How much of a database list is kept. SQL Server holds at most 32,767 databases, and a name
// has at most 128 UTF-16 units (384 bytes in UTF-8); a server that sends more is not trusted
// further: the list fails with DATABASE_LIST_TOO_LONG and the connection is dropped.
inline constexpr std::size_t MAX_LISTED_DATABASES = 32767;
inline constexpr std::size_t MAX_LISTED_NAME_BYTES = MAX_LISTED_DATABASES * 384;
inline constexpr std::string_view DATABASE_LIST_TOO_LONG =
    "Protocol error: the database list passes 32767 rows or 12582528 bytes of names";

// Either the online user database names in server order, or an error text.
using DatabaseListResult = common::Result<std::vector<std::string>>;

// Opens its own connection to master, lists the databases and closes it. Inputs are used unchanged.
DatabaseListResult list_user_databases(const std::string& server, const std::string& user,
                                       const std::string& password, bool windows_auth);

// Runs one batch and reads its whole response; the error is the client error text alone.
common::Status execute_batch(tds::Client& client, const std::string& sql);

}  // namespace engine
