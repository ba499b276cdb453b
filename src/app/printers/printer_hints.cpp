/*
 * Turns the error number and message list of a printer report into hints with a code, level, date,
 * help link and, where known, a German text, and picks out the messages not announced before.
 * hints() takes the tables from texts(), which serves them from memory or the cache file and
 * leaves renewal to a detached download thread, so it never waits for the network. `lock` guards
 * the tables and the download's bookkeeping, `seam_lock` the host and clock. texts() takes
 * `seam_lock` while holding `lock`; taking them the other way round could deadlock.
 */
#include "app/printers/printer_hints.h"

#include <pthread.h>

#include <cctype>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <ctime>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <thread>

#include "app/articles/image_download.h"
#include "app/db/connection.h"
#include "app/printers/peer_access.h"
#include "app/db/settings.h"
#include "support/encoding.h"
#include "support/files.h"
#include "support/iso_date.h"
#include "support/text.h"

namespace app::printers::hints {
using detail::_cache_text;
using detail::_hms_code;
using detail::_parse;
using detail::_pretty;
using detail::_since;
using detail::_wait_idle;
namespace {
void _download(const std::filesystem::path& path);
}  // namespace

namespace fs = std::filesystem;
namespace json = support::json;
using support::json::truthy;

namespace {

// The answer of the service is a few hundred kilobytes; anything far beyond
// that is no table of texts.
constexpr std::int64_t MAX_ANSWER_BYTES = 32 * 1024 * 1024;

// The module's state lives as long as the process: a download thread may
// still run while the process ends, and must never meet a destroyed lock.
struct State {
  std::mutex lock;
  // Signalled when a download ends, whether or not it succeeded.
  std::condition_variable idle;
  // Null until a cache file or a download has supplied tables. The tables are replaced as a whole
  // and never changed in place, so a caller may go on using its copy of the pointer without the
  // lock.
  Tables texts;
  // True from the decision to download until the thread is done; it keeps a second download from
  // starting.
  bool loading = false;
  // Time of the last attempt in seconds, counted from its start and also when it failed.
  double last_try = 0.0;

  std::mutex seam_lock;
  std::string service_host;
  ClockFn clock_fn;
};
State& state() {
  static State* s = new State;
  return *s;
}

double now() {
  {
    std::lock_guard<std::mutex> guard(state().seam_lock);
    // The clock runs while `seam_lock` is held, so it must not call set_clock() or
    // set_service_host(): the mutex is not recursive.
    if (state().clock_fn) return state().clock_fn();
  }
  return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string host() {
  std::lock_guard<std::mutex> guard(state().seam_lock);
  // An empty host means the built-in one.
  return state().service_host.empty() ? std::string(SERVICE_HOST) : state().service_host;
}

// A whole number from a report value: numbers (fractions cut toward zero),
// true/false and texts holding a decimal integer; nothing otherwise.
std::optional<std::int64_t> read_integer(const json::Value& v) {
  if (v.is_boolean()) return v.get<bool>() ? 1 : 0;
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(u);
  }
  if (v.is_number_float()) {
    const double d = std::trunc(v.get<double>());
    // Checked before the cast, because converting a double outside the 64-bit range is undefined.
    // NaN and infinity are refused as well.
    if (!std::isfinite(d) || std::fabs(d) >= 9.2e18) return std::nullopt;
    return static_cast<std::int64_t>(d);
  }
  if (v.is_string()) {
    const std::string t(support::text::strip(v.get_ref<const std::string&>()));
    std::size_t i = 0;
    bool negative = false;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) negative = t[i++] == '-';
    // A text that is empty or holds only a sign is no number.
    if (i == t.size()) return std::nullopt;
    std::uint64_t value = 0;
    for (; i < t.size(); ++i) {
      if (!std::isdigit(static_cast<unsigned char>(t[i]))) return std::nullopt;
      // Keeps the next step in range: with value at most 922337203685477579, value * 10 + 9 is at
      // most 9223372036854775799, which still fits. Longer numbers give nothing instead of
      // wrapping round.
      if (value > (static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) - 9) / 10) return std::nullopt;
      value = value * 10 + static_cast<std::uint64_t>(t[i] - '0');
    }
    const auto signed_value = static_cast<std::int64_t>(value);
    return negative ? -signed_value : signed_value;
  }
  return std::nullopt;
}

// Upper-case hexadecimal, zero-padded on the left to at least 8 characters
// (a minus sign counts as one of them).
std::string hex8(std::int64_t value) {
  const bool negative = value < 0;
  // Adding 1 before negating avoids an overflow for the smallest 64-bit value, whose positive
  // counterpart does not exist.
  const std::uint64_t magnitude =
      negative ? static_cast<std::uint64_t>(-(value + 1)) + 1 : static_cast<std::uint64_t>(value);
  char digits[32];
  std::snprintf(digits, sizeof digits, "%llX", static_cast<unsigned long long>(magnitude));
  std::string out(digits);
  // Examples: 50364420 is 3008004 in hexadecimal and becomes "03008004"; -1 becomes "-0000001".
  // Longer values are not cut.
  const std::size_t width = negative ? 7 : 8;
  if (out.size() < width) out.insert(0, width - out.size(), '0');
  return negative ? "-" + out : out;
}

// Returns a shared null value when the object or the field is missing, so lookups can be nested
// without checks. Otherwise the reference points into `object` and is valid only as long as that
// is.
const json::Value& member(const json::Value& object, const char* name) {
  static const json::Value none;
  if (!object.is_object()) return none;
  const auto it = object.find(name);
  return it == object.end() ? none : *it;
}

// The cache file's record; nothing when it does not read as one.
Tables load_cache(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return nullptr;
  json::Value value;
  try {
    const std::string text = support::files::read_file(path);
    if (!support::encoding::is_valid_utf8(text)) return nullptr;
    value = json::parse(text);
  } catch (...) {
    return nullptr;
  }
  if (!value.is_object()) return nullptr;
  auto tables = std::make_shared<ErrorTextTables>();
  for (auto [name, target] : {std::pair<const char*, json::Value*>{"hms", &tables->hms},
                              std::pair<const char*, json::Value*>{"errors", &tables->errors}}) {
    const json::Value& table = member(value, name);
    // One wrong entry rejects the whole file. texts() then behaves as if there were no cache and
    // fetches new tables.
    if (!table.is_object()) return nullptr;
    for (const auto& [code, text_value] : table.items()) {
      if (!text_value.is_string()) return nullptr;
      (*target)[code] = text_value;
    }
  }
  tables->version = member(value, "version");
  const json::Value& loaded = member(value, "loaded_at");
  // A missing or null time leaves the default in place; any other type rejects the file.
  if (loaded.is_number())
    tables->loaded_at = loaded.get<double>();
  else if (!loaded.is_null())
    return nullptr;
  return tables;
}

void start_download(const fs::path& path) {
  // The path is copied into the thread, since the caller's reference may be gone before the
  // download ends.
  std::thread([path] {
    // Linux keeps 15 characters of a thread's name ("norvelka-bambu-").
    pthread_setname_np(pthread_self(), std::string("norvelka-bambu-texte").substr(0, 15).c_str());
    _download(path);
  }).detach();
}

}  // namespace

std::string TEXTS_URL() {
  return "https://" + host() + std::string(TEXTS_PATH);
}

std::string HELP_URL(std::string_view code, std::string_view kind) {
  std::string path(HELP_PATH);
  // The path template must contain both placeholders: find() would otherwise give npos, and
  // replace() throws on that.
  path.replace(path.find("{code}"), 6, code);
  path.replace(path.find("{kind}"), 6, kind);
  return "https://" + host() + path;
}

// The pointer leads into the table, so the caller has to keep its Tables pointer while using the
// text. `code` has to be in upper case, as _parse() stores it.
const std::string* ErrorTextTables::hms_text(const std::string& code) const {
  const auto it = hms.find(code);
  return it != hms.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

const std::string* ErrorTextTables::error_text(const std::string& code) const {
  const auto it = errors.find(code);
  return it != errors.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
}

// The field names must match those load_cache() reads, because this is also the form of the cache
// file.
json::Value ErrorTextTables::to_json() const {
  json::Value out = json::Value::object();
  out["hms"] = hms;
  out["errors"] = errors;
  out["version"] = version;
  out["loaded_at"] = loaded_at;
  return out;
}

namespace detail {
std::string _cache_text(const ErrorTextTables& tables) {
  return json::dumps(tables.to_json(), json::DumpOptions::unicode());
}
}  // namespace detail

namespace {
fs::path _texts_path() {
  return settings::current_data_dir() / TEXTS_FILE;
}
}  // namespace

// Returns what is at hand at once, possibly outdated tables or null. A download started here
// benefits only later calls.
Tables texts() {
  const fs::path path = _texts_path();
  std::lock_guard<std::mutex> guard(state().lock);
  State& s = state();
  // While there are no tables, each call tries the file again.
  if (!s.texts) s.texts = load_cache(path);
  const Tables current = s.texts;
  const double t = now();
  const bool stale = !current || t - current->loaded_at > REFRESH_SECONDS;
  // Both conditions are needed: `loading` stops a parallel download, and the retry time stops a
  // failing service from being asked on every call. Flag and time are set under the same lock as
  // the test, so two callers cannot both start one.
  if (stale && !s.loading && t - s.last_try > RETRY_SECONDS) {
    s.loading = true;
    s.last_try = t;
    start_download(path);
  }
  return current;
}

namespace detail {
// Expects data, then device_hms or device_error, then the list "de" with entries of ecode and
// intro. Missing or empty levels count as empty, but a wrong type throws, so a changed format
// cannot replace good tables with half-read ones.
ErrorTextTables _parse(const json::Value& payload) {
  if (!payload.is_object()) throw std::runtime_error("Antwort ist kein JSON-Objekt");
  const json::Value empty_object = json::Value::object();
  // Returns a reference either into the payload or to `empty_object`, which is why that object is
  // declared outside the lambda.
  const auto level = [&](const json::Value& parent, const char* name) -> const json::Value& {
    const json::Value& v = member(parent, name);
    if (!truthy(v)) return empty_object;
    if (!v.is_object()) throw std::runtime_error(std::string(name) + " ist kein Objekt");
    return v;
  };
  const json::Value& data = level(payload, "data");
  const auto table = [&](const char* name) {
    json::Value out = json::Value::object();
    const json::Value& section = level(data, name);
    const json::Value& entries = member(section, "de");
    if (!truthy(entries)) return out;
    if (!entries.is_array()) throw std::runtime_error("Liste erwartet");
    for (const json::Value& entry : entries) {
      if (!entry.is_object()) throw std::runtime_error("Eintrag ist kein Objekt");
      const json::Value& code = member(entry, "ecode");
      const json::Value& intro = member(entry, "intro");
      if (!intro.is_null() && !intro.is_string()) throw std::runtime_error("Text erwartet");
      // Entries without a code or without a text are skipped; they do not reject the answer.
      if (!truthy(code)) continue;
      const std::string text =
          intro.is_string() ? std::string(support::text::strip(intro.get_ref<const std::string&>())) : std::string();
      if (text.empty()) continue;
      // A later entry of the same code wins but keeps the first place.
      out[support::text::upper(json::str(code))] = text;
    }
    return out;
  };
  ErrorTextTables tables;
  tables.hms = table("device_hms");
  tables.errors = table("device_error");
  tables.version = member(level(data, "device_hms"), "ver");
  return tables;
}
}  // namespace detail

namespace {
// The body of the download thread: fetch, parse, write the cache file, then
// put the tables into memory.
void _download(const fs::path& path) {
  try {
    articles::DownloadOptions options;
    options.max_bytes = MAX_ANSWER_BYTES;
    options.timeout = std::chrono::seconds(TIMEOUT_SECONDS);
    // The whole transfer may take four times the single timeout.
    options.total_timeout = std::chrono::seconds(4 * TIMEOUT_SECONDS);
    options.allow_loopback = printers::loopback_allowed();
    if (const auto ca = printers::test_ca_file()) options.test_ca_file = *ca;
    const articles::GuardedResponse answer = articles::guarded_get(TEXTS_URL(), options, false, "https");
    // A redirect is treated as a failure here and not followed.
    if (answer.curl_code == 0 && answer.status < 400 && answer.redirect_url.empty() && !answer.too_long &&
        !answer.refused_address) {
      ErrorTextTables tables = _parse(json::parse(answer.body));
      // An answer without any message texts is dropped, so tables already in memory and in the
      // cache file stay.
      if (!tables.hms.empty()) {
        // Set before the tables are written, so that the cache file carries the time and a restart
        // does not download again too early.
        tables.loaded_at = now();
        // Written beside the target and renamed only when complete, so a reader never meets a
        // half-written cache file.
        fs::path temporary = path;
        temporary.replace_extension(".tmp");
        {
          std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
          const std::string text = _cache_text(tables);
          out.write(text.data(), static_cast<std::streamsize>(text.size()));
          out.flush();
          // A full disk shows up only here, after the flush. The exception skips the rename and
          // leaves the old file and the tables in memory as they were.
          if (!out) throw std::runtime_error("Datei nicht geschrieben");
        }
        fs::rename(temporary, path);
        std::lock_guard<std::mutex> guard(state().lock);
        state().texts = std::make_shared<const ErrorTextTables>(std::move(tables));
      }
    }
  } catch (...) {
    // A failed attempt changes nothing; the next one comes after the retry time.
  }
  {
    // Reached after success and failure alike, because the block above catches everything. If the
    // flag stayed set, no further download would start and _wait_idle() would hang.
    std::lock_guard<std::mutex> guard(state().lock);
    state().loading = false;
  }
  state().idle.notify_all();
}
}  // namespace

// ---------------------------------------------------------------------------
// Hints
// ---------------------------------------------------------------------------

json::Value PrinterHint::to_json() const {
  json::Value out = json::Value::object();
  out["code"] = code;
  // Null means that no tables were loaded yet, an empty text that the tables do not know the code.
  // new_messages() relies on this difference.
  out["text"] = text ? json::Value(*text) : json::Value();
  out["level"] = level;
  out["since"] = since ? json::Value(*since) : json::Value();
  out["url"] = url;
  out["key"] = key;
  out["kind"] = kind;
  return out;
}

namespace detail {
// Puts a dash between groups of four characters: "03008004" becomes "0300-8004".
std::string _pretty(std::string_view raw) {
  std::string out;
  for (std::size_t i = 0; i < raw.size(); i += 4) {
    if (i) out += '-';
    out.append(raw.substr(i, 4));
  }
  return out;
}

// Joins attr and code, each as at least eight hexadecimal digits, into the key of the message
// table. Without two readable numbers there is no code.
std::optional<std::pair<std::string, std::string>> _hms_code(const json::Value& entry) {
  const auto attr = read_integer(member(entry, "attr"));
  const auto code = read_integer(member(entry, "code"));
  if (!attr || !code) return std::nullopt;
  // The part above the lower 16 bits selects the level: code 65540 is 0x00010004, which gives 1
  // and so the first entry of LEVELS. Values outside 1 to 4 become "common".
  const std::int64_t upper_bits = *code >> 16;
  const std::string level = upper_bits >= 1 && upper_bits <= 4
                                ? std::string(LEVELS[static_cast<std::size_t>(upper_bits - 1)])
                                : std::string("common");
  return std::make_pair(hex8(*attr) + hex8(*code), level);
}

// Reads the date from the first eight characters and ignores the rest; anything that is not a
// valid date gives nothing.
std::optional<std::string> _since(const json::Value& ts) {
  using namespace std::chrono;
  const std::string text = json::str(ts);
  if (text.size() < 8) return std::nullopt;
  for (std::size_t i = 0; i < 8; ++i)
    if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
  // Eight digits are the basic form YYYYMMDD.
  const auto date = support::parse_iso_date(std::string_view(text).substr(0, 8));
  if (!date) return std::nullopt;

  const auto t = static_cast<std::time_t>(std::floor(now()));
  std::tm local{};
  localtime_r(&t, &local);
  const year_month_day today{year(local.tm_year + 1900), month(static_cast<unsigned>(local.tm_mon + 1)),
                             day(static_cast<unsigned>(local.tm_mday))};
  if (*date == today) return std::string("heute");
  // Subtracting on day counts crosses month ends correctly: on 1 March 2024 yesterday is 29
  // February. "Today" follows the local time zone.
  if (*date == year_month_day{sys_days(today) - days(1)}) return std::string("gestern");
  char out[40];
  std::snprintf(out, sizeof out, "%02u.%02u.%04d", static_cast<unsigned>(date->day()),
                static_cast<unsigned>(date->month()), static_cast<int>(date->year()));
  return std::string(out);
}
}  // namespace detail

std::vector<PrinterHint> hints(const json::Value& print_data) {
  const Tables tables = texts();
  std::vector<PrinterHint> out;
  const std::int64_t error = read_integer(member(print_data, "print_error")).value_or(0);
  const json::Value& state = member(print_data, "gcode_state");
  // An error number counts only while the print is paused or failed; in other states it is
  // ignored.
  const bool interrupted = state.is_string() && (state.get_ref<const std::string&>() == "PAUSE" ||
                                                 state.get_ref<const std::string&>() == "FAILED");
  if (error != 0 && interrupted) {
    const std::string raw = hex8(error);
    PrinterHint hint;
    hint.code = _pretty(raw);
    if (tables) {
      const std::string* text = tables->error_text(raw);
      // Leaves `text` unset when there are no tables, but makes it empty when only this code is
      // missing.
      hint.text = text ? *text : std::string();
    }
    hint.level = "serious";
    hint.since = "jetzt";
    hint.url = HELP_URL(raw, "device_error");
    hint.key = "E" + raw;
    hint.kind = "error";
    out.push_back(std::move(hint));
  }
  const json::Value& hms = member(print_data, "hms");
  if (hms.is_array()) {
    for (const json::Value& entry : hms) {
      if (!entry.is_object()) continue;
      const auto code = _hms_code(entry);
      if (!code) continue;
      PrinterHint hint;
      hint.code = _pretty(code->first);
      if (tables) {
        const std::string* text = tables->hms_text(code->first);
        hint.text = text ? *text : std::string();
      }
      hint.level = code->second;
      hint.since = _since(member(entry, "ts_unix"));
      hint.url = HELP_URL(code->first, "device_hms");
      std::string stamp;
      if (truthy(member(entry, "ts_unix")))
        stamp = json::str(member(entry, "ts_unix"));
      else if (truthy(member(entry, "ts_boot")))
        stamp = json::str(member(entry, "ts_boot"));
      // The time is part of the key, so the same code reported again with another time counts as a
      // new message.
      hint.key = code->first + "@" + stamp;
      hint.kind = "hms";
      out.push_back(std::move(hint));
    }
  }
  return out;
}

json::Value hints_json(const json::Value& print_data) {
  json::Value out = json::Value::array();
  for (const PrinterHint& hint : hints(print_data)) out.push_back(hint.to_json());
  return out;
}

// Gives the first non-empty text of an error hint; the "hms" hints are left to new_messages().
std::optional<std::string> error_text(const json::Value& view) {
  const json::Value& list = member(view, "hints");
  if (!list.is_array()) return std::nullopt;
  for (const json::Value& hint : list) {
    const json::Value& kind = member(hint, "kind");
    const json::Value& text = member(hint, "text");
    if (kind.is_string() && kind.get_ref<const std::string&>() == "error" && text.is_string() &&
        !text.get_ref<const std::string&>().empty())
      return text.get<std::string>();
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Hint notifications
// ---------------------------------------------------------------------------

std::vector<std::pair<std::int64_t, std::string>> new_messages(sql::Connection& db,
                                                               const std::vector<json::Value>& views) {
  // The stored setting maps each printer id to the list of keys it showed last.
  json::Value seen = json::Value::object();
  const std::string stored = db::get_setting(db, SEEN_KEY).value_or("");
  if (!stored.empty()) {
    try {
      seen = json::parse(stored);
    } catch (...) {
      seen = json::Value::object();
    }
  }
  // A stored value of another shape is our own memory gone wrong: start afresh.
  if (!seen.is_object()) seen = json::Value::object();

  std::vector<std::pair<std::int64_t, std::string>> messages;
  bool changed = false;
  for (const json::Value& view : views) {
    std::vector<const json::Value*> hms;
    const json::Value& list = member(view, "hints");
    if (list.is_array()) {
      for (const json::Value& hint : list) {
        const json::Value& kind = member(hint, "kind");
        if (kind.is_string() && kind.get_ref<const std::string&>() == "hms") hms.push_back(&hint);
      }
    }
    const json::Value& has_data = member(view, "has_print_data");
    // Without print data the list says nothing about the printer, so its remembered keys are left
    // alone.
    if (!(has_data.is_boolean() && has_data.get<bool>())) continue;
    bool without_text = false;
    for (const json::Value* hint : hms) without_text = without_text || !member(*hint, "text").is_string();
    // While the tables are missing, the printer is passed over without remembering anything. Its
    // messages are then still new once the texts have arrived.
    if (without_text) continue;

    const std::int64_t id = read_integer(member(view, "id")).value_or(0);
    const std::string pid = std::to_string(id);
    std::set<std::string> known;
    const json::Value& remembered = member(seen, pid.c_str());
    if (remembered.is_array())
      for (const json::Value& key : remembered)
        if (key.is_string()) known.insert(key.get<std::string>());

    json::Value current = json::Value::array();
    std::set<std::string> current_set;
    const json::Value& name = member(view, "printer_name");
    const std::string printer = name.is_string() && !name.get_ref<const std::string&>().empty()
                                    ? name.get<std::string>()
                                    : std::string("3D-Drucker");
    for (const json::Value* hint : hms) {
      const json::Value& key_value = member(*hint, "key");
      const std::string key = key_value.is_string() ? key_value.get<std::string>() : json::str(key_value);
      // Keys without a known text are remembered too, although they are not announced.
      current.push_back(key);
      current_set.insert(key);
      const std::string& text = member(*hint, "text").get_ref<const std::string&>();
      if (!known.count(key) && !text.empty()) messages.emplace_back(id, "„" + printer + "“: " + text);
    }
    // The new list replaces the old one, so a message that disappears and later returns is
    // announced again. Sets are compared, so another order alone causes no write; a stored value
    // that is not a list is replaced even when there are no messages.
    if (current_set != known || (!remembered.is_array() && !remembered.is_null())) {
      seen[pid] = current;
      changed = true;
    }
  }
  // Saved before the messages are handed back, and only on a change, so the frequent passes do not
  // write each time.
  if (changed) db.transaction([&] { db::set_setting(db, SEEN_KEY, json::dumps(seen)); });
  return messages;
}

// ---------------------------------------------------------------------------
// Test seams
// ---------------------------------------------------------------------------

void set_service_host(std::string h) {
  std::lock_guard<std::mutex> guard(state().seam_lock);
  state().service_host = std::move(h);
}

void set_clock(ClockFn clock) {
  std::lock_guard<std::mutex> guard(state().seam_lock);
  state().clock_fn = std::move(clock);
}

namespace detail {
void _reset() {
  // Waiting first keeps a running download from putting its tables back after they were cleared.
  // The cache file stays, so the next texts() call reads it again.
  _wait_idle();
  std::lock_guard<std::mutex> guard(state().lock);
  state().texts = nullptr;
  state().last_try = 0.0;
}

void _wait_idle() {
  std::unique_lock<std::mutex> guard(state().lock);
  // The condition is tested before sleeping, so this returns at once when no download is running.
  state().idle.wait(guard, [] { return !state().loading; });
}
}  // namespace detail

}  // namespace app::printers::hints
