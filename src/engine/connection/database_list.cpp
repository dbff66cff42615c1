#include "engine/connection/database_list.h"

#include "engine/connection/connection.h"

namespace engine {

DatabaseListResult list_user_databases(const std::string& server, const std::string& user, const std::string& password,
                                       bool windows_auth) {
  common::Result<ConnectedClient, ConnectError> connected =
      connect_to_server(ConnectionParameters{server, user, password, std::string(MASTER_DATABASE), windows_auth});
  if (!connected) return common::fail(connected.error().text);
  ConnectedClient client = std::move(connected.value());

  if (common::Status query = client->simple_query(std::string(LIST_DATABASES_SQL)); !query) {
    return common::fail("Query failed: " + query.error());
  }
  std::vector<std::string> names;
  std::size_t rows = 0;
  std::size_t name_bytes = 0;
  for (;;) {
    common::Result<std::optional<tds::ResultItem>> item = client->next_item();
    if (!item) return common::fail(item.error());
    if (!item.value()) break;
    if (const auto* row = std::get_if<tds::Row>(&*item.value())) {
      // Skipped rows count too: a server sending NULLs without end must not keep us reading.
      if (++rows > MAX_LISTED_DATABASES) return common::fail(std::string(DATABASE_LIST_TOO_LONG));
      // A row whose first column is missing or not text cannot come from the list query;
      // it is skipped like a NULL rather than ending the list.
      if (row->values.empty()) continue;
      if (std::optional<std::string> name = row->values.front().as_text()) {
        name_bytes += name->size();
        if (name_bytes > MAX_LISTED_NAME_BYTES) return common::fail(std::string(DATABASE_LIST_TOO_LONG));
        names.push_back(std::move(*name));
      }
    }
  }
  return names;
}

common::Status execute_batch(tds::Client& client, const std::string& sql) {
  if (common::Status query = client.simple_query(sql); !query) return query;
  for (;;) {
    common::Result<std::optional<tds::ResultItem>> item = client.next_item();
    if (!item) return common::fail(item.error());
    if (!item.value()) return {};
  }
}

}  // namespace engine
