/*
 * Runs the article import over two requests, a preview and the import itself. Between them only
 * the uploaded file is kept, found again by its token; column choice, picks and kinds travel in
 * the form. Both steps read the file and analyse it anew, so the import judges by the catalogue as
 * it is then. The import takes the file, makes a backup, writes the articles in one transaction,
 * loads images without holding one, and stores the thumbnails in a second. The message at the end
 * is put together from the counts and the download results.
 */
#include "app/article_import/pages.h"

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <set>
#include <thread>

#include "app/errors.h"
#include "app/article_import/reading.h"
#include "app/articles/image_download.h"
#include "app/articles/numbers.h"
#include "app/backup.h"
#include "app/core/templating.h"
#include "app/db/connection.h"
#include "app/files.h"
#include "app/import_columns.h"
#include "app/upload_kinds.h"
#include "app/system_settings/about.h"
#include "support/errors.h"
#include "web/app.h"
#include "web/context.h"

namespace app::article_import {

namespace fs = std::filesystem;

namespace {

// Saving, finding, taking and cleaning up must all use this same prefix, or a stored file would
// not be found again.
constexpr const char* PREFIX = "artikelimport-";
// Image downloads of one run that go on at the same time.
constexpr std::size_t IMAGE_WORKERS = 6;

// Uses the form of remove that reports through an error code: it runs while another error is being
// handled, and a failed removal must not take that error's place.
void remove_quietly(const fs::path& path) {
  std::error_code ec;
  fs::remove(path, ec);
}

// Opened in binary so that the bytes reach the reader unchanged. A file that cannot be opened is
// no UserError, so the preview does not turn it into a refusal.
ReadFile read_import_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("Importdatei nicht lesbar: " + path.string());
  return read_csv(in);
}

jinja::Value opt(const std::optional<double>& v) {
  return v ? jinja::Value(*v) : jinja::Value::none();
}
jinja::Value opt(const std::optional<std::string>& v) {
  return v ? jinja::Value(*v) : jinja::Value::none();
}

jinja::Value texts(const std::vector<std::string>& list) {
  jinja::List out;
  for (const std::string& s : list) out.emplace_back(s);
  return jinja::Value(std::move(out));
}

// The template sees an entry only through these keys. Missing optional values become none and stay
// distinct from 0 or empty text.
jinja::Value entry_value(const ImportEntry& e) {
  const ArticleData& d = e.data;
  jinja::Dict data;
  data.set("name", d.name);
  data.set("sku", d.sku);
  data.set("number", d.number ? jinja::Value(static_cast<long long>(*d.number)) : jinja::Value::none());
  data.set("price", opt(d.price));
  data.set("description", d.description);
  data.set("kind", d.kind);
  data.set("active", d.active);
  data.set("print_hours", opt(d.print_hours));
  data.set("labor_minutes", opt(d.labor_minutes));
  data.set("shop_source", opt(d.shop_source));
  data.set("shop_ref", opt(d.shop_ref));
  data.set("images", texts(d.images));
  data.set("variants", texts(d.variants));
  data.set("gift_card", d.gift_card);
  jinja::Dict entry;
  entry.set("line", e.line);
  entry.set("rows", e.rows);
  entry.set("data", jinja::Value(std::move(data)));
  entry.set("notes", texts(e.notes));
  entry.set("status", e.status);
  entry.set("existing", e.existing ? app::template_row(*e.existing) : jinja::Value::none());
  entry.set("fill", texts(e.fill));
  return jinja::Value(std::move(entry));
}

// The image download of the new articles, `loader` once per job on a pool
// of IMAGE_WORKERS threads made and joined here; each job in an application
// context of its own, without the database, and every transfer ended by
// `deadline`. Results in job order.
std::vector<app::articles::DownloadResult> load_all(
    const std::vector<std::pair<std::int64_t, std::vector<std::string>>>& jobs,
    std::chrono::steady_clock::time_point deadline) {
  web::Application& application = web::current_app();
  // A copy taken once, so all workers of a run use the same loader even if the shared one is
  // replaced meanwhile.
  const ImageLoader loader = import_image_loader();
  std::vector<app::articles::DownloadResult> results(jobs.size());
  std::atomic<std::size_t> next{0};
  const auto load = [&] {
    // fetch_add hands each index to exactly one thread. The result vector has its full size from
    // the start and each slot has a single writer, so no lock is needed.
    for (std::size_t i; (i = next.fetch_add(1)) < jobs.size();) {
      // An exception that left the thread function would end the whole process.
      try {
        web::AppContext context(application);
        results[i] = loader(jobs[i].first, jobs[i].second, deadline);
      } catch (const std::exception&) {
        // A job that fails as a whole leaves its article without images.
        results[i] = {};
      }
    }
  };
  std::vector<std::thread> pool;
  // Two jobs start two threads, ten jobs start six, and no jobs start none.
  for (std::size_t n = 0; n < std::min(IMAGE_WORKERS, jobs.size()); ++n) pool.emplace_back(load);
  // The threads use the local variables of this function, so all must have ended before it
  // returns.
  for (std::thread& t : pool) t.join();
  return results;
}

// The host of an address as the user wrote it ("bilder.example.com:8080").
std::string host_of(const std::string& url) {
  const std::size_t scheme = url.find("://");
  std::string rest = scheme == std::string::npos ? url : url.substr(scheme + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (const std::size_t at = rest.rfind('@'); at != std::string::npos) rest.erase(0, at + 1);
  return rest;
}

// An address in a message, shortened when it is long.
std::string shown_address(const std::string& url) {
  constexpr std::size_t LONGEST = 100;
  if (url.size() <= LONGEST) return url;
  // The byte at cut is the first one dropped. If a two-byte character lies on bytes 99 and 100,
  // byte 100 is a continuation byte, cut moves to 99, finds the lead byte there and stops, so the
  // whole character is left out.
  std::size_t cut = LONGEST;
  while (cut > 0 && (static_cast<unsigned char>(url[cut]) & 0xC0) == 0x80) --cut;  // not inside a character
  return url.substr(0, cut) + "…";
}

// One name stands alone, two give "a und b", three give "a, b und c".
std::string listed(const std::vector<std::string>& names) {
  std::string out;
  for (std::size_t i = 0; i < names.size(); ++i)
    out += (i == 0 ? "" : i + 1 == names.size() ? " und " : ", ") + names[i];
  return out;
}

// The parts of the run's message about the images: how many were stored,
// which hosts were too slow, how many were not begun within the bound and
// which addresses brought no image by their content. No internet connection
// is suspected only when no image came and no host answered at all.
std::vector<std::string> image_parts(std::size_t stored, const std::vector<app::articles::DownloadResult>& results,
                                     std::chrono::milliseconds bound) {
  using app::articles::ImageMiss;
  std::vector<std::string> slow_hosts;
  // Points into results, which must stay unchanged until the parts are built.
  std::vector<const app::articles::MissedImage*> no_images;
  std::size_t not_tried = 0;
  bool any_missed = false;
  // Starts as true and therefore means something only together with any_missed.
  bool only_unanswered = true;
  for (const auto& result : results) {
    for (const auto& miss : result.missed) {
      any_missed = true;
      if (miss.why != ImageMiss::no_answer) only_unanswered = false;
      if (miss.why == ImageMiss::too_slow) {
        const std::string host = host_of(miss.url);
        // A host is named once, however many of its images were too slow.
        if (std::find(slow_hosts.begin(), slow_hosts.end(), host) == slow_hosts.end()) slow_hosts.push_back(host);
      } else if (miss.why == ImageMiss::not_tried) {
        ++not_tried;
      } else if (miss.why == ImageMiss::not_an_image) {
        no_images.push_back(&miss);
      }
    }
  }
  std::vector<std::string> parts;
  if (stored != 0) {
    parts.push_back(std::to_string(stored) + " Bild" + (stored == 1 ? "" : "er") + " geladen");
  } else if (any_missed && only_unanswered) {
    parts.push_back("Bilder konnten nicht geladen werden (keine Internetverbindung?)");
  } else {
    parts.push_back("Bilder konnten nicht geladen werden");
  }
  constexpr std::size_t NAMED = 3;
  if (!slow_hosts.empty()) {
    // At most three hosts are named and the rest are counted: five hosts give "a, b, c und 2
    // weitere". The verb goes by the number of hosts, not by the length of this list.
    std::vector<std::string> named(slow_hosts.begin(), slow_hosts.begin() + std::min(NAMED, slow_hosts.size()));
    if (slow_hosts.size() > NAMED) named.push_back(std::to_string(slow_hosts.size() - NAMED) + " weitere");
    parts.push_back("Bildserver " + listed(named) + (slow_hosts.size() == 1 ? " hat" : " haben") +
                    " nicht rechtzeitig geantwortet");
  }
  if (not_tried != 0) {
    // Rounded up, so a bound of 1500 ms is told as 2 seconds and one below a second never as 0.
    const auto seconds = std::chrono::ceil<std::chrono::seconds>(bound).count();
    parts.push_back(std::to_string(not_tried) + " Bild" + (not_tried == 1 ? "" : "er") + " nach " +
                    std::to_string(seconds) + " Sekunden nicht mehr versucht");
  }
  // The first three addresses get a part each; of five, the remaining two are only counted in the
  // part after them.
  for (std::size_t i = 0; i < std::min(NAMED, no_images.size()); ++i)
    parts.push_back("\u201e" + shown_address(no_images[i]->url) + "\u201c ist dem Inhalt nach keine " +
                    upload_kinds::kind_label(no_images[i]->kind) + "-Datei und wurde nicht gespeichert");
  if (no_images.size() > NAMED)
    parts.push_back(std::to_string(no_images.size() - NAMED) + " weitere Adressen lieferten dem Inhalt nach kein Bild");
  return parts;
}

}  // namespace

// Returns a reference to the one loader of the process, so that another can be assigned in its
// place. A run that has already copied it is not affected.
ImageLoader& import_image_loader() {
  static ImageLoader loader = [](std::int64_t article_id, const std::vector<std::string>& urls,
                                 std::chrono::steady_clock::time_point deadline) {
    return app::articles::download_images(article_id, urls, deadline);
  };
  return loader;
}

// Can be replaced like the loader. run_import reads it once, so the deadline and the seconds in
// the message agree.
std::chrono::milliseconds& import_image_bound() {
  static std::chrono::milliseconds bound = IMAGE_PHASE_BOUND;
  return bound;
}

std::optional<fs::path> import_path(const std::string& token) {
  return files::import_file(PREFIX, token);
}

void cleanup_import_files() {
  files::cleanup_import_files(PREFIX);
}

ColumnMapping mapping_from_form(const web::MultiDict& form, const std::vector<std::string>& header) {
  return import_columns::posted_mapping(FIELDS(), header.size(),
                                        [&](const std::string& name) { return form.get(name, ""); });
}

// Works on a new upload or, without one, on the file of the posted token, which is how a changed
// column choice is previewed again. A new upload wins when both are there. The catalogue is only
// read.
support::Outcome<jinja::Dict> preview_import(sql::Connection& db, const web::MultiDict& form,
                                             const web::FileStorage* upload) {
  using Result = support::Outcome<jinja::Dict>;
  // Done before the token is looked up, so a file removed here is not taken for one still present.
  cleanup_import_files();
  const std::string posted_token = form.get("token", "");
  const auto existing = import_path(posted_token);
  // A form sent without choosing a file can still carry an upload part, with an empty file name.
  const bool fresh = upload && !upload->filename().empty();
  if (!fresh && !existing) return Result::refused("Bitte eine CSV-Datei auswählen.");
  std::string token = posted_token;
  fs::path path;
  if (fresh) {
    // Each upload gets a token of its own and does not overwrite the file of an earlier preview.
    token = files::new_token();
    path = files::import_dir() / (PREFIX + token + ".csv");
    try {
      upload->save(path);
    } catch (const fs::filesystem_error& error) {
      // A save that failed may have left part of the file behind.
      remove_quietly(path);
      throw std::runtime_error("Importdatei konnte nicht gespeichert werden: " + path.string() + ": " + error.what());
    }
  } else {
    path = *existing;
  }
  ReadFile file;
  try {
    // Only a complaint meant for the user drops the file and becomes a refusal. Other errors pass
    // on and leave it in place.
    file = read_import_file(path);
  } catch (const support::UserError& error) {
    remove_quietly(path);
    return Result::refused(error.what());
  }
  const std::string fmt = detect_format(file.header);
  // The posted columns belong to the headings of the file shown before, so a new upload starts
  // from a guess.
  const ColumnMapping mapping = fresh ? guess_mapping(file.header) : mapping_from_form(form, file.header);
  const auto entries = analyze(db, file.header, file.body, mapping, fmt);

  // A repeated preview has no upload, so the name comes back through the form.
  std::string filename = form.get("filename", "");
  if (filename.empty() && upload) filename = upload->filename();

  jinja::Dict context;
  context.set("step", "preview");
  context.set("token", token);
  context.set("filename", filename);
  context.set("header", texts(file.header));
  context.set("mapping", import_columns::mapping_value(FIELDS(), mapping));
  jinja::List fields;
  for (const auto& [key, label] : FIELDS())
    fields.push_back(jinja::Value::tuple({jinja::Value(key), jinja::Value(label)}));
  context.set("fields", jinja::Value(std::move(fields)));
  jinja::Dict labels;
  for (const auto& [key, label] : FIELDS()) labels.set(key, label);
  context.set("field_labels", jinja::Value(std::move(labels)));
  jinja::List list;
  list.reserve(entries.size());
  bool has_images = false;
  for (const ImportEntry& e : entries) {
    list.push_back(entry_value(e));
    // Only NEW entries count, because only inserted articles are handed to the image download. An
    // update loads no images.
    if (e.status == import_columns::NEW && !e.data.images.empty()) has_images = true;
  }
  context.set("entries", jinja::Value(std::move(list)));
  jinja::Dict counts;
  for (const auto& [status, n] : summary(entries)) counts.set(status, n);
  context.set("counts", jinja::Value(std::move(counts)));
  context.set("fmt", fmt);
  // Throws for a format without a label, so each format that detect_format can return needs an
  // entry there.
  context.set("fmt_label", FORMAT_LABELS().at(fmt));
  jinja::List image_cols;
  for (std::size_t i : image_columns(file.header)) image_cols.emplace_back(file.header[i]);
  context.set("image_cols", jinja::Value(std::move(image_cols)));
  // Only a forecast: the import draws its own numbers, which differ if an article is created in
  // between.
  context.set("next_number", app::articles::number_label(app::articles::next_number(db)));
  context.set("has_images", has_images);
  return Result::ok(std::move(context));
}

support::Outcome<std::string> run_import(sql::Connection& db, const web::MultiDict& form) {
  using Result = support::Outcome<std::string>;
  // Taken before anything else, so that a second run of the same form finds
  // the file gone and writes nothing.
  auto taken = files::take_import_file(PREFIX, form.get("token", ""));
  if (!taken) return Result::refused("Die Importdatei ist nicht mehr vorhanden – bitte noch einmal hochladen.");
  const ReadFile file = read_import_file(taken->path());
  const std::string fmt = detect_format(file.header);
  // The picks refer to positions in this list. File and column choice must therefore be those of
  // the preview, while the verdicts are fresh: an entry whose gaps were filled meanwhile is now
  // EXISTS and is passed over.
  const auto entries = analyze(db, file.header, file.body, mapping_from_form(form, file.header), fmt);

  std::set<std::size_t> picks;
  // Values that are no index are dropped here, and positions past the end find no entry in
  // import_rows.
  for (const std::string& value : form.getlist("pick"))
    if (const auto pos = import_columns::posted_index(value)) picks.insert(*pos);
  std::map<std::size_t, std::string> kinds;
  for (std::size_t pos : picks) {
    const std::string kind = form.get("kind_" + std::to_string(pos), "");
    // Another word, or none, leaves the kind the analysis proposed.
    if (kind == "druck" || kind == "individuell" || kind == "digital") kinds[pos] = kind;
  }

  // The backup must succeed before the first write. If it fails, the import ends with the
  // catalogue untouched.
  try {
    backup::create_backup({app::system_settings::config_path("DATA_DIR"), app::system_settings::config_path("DATABASE"),
                           db::busy_timeout()},
                          "vor-artikelimport");
  } catch (const std::exception& error) {
    if (app::is_database_fault(std::current_exception())) throw;  // its own page, as on every page
    return Result::refused(std::string("Import abgebrochen – Sicherung vorher fehlgeschlagen: ") + error.what());
  }
  // Numbers are drawn under the write lock of this transaction, so an
  // article saved at the same moment never gets one of its numbers.
  ImportResult result;
  db.transaction([&] { result = import_rows(db, entries, picks, kinds, app::articles::draw_number); });

  // Articles without images are left out, so results[i] belongs to jobs[i] and not to new_ids[i].
  std::vector<std::pair<std::int64_t, std::vector<std::string>>> jobs;
  for (const auto& job : result.new_ids)
    if (!job.second.empty()) jobs.push_back(job);
  const bool load_images = !form.get("load_images", "").empty();
  std::size_t image_count = 0;
  std::vector<app::articles::DownloadResult> results;
  const std::chrono::milliseconds bound = import_image_bound();
  if (load_images && !jobs.empty()) {
    // The downloads run between the two transactions, so slow servers do not hold up other
    // writers. The articles are already stored by then, and a failed image does not undo them.
    results = load_all(jobs, std::chrono::steady_clock::now() + bound);
    db.transaction([&] {
      for (std::size_t i = 0; i < jobs.size(); ++i) {
        // An article without a saved image keeps its thumb untouched, and front() below needs at
        // least one.
        if (results[i].saved.empty()) continue;
        image_count += results[i].saved.size();
        db.execute("UPDATE articles SET thumb = ? WHERE id = ?", {"bild:" + results[i].saved.front(), jobs[i].first});
      }
    });
  }
  // Called only after both transactions have gone through; a refusal or exception above leaves
  // before it.
  taken->done();

  std::vector<std::string> parts = {std::to_string(result.added) + " Artikel angelegt"};
  if (result.updated != 0) parts.push_back(std::to_string(result.updated) + " ergänzt");
  // Without jobs there are no results, and image_parts would then report that images could not be
  // loaded.
  if (load_images && !jobs.empty())
    for (std::string& part : image_parts(image_count, results, bound)) parts.push_back(std::move(part));
  std::string joined;
  // With two new articles and one update, and no images asked for, this gives "2 Artikel angelegt,
  // 1 ergänzt".
  for (const std::string& p : parts) joined += (joined.empty() ? "" : ", ") + p;
  return Result::ok("Import abgeschlossen: " + joined + ". Druckdaten, Filamente und Dateien ergänzt du je Artikel.");
}

}  // namespace app::article_import
