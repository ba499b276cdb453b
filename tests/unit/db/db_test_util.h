#pragma once
// Helpers of the database tests: temporary data folders, the set-up at start
// on them, and dumps of a database's schema and content for comparison.

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "app/core/config.h"
#include "app/db/connection.h"
#include "app/db/migrations.h"
#include "common/temp_dir.h"
#include "sql/connection.h"
#include "web/app.h"

namespace db_test {

namespace fs = std::filesystem;

using test_common::read_file;
using test_common::source_dir;
using test_common::write_file;

class TempDir : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = test_common::make_temp_dir("norvelka-db"); }
  void TearDown() override { test_common::remove_tree(dir_); }
  const fs::path& dir() const { return dir_; }

  // Configuration of a program in the source tree with `data` as data folder.
  app::config::Config config_for(const fs::path& data) const {
    return app::config::make_config(source_dir(), data.string(), std::nullopt);
  }
  app::config::Config config() const { return config_for(dir_ / "data"); }

  // One start: a new application set up on the data folder.
  void start(const app::config::Config& cfg) const {
    fs::create_directories(cfg.DATA_DIR);
    web::Application app;
    app::db::init_app(app, cfg);
  }
  void start() const { start(config()); }

  fs::path database() const { return config().DATABASE; }

  // A database file made from a fixture script in tests/unit/db/fixtures.
  void load_fixture(const std::string& name) const {
    fs::create_directories(config().DATA_DIR);
    sql::OpenOptions options;
    options.foreign_keys = false;
    sql::Connection db(database(), options);
    db.executescript(read_file(source_dir() / "tests/unit/db/fixtures" / name));
  }

  sql::Connection open() const { return app::db::open_connection(database()); }

 private:
  fs::path dir_;
};

// Every schema entry and every row of every table, as text.
inline std::string full_dump(sql::Connection& db) {
  std::ostringstream out;
  std::vector<std::string> tables;
  for (const auto& row : db.query("SELECT type, name, tbl_name, sql FROM sqlite_master ORDER BY type, name")) {
    out << row[0].repr() << ' ' << row[1].repr() << ' ' << row[2].repr() << ' ' << row[3].repr() << '\n';
    if (row[0] == sql::Value("table")) tables.push_back(row[1].as_text());
  }
  for (const auto& t : tables) {
    out << "== " << t << '\n';
    for (const auto& row : db.query("SELECT * FROM \"" + t + "\" ORDER BY rowid")) {
      for (const auto& v : row.values()) out << v.repr() << '|';
      out << '\n';
    }
  }
  return out.str();
}

// CHECK clauses of a CREATE statement with white space collapsed.
inline std::vector<std::string> check_clauses(const std::string& sql) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while ((pos = sql.find("CHECK", pos)) != std::string::npos) {
    std::size_t open = sql.find('(', pos);
    int depth = 0;
    std::size_t i = open;
    std::string clause;
    for (; i < sql.size(); ++i) {
      char c = sql[i];
      if (c == '(') ++depth;
      if (c == ')') --depth;
      if (std::isspace(static_cast<unsigned char>(c))) {
        if (!clause.empty() && clause.back() != ' ') clause += ' ';
      } else {
        clause += c;
      }
      if (depth == 0) break;
    }
    out.push_back(clause);
    pos = i;
  }
  return out;
}

// The layout of every table as SQLite reports it: columns in order with
// type, NOT NULL, default and key; foreign keys; indexes with their columns;
// CHECK clauses; AUTOINCREMENT. Independent of how the CREATE text is spelled.
inline std::string schema_shape(sql::Connection& db) {
  std::ostringstream out;
  for (const auto& t : db.query(
           "SELECT name, sql FROM sqlite_master WHERE type = 'table' AND name <> 'sqlite_sequence' ORDER BY name")) {
    std::string name = t[0].as_text();
    std::string create = t[1].as_text();
    out << "table " << name << (create.find("AUTOINCREMENT") != std::string::npos ? " autoincrement" : "") << '\n';
    for (const auto& c :
         db.query("SELECT cid, name, type, \"notnull\", dflt_value, pk FROM pragma_table_info(?)", {name})) {
      out << "  col " << c[0].repr() << ' ' << c[1].repr() << ' ' << c[2].repr() << ' ' << c[3].repr() << ' '
          << c[4].repr() << ' ' << c[5].repr() << '\n';
    }
    std::vector<std::string> fks;
    for (const auto& f :
         db.query("SELECT \"from\", \"table\", \"to\", on_update, on_delete FROM pragma_foreign_key_list(?)", {name})) {
      fks.push_back("  fk " + f[0].repr() + " -> " + f[1].repr() + "(" + f[2].repr() + ") " + f[3].repr() + " " +
                    f[4].repr());
    }
    std::sort(fks.begin(), fks.end());
    for (const auto& f : fks) out << f << '\n';
    for (const auto& i :
         db.query("SELECT name, \"unique\", origin, partial FROM pragma_index_list(?) ORDER BY name", {name})) {
      out << "  index " << i[0].repr() << ' ' << i[1].repr() << ' ' << i[2].repr() << ' ' << i[3].repr() << " (";
      for (const auto& ic : db.query("SELECT name FROM pragma_index_info(?) ORDER BY seqno", {i[0]})) {
        out << ic[0].repr() << ' ';
      }
      out << ")\n";
    }
    for (const auto& clause : check_clauses(app::db::strip_sql_comments(create))) out << "  " << clause << '\n';
  }
  return out.str();
}

}  // namespace db_test
