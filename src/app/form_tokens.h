#pragma once
// One booking per submit. Every form that books money (a payment, a refund,
// an invoice, an expense, a payment link) or creates a record (an order, a
// customer, an article) carries a one-time token issued with its page. The
// first post of a token books and stores its answer (where it led and the
// messages it flashed) under the token, in the same write transaction as the
// booking; a second post of the same token (a double click, a reload of the
// answer, a parallel duplicate) waits for the write lock, finds the token
// used and gives the stored answer again without booking anything.
//
// A post without a token (a caller that is not one of the pages) is booked as
// before, unguarded. A token older than a day, or one this program did not
// issue, is refused with EXPIRED_MESSAGE: its record may be gone, so it could
// no longer tell a repeat from a first post.

#include <cstdint>
#include <ctime>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sql/connection.h"
#include "web/hooks.h"
#include "web/response.h"

namespace app::form_tokens {

// The form field that carries the token.
inline constexpr const char* FIELD = "form_token";
// How long a token is accepted after its page was issued.
inline constexpr std::int64_t LIFETIME_SECONDS = 24 * 60 * 60;
inline constexpr const char* EXPIRED_MESSAGE =
    "Dieses Formular ist abgelaufen. Bitte öffne die Seite neu und sende es noch einmal.";
// The answer to a repeat whose first post has not finished in time.
inline constexpr const char* STILL_RUNNING_MESSAGE = "Dieses Formular wurde bereits gesendet und wird noch bearbeitet.";

struct Message {
  std::string category;
  std::string text;
  bool operator==(const Message&) const = default;
};

// What a post answered: the address it led to and the messages it flashed.
struct Answer {
  std::string location;
  std::vector<Message> messages;
  bool operator==(const Answer&) const = default;
};

// A new token: the issue time in seconds and 32 random hex digits.
std::string new_token(std::int64_t issued_at = static_cast<std::int64_t>(std::time(nullptr)));

// The hidden input with a new token, for a form of the page being rendered
// (the template global `form_token_field`).
std::string hidden_field();

// Where the write lock is taken for a booking.
enum class Lock {
  // The token, the booking and its answer are written in one transaction.
  WithBooking,
  // The token is taken in a short transaction of its own before the booking,
  // which then runs outside it: for bookings that wait for the payment
  // provider, so the database is not locked for the length of that call. A
  // repeat then waits for the stored answer.
  BeforeBooking,
};

// How a guarded post ended.
struct Reply {
  // True: the token was used before (or is refused); give `answer` and book
  // nothing. False: `book` ran; `answer` is the answer it returned, empty
  // when it refused.
  bool repeated = false;
  Answer answer;
};

// Books at most once per `token`. `book` does the booking and returns its
// answer, or nullopt when it refused and booked nothing (the token stays
// unused then, so the corrected form can be sent with it). An empty token runs
// `book` unguarded; a refused token answers EXPIRED_MESSAGE at
// `expired_location`. A throw from `book` undoes the token with the booking.
Reply book_once(sql::Connection& db, std::string_view token, std::string_view expired_location,
                const std::function<std::optional<Answer>()>& book, Lock lock = Lock::WithBooking);

// The stored answer of a token used before; nullopt for an unused token (or
// one whose first post is still running). For a view that checks the state
// before it books and would refuse a repeat for what the first post did.
std::optional<Answer> earlier_answer(sql::Connection& db, std::string_view token);

// Replaces the stored answer of a used token, for messages known only after
// the booking (the result of a mail sent after it). Nothing for an empty token.
void update_answer(sql::Connection& db, std::string_view token, const Answer& answer);

}  // namespace app::form_tokens
