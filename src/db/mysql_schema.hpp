// Schema browsing on a MySQL console connection: the tables of a schema and
// the columns and indexes of one table, read from information_schema with
// the names bound as parameters. The console and the assistant share these,
// so both name a schema the same way and refuse the same table names.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/mysql_pool.hpp"
#include "db/mysql_query.hpp"
#include "base/json.hpp"
#include "base/runtime.hpp"

namespace pelorix::db {

// The schema named when a caller names none (not the connection's database).
inline constexpr std::string_view kDefaultSchema = "public";

// 1 to 64 of A-Z a-z 0-9 _ $.
bool is_valid_identifier(std::string_view s);

// Table names in name order. Failures as mysql_catalogue.
awaitable<std::vector<std::string>> mysql_list_tables(std::shared_ptr<MysqlPool> pool, std::string schema,
                                                      std::chrono::milliseconds limit = kCatalogueLimit);

// {columns: [{name, type, nullable, key, default, extra}], indexes: [{name,
// unique, column, seq}]}; a missing table gives two empty arrays. BadParam
// "表名/库名包含非法字符" before anything is sent; otherwise as
// mysql_catalogue.
awaitable<json> mysql_describe_table(std::shared_ptr<MysqlPool> pool, std::string schema, std::string table,
                                     std::chrono::milliseconds limit = kCatalogueLimit);

}  // namespace pelorix::db
