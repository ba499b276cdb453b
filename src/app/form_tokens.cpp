#include "app/form_tokens.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "app/core/nav.h"
#include "app/core/urls.h"
#include "app/db/connection.h"
#include "app/files.h"
#include "support/json.h"

namespace app::form_tokens {

namespace {

using Json = support::json::Value;

// A token issued up to this far ahead counts as a clock step of this PC, not
// as a token from elsewhere.
constexpr std::int64_t CLOCK_SLACK_SECONDS = 300;
// How long a repeat waits for the answer of a first post that is still
// running outside the write lock (longer than a call to the payment provider
// may take).
constexpr auto WAIT_FOR_ANSWER = std::chrono::seconds(45);
constexpr auto POLL_INTERVAL = std::chrono::milliseconds(50);

std::int64_t now_seconds() {
  return static_cast<std::int64_t>(std::time(nullptr));
}

bool is_hex_digit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
}

// The issue time of a token of our shape ("<seconds>-<32 hex digits>").
std::optional<std::int64_t> issued_at(std::string_view token) {
  const std::size_t dash = token.find('-');
  if (dash == std::string_view::npos || dash == 0 || dash > 12) return std::nullopt;
  const std::string_view seconds = token.substr(0, dash), random = token.substr(dash + 1);
  if (!std::all_of(seconds.begin(), seconds.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  if (random.size() != 32 || !std::all_of(random.begin(), random.end(), is_hex_digit)) return std::nullopt;
  return std::stoll(std::string(seconds));
}

bool accepted(std::string_view token) {
  const auto issued = issued_at(token);
  if (!issued) return false;
  const std::int64_t now = now_seconds();
  return *issued >= now - LIFETIME_SECONDS && *issued <= now + CLOCK_SLACK_SECONDS;
}

std::string encode(const Answer& answer) {
  Json messages = Json::array();
  for (const Message& m : answer.messages) messages.push_back(Json::array({m.category, m.text}));
  return support::json::dumps(Json{{"location", answer.location}, {"messages", messages}},
                              support::json::DumpOptions::unicode());
}

Answer decode(const std::string& text) {
  const Json stored = support::json::parse(text);
  Answer answer;
  answer.location = stored.value("location", std::string());
  for (const Json& m : stored.value("messages", Json::array()))
    answer.messages.push_back({m.at(0).get<std::string>(), m.at(1).get<std::string>()});
  return answer;
}

// The record of a token: nullopt when there is none; inside, nullopt while
// its first post has not stored an answer yet.
std::optional<std::optional<Answer>> record_of(sql::Connection& db, std::string_view token) {
  const auto row = db.query_one("SELECT answer FROM form_submissions WHERE token = ?", {token});
  if (!row) return std::nullopt;
  if (!(*row)[0].is_text()) return std::optional<Answer>();
  return std::optional<Answer>(decode((*row)[0].as_text()));
}

// Records outlive their token's acceptance by an hour: a token is issued
// before its record is made, so no accepted token has lost its record.
void forget_old(sql::Connection& db) {
  db.execute("DELETE FROM form_submissions WHERE created_at < datetime('now', ?)",
             {"-" + std::to_string(LIFETIME_SECONDS / 3600 + 1) + " hours"});
}

// Stores the answer of a booking, or frees the token of a refused post.
void finish(sql::Connection& db, std::string_view token, const std::optional<Answer>& answer) {
  if (answer)
    db.execute("UPDATE form_submissions SET answer = ? WHERE token = ?", {encode(*answer), token});
  else
    db.execute("DELETE FROM form_submissions WHERE token = ?", {token});
}

Reply refused_token(std::string_view form_location, const char* message, const char* category) {
  return {true, Answer{std::string(form_location), {{category, message}}}};
}

}  // namespace

std::string new_token(std::int64_t issued) {
  return std::to_string(issued) + "-" + files::new_token();
}

std::string hidden_field() {
  return std::string("<input type=\"hidden\" name=\"") + FIELD + "\" value=\"" + new_token() + "\">";
}

Reply book_once(sql::Connection& db, std::string_view token, std::string_view expired_location,
                const std::function<std::optional<Answer>()>& book, Lock lock) {
  if (token.empty()) return {false, book().value_or(Answer{})};
  if (!accepted(token)) return refused_token(expired_location, EXPIRED_MESSAGE, "error");
  for (;;) {
    std::optional<std::optional<Answer>> earlier;
    std::optional<Answer> fresh;
    db.transaction(
        [&] {
          earlier = record_of(db, token);
          if (earlier) return;
          forget_old(db);
          db.execute("INSERT INTO form_submissions (token) VALUES (?)", {token});
          if (lock == Lock::BeforeBooking) return;
          // A booking that commits on its own has also committed the token
          // by then; the answer below is stored in a transaction of its own.
          fresh = book();
          finish(db, token, fresh);
        },
        sql::TransactionMode::Immediate);
    if (!earlier) {
      if (lock == Lock::BeforeBooking) {
        try {
          fresh = book();
        } catch (...) {
          db.transaction([&] { finish(db, token, std::nullopt); });
          throw;
        }
        db.transaction([&] { finish(db, token, fresh); });
      }
      return {false, fresh.value_or(Answer{})};
    }
    if (*earlier) return {true, std::move(**earlier)};
    // The first post is still running outside the write lock: wait for its
    // answer; when it refused, its token is free again and this post books.
    const auto deadline = std::chrono::steady_clock::now() + WAIT_FOR_ANSWER;
    bool freed = false;
    while (std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(POLL_INTERVAL);
      const auto now = record_of(db, token);
      if (!now) {
        freed = true;
        break;
      }
      if (*now) return {true, std::move(**now)};
    }
    if (!freed) return refused_token(expired_location, STILL_RUNNING_MESSAGE, "info");
  }
}

std::optional<Answer> earlier_answer(sql::Connection& db, std::string_view token) {
  if (token.empty() || !accepted(token)) return std::nullopt;
  const auto record = record_of(db, token);
  if (!record) return std::nullopt;
  return *record;
}

void update_answer(sql::Connection& db, std::string_view token, const Answer& answer) {
  if (token.empty() || !accepted(token)) return;
  db.transaction([&] { finish(db, token, answer); });
}

}  // namespace app::form_tokens
