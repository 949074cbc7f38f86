#pragma once
// Rows of text cells set aside while a listing walks its rows once, for a second pass over what
// was made of them: a table's column widths are known only after the last row, and a queue can
// hold more rows than a listing should keep in memory. The rows go to a table in the temporary
// database of the connection that reads them, which SQLite keeps in memory up to its cache
// size and in a temporary file beyond, removed when the connection closes. Not thread-safe.
#include <functional>
#include <string>
#include <vector>

#include "base/result.h"
#include "store/sqlite_db.h"

namespace lark {

class RowSpill {
 public:
  // On the connection that reads the rows; it must outlive the spill. Any earlier spill on
  // the same connection is emptied.
  static Result<RowSpill> make(SqliteDb& db);

  Status add(const std::vector<std::string>& cells);
  // Calls visit for each row in the order added.
  Status for_each(const std::function<void(const std::vector<std::string>& cells)>& visit);

 private:
  RowSpill(SqliteDb& db, SqliteStatement insert) : db_(&db), insert_(std::move(insert)) {}
  SqliteDb* db_;
  SqliteStatement insert_;
};

}  // namespace lark
