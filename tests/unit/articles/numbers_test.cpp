/*
 * Pins down how article numbers and SKU lists are read, written and kept unique. The first tests
 * call plain text functions with no database, mostly through tables of input and expected result.
 * Those built on NumbersTest store articles through the fixture and query them over its
 * connection, covering the choice of the next number, the lock held while one is drawn, and the
 * search for a SKU already in use.
 */
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <optional>
#include <string>
#include <vector>

#include "app/articles/numbers.h"
#include "app/db/connection.h"
#include "articles_test_support.h"
#include "sql/error.h"

namespace {

using namespace articles_test;
namespace articles = app::articles;
using Tokens = std::vector<std::string>;

// The returned view points into the caller's string and copies nothing, so that string must
// outlive every use of the view.
std::optional<std::string_view> opt(const std::optional<std::string>& s) {
  return s ? std::optional<std::string_view>(*s) : std::nullopt;
}

TEST(NumberLabel, Padding) {
  EXPECT_EQ(articles::number_label(1), "ART-0001");
  EXPECT_EQ(articles::number_label(42), "ART-0042");
  // Four digits is a minimum width, so a longer number is written in full rather than cut.
  EXPECT_EQ(articles::number_label(12345), "ART-12345");
  EXPECT_EQ(articles::number_label(0), "");
  EXPECT_EQ(articles::number_label(std::nullopt), "");
}

TEST(ParseNumber, WholeTextMustBeALabel) {
  // At most one dash or white space character may stand between prefix and digits: "Art12" and
  // "art 12" pass, "ART  12" and "ART - 12" do not. White space around the whole label is ignored.
  const std::pair<std::optional<std::string>, std::optional<std::int64_t>> cases[] = {
      {"ART-0012", 12},
      {"art 12", 12},
      {"Art12", 12},
      {"  ART-12 \t", 12},
      {"ART-0000", 0},
      {"ART\t7", 7},
      {"ART-١٢", 12},       // Arabic-Indic digits are decimal digits
      {"ART\u00a012", 12},  // a no-break space is white space
      {"12", std::nullopt},
      {"ART--12", std::nullopt},
      {"ART - 12", std::nullopt},
      {"ART  12", std::nullopt},
      {"ART-12a", std::nullopt},
      {"ART-", std::nullopt},
      {"Artikel 12", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
      {"ART-99999999999999999999999", std::nullopt},  // beyond any stored number
  };
  for (const auto& [text, number] : cases) {
    EXPECT_EQ(articles::parse_number(opt(text)), number) << text.value_or("NULL");
  }
}

TEST(SkuTokens, SplitStripAndKeep) {
  // Splitting drops empty pieces but keeps repeats and letter case; removing repeats is left to
  // clean_skus.
  const std::pair<std::optional<std::string>, Tokens> cases[] = {
      {"A-1,B-2;C-3", {"A-1", "B-2", "C-3"}},
      {"A-1\nB-2\nC-3", {"A-1", "B-2", "C-3"}},
      {"A-1\r\nB-2\r\n", {"A-1", "B-2"}},
      {"A-1,,;B-2", {"A-1", "B-2"}},
      {" , ;; ,", {}},
      {std::nullopt, {}},
      {"A-1, a-1, A-1", {"A-1", "a-1", "A-1"}},
  };
  for (const auto& [text, tokens] : cases) {
    EXPECT_EQ(articles::sku_tokens(opt(text)), tokens) << text.value_or("NULL");
  }
}

TEST(CleanSkus, DistinctTokensJoined) {
  EXPECT_EQ(articles::clean_skus("X\nY;X"), "X, Y");
  // Repeats are matched by exact case here, unlike in sku_conflict, which ignores case.
  EXPECT_EQ(articles::clean_skus("X, x"), "X, x");
  EXPECT_EQ(articles::clean_skus(";;;"), std::nullopt);
  EXPECT_EQ(articles::clean_skus(std::nullopt), std::nullopt);
}

class NumbersTest : public ShopTest {};

TEST_F(NumbersTest, NextNumberFollowsTheHighest) {
  EXPECT_EQ(articles::next_number(db()), 1);
  add_article("druck", 0, std::nullopt);
  EXPECT_EQ(articles::next_number(db()), 1);
  for (int n : {1, 2, 7}) add_article("druck", 0, n);
  // The result is the highest number plus one, so the gap from 3 to 6 is not filled.
  EXPECT_EQ(articles::next_number(db()), 8);
}

TEST_F(NumbersTest, DrawnNumberHoldsTheWriteLockUntilTheCallerCommits) {
  add_article("druck", 0, 4);
  ASSERT_FALSE(db().in_transaction());

  sql::OpenOptions options;
  // A short wait lets the blocked insert below fail quickly.
  options.busy_timeout = std::chrono::milliseconds(50);
  sql::Connection other(config.DATABASE, options);
  db().transaction([&] {
    EXPECT_EQ(articles::draw_number(db()), 5);
    ASSERT_TRUE(db().in_transaction());
    // An open transaction alone proves little, since SQLite's plain BEGIN takes no lock; the write
    // state is what keeps others out.
    EXPECT_EQ(sqlite3_txn_state(db().handle(), "main"), SQLITE_TXN_WRITE);

    // Another connection (another request) cannot store an article meanwhile.
    EXPECT_THROW(other.execute("INSERT INTO articles (name, article_number) VALUES ('B', 5)"), sql::Error);

    add_article("druck", 0, 5);
  });
  // Read over the second connection, 6 shows that the article numbered 5 was committed.
  EXPECT_EQ(articles::next_number(other), 6);
}

// A read transaction begun by hand cannot take the write lock safely later:
// the draw refuses it instead of risking a deadlock with another writer.
TEST_F(NumbersTest, DrawInsideAReadTransactionIsRefused) {
  db().execute("BEGIN");
  // BEGIN is deferred, so it takes this read to start the read transaction.
  db().query("SELECT * FROM articles");
  EXPECT_THROW(articles::draw_number(db()), sql::Error);
  // The refusal leaves the transaction open and still only reading, hence the rollback by hand.
  EXPECT_EQ(sqlite3_txn_state(db().handle(), "main"), SQLITE_TXN_READ);
  db().rollback();
}

TEST_F(NumbersTest, SkuConflicts) {
  EXPECT_EQ(articles::sku_conflict(db(), " ;, "), std::nullopt);  // no tokens: no query needed

  const std::int64_t first = add_article("druck", 0, 1, "ABC-1, X-9");
  const std::int64_t second = add_article("druck", 0, 2, "abc-1");
  add_article("druck", 0, 3, std::nullopt);

  // "zzz" matches nothing, while "abc-1" matches both articles; the one stored first is reported.
  const auto hit = articles::sku_conflict(db(), "zzz; abc-1");
  ASSERT_TRUE(hit.has_value());
  EXPECT_EQ(hit->first, "ABC-1");  // as the other article writes it
  EXPECT_EQ(hit->second["id"].as_int(), first);

  // Excluding the first finds the second; excluding it when only it holds
  // the token finds nothing.
  const auto next = articles::sku_conflict(db(), "ABC-1", first);
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->first, "abc-1");
  EXPECT_EQ(next->second["id"].as_int(), second);
  EXPECT_EQ(articles::sku_conflict(db(), "x-9", first), std::nullopt);

  // Whole tokens only.
  EXPECT_EQ(articles::sku_conflict(db(), "ABC"), std::nullopt);
  EXPECT_EQ(articles::sku_conflict(db(), "ABC-1X"), std::nullopt);
  // Unicode letter case counts as well.
  add_article("druck", 0, 4, "Größe-M");
  EXPECT_TRUE(articles::sku_conflict(db(), "grÖße-m").has_value());
  // Ö and ö match, but ß is not expanded to SS.
  EXPECT_FALSE(articles::sku_conflict(db(), "GRÖSSE-M").has_value());
}

}  // namespace
