// Reading SQL text the way a MySQL client and server take it: comments
// (`--`, `#`, `/*…*/`; the executable `/*!…*/` kind counts as code),
// statements ended by `;`, `\g` or `\G`, case ignored.
#pragma once

#include <string_view>

namespace pelorix::ai {

// Some statement of it drops a database or a schema.
bool guard_sql_drops_database(std::string_view sql);

// Every statement of it is a plain read, with no hidden write and no
// client command.
bool guard_sql_read_only(std::string_view sql);

}  // namespace pelorix::ai
