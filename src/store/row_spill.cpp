/*
 * Writes rows of cells to a temporary SQLite table, one value per row, and reads them back in
 * order. make empties the table and prepares the insert that add reuses; for_each prepares its own
 * select, so each call starts at the first row. packed and unpacked share the cell format and must
 * change together.
 */
#include "store/row_spill.h"

#include <charconv>
#include <string_view>
#include <utility>

namespace lark {
namespace {

constexpr std::string_view kCreate =
    "CREATE TEMP TABLE IF NOT EXISTS row_spill(n INTEGER PRIMARY KEY, cells BLOB NOT NULL);"
    "DELETE FROM temp.row_spill";
constexpr std::string_view kInsert = "INSERT INTO temp.row_spill(cells) VALUES (?1)";
// SQLite numbers n one above the largest present, so sorting by it gives the order of the add
// calls.
constexpr std::string_view kSelect = "SELECT cells FROM temp.row_spill ORDER BY n";

// Each cell as its byte length, a colon and its bytes: cells may hold any byte.
std::string packed(const std::vector<std::string>& cells) {
  std::string out;
  for (const std::string& cell : cells) {
    out += std::to_string(cell.size());
    out += ':';
    out += cell;
  }
  return out;
}

std::vector<std::string> unpacked(std::string_view text) {
  std::vector<std::string> cells;
  while (!text.empty()) {
    const std::size_t colon = text.find(':');
    std::size_t size = 0;
    if (colon == std::string_view::npos ||
        std::from_chars(text.data(), text.data() + colon, size).ec != std::errc{} || colon + 1 + size > text.size()) {
      break;  // written here a moment ago; a malformed row cannot come back
    }
    // Cut by length, not by searching: 2:a:0: gives the cell "a:" and then an empty one.
    cells.emplace_back(text.substr(colon + 1, size));
    text.remove_prefix(colon + 1 + size);
  }
  return cells;
}

}  // namespace

Result<RowSpill> RowSpill::make(SqliteDb& db) {
  if (Status s = db.exec(kCreate); !s) return s.error();
  Result<SqliteStatement> insert = db.prepare(kInsert);
  if (!insert) return insert.error();
  return RowSpill(db, std::move(insert).value());
}

Status RowSpill::add(const std::vector<std::string>& cells) {
  if (Status s = insert_.bind_text(1, packed(cells)); !s) return s;
  Result<bool> stepped = insert_.step();
  // Reset comes before the step's result is checked, so a failed insert does not leave the
  // statement mid-run for the next add.
  if (Status s = insert_.reset(); !s) return s;
  if (!stepped) return stepped.error();
  return {};
}

Status RowSpill::for_each(const std::function<void(const std::vector<std::string>& cells)>& visit) {
  Result<SqliteStatement> select = db_->prepare(kSelect);
  if (!select) return select.error();
  for (;;) {
    Result<bool> more = select->step();
    if (!more) return more.error();
    if (!*more) return {};
    visit(unpacked(select->column_text(0)));
  }
}

}  // namespace lark
