// The shop's mail signature: the default built from the company names, the
// saved plain text and the HTML form that every mail carries, and the
// sanitiser of the pasted HTML signature.

#include "app/db/mail_signature.h"

#include <algorithm>
#include <array>
#include <optional>
#include <vector>

#include "app/db/connection.h"
#include "app/db/settings.h"
#include "jinja/value.h"
#include "support/encoding.h"
#include "support/html_entities.h"
#include "support/regex.h"
#include "support/shared_value.h"
#include "support/text.h"

namespace app::settings {

namespace {

// Empty until signature::install registers a function. It lets the code here ask for the HTML
// signature without calling the sanitiser's namespace directly.
support::SharedValue<HtmlSignatureSource> html_source;

}  // namespace

void set_html_signature_source(HtmlSignatureSource source) {
  html_source.set(std::move(source));
}

// Greeting, owner and company, one a line. Empty names are skipped, and a name equal to a line
// already present is not repeated, as when owner and company are stored with the same text.
std::string default_email_signature(sql::Connection& db) {
  std::vector<std::string> lines{"Viele Grüße"};
  for (std::string_view key : {std::string_view("company_owner_name"), std::string_view("company_name")}) {
    const std::optional<std::string> stored = db::get_setting(db, key);
    const std::string value(support::text::strip(stored.value_or("")));
    if (value.empty()) continue;
    bool listed = false;
    for (const std::string& line : lines)
      if (line == value) listed = true;
    if (!listed) lines.push_back(value);
  }
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

std::string get_email_signature_plain(sql::Connection& db) {
  const std::optional<std::string> stored = db::get_setting(db, EMAIL_SIGNATURE_PLAIN_KEY);
  // A stored empty text counts as not set, so clearing the field brings back the default built
  // from the names.
  if (stored && !stored->empty()) return *stored;
  return default_email_signature(db);
}

std::string get_email_signature_html(sql::Connection& db) {
  if (const HtmlSignatureSource source = html_source.get()) {
    // Only nullopt leads on to the plain form below; that is how the source says that the shop
    // uses the text signature.
    if (std::optional<std::string> html = source(db)) return *html;
  }
  const std::string plain = get_email_signature_plain(db);
  std::string out;
  bool first = true;
  for (std::string_view line : support::text::splitlines(plain)) {
    if (!first) out += "<br>";
    first = false;
    // Escaping comes first, so text and address inside the anchor are
    // escaped too and a quotation mark can never end the attribute.
    const std::string escaped = jinja::escape_html(line);
    std::size_t pos = 0;
    // Walks through the escaped line from link to link: the text before a link is copied, the link
    // is wrapped in an anchor, and pos moves to its end. The append after the loop adds the
    // remainder, or the whole line if there was no link.
    while (const auto link = find_signature_link(escaped, pos)) {
      out.append(escaped, pos, link->begin - pos);
      out += "<a href=\"";
      out += link->url;
      out += "\">";
      out += link->text;
      out += "</a>";
      pos = link->end;
    }
    out.append(escaped, pos, std::string::npos);
  }
  return out;
}

}  // namespace app::settings

namespace app::db::signature {

namespace {

// A tag outside this list disappears but its text stays: "<h1>Hallo</h1>" becomes "Hallo". Only
// the elements of DROP_CONTENT lose their content as well.
constexpr std::array<std::string_view, 18> ALLOWED_TAGS = {"a",     "b",   "br", "div",   "em",     "font",
                                                           "i",     "img", "p",  "span",  "strong", "table",
                                                           "tbody", "td",  "th", "thead", "tr",     "u"};
// These have no end tag, so they are never put on the stack of open elements.
constexpr std::array<std::string_view, 2> VOID_TAGS = {"br", "img"};
// Contains all five names of RAW_TEXT, so the text the tokenizer reads from those elements is
// discarded by the cleaner.
constexpr std::array<std::string_view, 17> DROP_CONTENT = {
    "button", "embed",  "form",  "head", "iframe",   "math",     "noscript", "object", "option",
    "script", "select", "style", "svg",  "template", "textarea", "title",    "xml"};
// One list for all tags. Whatever is not named here, such as onclick or class, is dropped; style,
// href and src must also pass a check of their value.
constexpr std::array<std::string_view, 13> ALLOWED_ATTRS = {"align", "alt",    "border", "cellpadding", "cellspacing",
                                                            "color", "height", "href",   "src",         "style",
                                                            "title", "valign", "width"};
// Elements whose content is text up to the matching end tag.
constexpr std::array<std::string_view, 5> RAW_TEXT = {"script", "style", "iframe", "textarea", "title"};

template <std::size_t N>
bool contains(const std::array<std::string_view, N>& set, std::string_view name) {
  for (const std::string_view entry : set)
    if (entry == name) return true;
  return false;
}

const support::Regex& bad_style() {
  static const support::Regex re(R"((?i)expression|javascript:|vbscript:|url\s*\(|@import|behaviou?r|-moz-binding)");
  return re;
}
const support::Regex& mso_style() {
  static const support::Regex re(R"((?i)mso-[a-z-]+\s*:[^;]*;?)");
  return re;
}
const support::Regex& link_target() {
  static const support::Regex re(R"((?i)^(https?:|mailto:))");
  return re;
}
// What may be removed when asking whether a signature shows anything: white space and every tag.
// Used by clean on a copy, not on the output itself.
const support::Regex& empty_rest() {
  static const support::Regex re(R"(<br>|&nbsp;|\s|<[^>]+>)");
  return re;
}
// Built at load, so that request threads only ever read them.
[[maybe_unused]] const bool patterns_built = (bad_style(), mso_style(), link_target(), empty_rest(), true);

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f';
}
bool is_letter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// The first `limit` characters (code points) of UTF-8 text.
std::string_view first_chars(std::string_view text, std::size_t limit) {
  std::size_t pos = 0;
  for (std::size_t n = 0; n < limit && pos < text.size(); ++n) support::encoding::next_code_point(text, pos);
  return text.substr(0, pos);
}

// The value is nullopt when the tag has the name alone, without "="; the cleaner then treats it
// like an empty value.
struct Attribute {
  std::string name;
  std::optional<std::string> value;
};

// The sanitiser proper: the four callbacks of the tokenizer below.
class Cleaner {
 public:
  // Counts images left out for want of an accepted source; clean returns it beside the HTML.
  int dropped_images = 0;

  void handle_starttag(std::string_view raw_tag, const std::vector<Attribute>& attrs) {
    const std::string tag = ascii_lower(raw_tag);
    // While skip_ is not empty, everything is discarded. Nested elements of the same kind are
    // still pushed, so that the end tag of an inner one does not end the skipping of the outer
    // one.
    if (!skip_.empty()) {
      if (contains(DROP_CONTENT, tag)) skip_.push_back(tag);
      return;
    }
    if (contains(DROP_CONTENT, tag)) {
      skip_.push_back(tag);
      return;
    }
    if (!contains(ALLOWED_TAGS, tag)) return;
    std::vector<std::pair<std::string, std::string>> kept;
    for (const Attribute& attr : attrs) {
      const std::string name = ascii_lower(attr.name);
      std::string value(support::text::strip(attr.value.value_or("")));
      if (!contains(ALLOWED_ATTRS, name)) continue;
      if (name == "style") {
        // A match drops the whole style attribute, not the tag. A backslash is refused because it
        // begins a CSS escape, which can spell a refused word without containing it; "position" is
        // refused so that the signature cannot be placed outside its spot in the mail.
        if (bad_style().search(value) || value.find('\\') != std::string::npos ||
            support::text::lower(value).find("position") != std::string::npos)
          continue;
        // Cut until none is left: a cut may join two pieces into a new
        // declaration, which a second cleaning would otherwise cut.
        for (std::string cut = mso_style().replace(value, ""); cut != value; cut = mso_style().replace(value, ""))
          value = cut;
        // With "msmso-a:b;o-c:d" the first cut leaves "mso-c:d" and the second leaves nothing, so
        // the attribute is dropped here.
        value = std::string(support::text::strip(value));
        if (value.empty()) continue;
      } else if (name == "href") {
        if (!link_target().search(value)) continue;
      } else if (name == "src") {
        // Only absolute https addresses pass; embedded data and plain http images lose their src
        // and are then dropped below.
        if (!support::text::lower(value).starts_with("https://")) continue;
      }
      kept.emplace_back(name, std::move(value));
    }
    if (tag == "img") {
      bool has_src = false;
      for (const auto& [name, value] : kept)
        if (name == "src") has_src = true;
      if (!has_src) {
        ++dropped_images;
        return;
      }
    }
    out_ += '<';
    out_ += tag;
    for (const auto& [name, value] : kept) {
      out_ += ' ';
      out_ += name;
      out_ += "=\"";
      // The tokenizer has decoded the character references, so the value must be escaped again,
      // quotation marks included, or it could end the attribute early.
      support::html::escape(value, out_, support::html::Quotes::named);
      out_ += '"';
    }
    out_ += '>';
    // open_ mirrors the tags written so far and not yet closed; handle_endtag and result rely on
    // it to keep the output balanced.
    if (!contains(VOID_TAGS, tag)) open_.push_back(tag);
  }

  // "<div/>" is written as "<div></div>", and "<br/>" as "<br>". For a dropped element the end
  // call takes it off skip_ again at once.
  void handle_startendtag(std::string_view tag, const std::vector<Attribute>& attrs) {
    handle_starttag(tag, attrs);
    if (!contains(VOID_TAGS, ascii_lower(tag))) handle_endtag(tag);
  }

  void handle_endtag(std::string_view raw_tag) {
    const std::string tag = ascii_lower(raw_tag);
    if (!skip_.empty()) {
      // Only the end tag of the innermost skipped element counts; any other is ignored with the
      // content around it.
      if (skip_.back() == tag) skip_.pop_back();
      return;
    }
    if (contains(VOID_TAGS, tag) || std::find(open_.begin(), open_.end(), tag) == open_.end()) return;
    // Closes everything opened inside the element first: "<div><b>x</div>" becomes
    // "<div><b>x</b></div>". A later "</b>" finds no open element and is ignored by the test
    // above.
    while (!open_.empty()) {
      const std::string name = std::move(open_.back());
      open_.pop_back();
      out_ += "</" + name + ">";
      if (name == tag) break;
    }
  }

  void handle_data(std::string_view data) {
    if (skip_.empty()) support::html::escape(data, out_, support::html::Quotes::kept);
  }

  std::string result() {
    // Closes what the input left open, the innermost first, so that the signature cannot swallow
    // the mail around it.
    while (!open_.empty()) {
      out_ += "</" + open_.back() + ">";
      open_.pop_back();
    }
    return std::string(support::text::strip(out_));
  }

 private:
  std::string out_;
  std::vector<std::string> open_;
  std::vector<std::string> skip_;
};

// A lenient HTML tokenizer in the manner of an event-driven parser: tags,
// text with character references decoded, raw text inside RAW_TEXT elements;
// comments, declarations and processing instructions are passed over. An
// unfinished tag at the very end comes through as text.
class Tokenizer {
 public:
  // Keeps a view and a reference, so the input and the cleaner must outlive the tokenizer.
  Tokenizer(std::string_view input, Cleaner& handler) : in_(input), h_(handler) {}

  void run() {
    while (pos_ < in_.size()) {
      // Set by start_tag after a raw-text element. raw_text stops before the end tag and clears
      // the name, so the next round reads that end tag as ordinary markup and the loop always
      // moves on.
      if (!raw_tag_.empty()) {
        raw_text();
        continue;
      }
      const std::size_t lt = in_.find('<', pos_);
      if (lt == std::string_view::npos) {
        text(in_.substr(pos_));
        return;
      }
      if (lt > pos_) text(in_.substr(pos_, lt - pos_));
      pos_ = lt;
      if (!markup()) {
        text(in_.substr(pos_));
        return;
      }
    }
  }

 private:
  std::string_view in_;
  Cleaner& h_;
  std::size_t pos_ = 0;
  std::string raw_tag_;

  void text(std::string_view piece) { h_.handle_data(support::html::unescape(piece)); }

  // Content of a raw-text element up to "</name" followed by white space,
  // "/", ">" or the end; without one, the rest of the input.
  void raw_text() {
    std::size_t at = pos_;
    for (;;) {
      at = in_.find("</", at);
      if (at == std::string_view::npos) break;
      const std::size_t after = at + 2 + raw_tag_.size();
      // The check of the following character keeps "</styles" from ending a style element. Upper
      // and lower case are treated alike.
      if (after <= in_.size() && ascii_lower(in_.substr(at + 2, raw_tag_.size())) == raw_tag_ &&
          (after == in_.size() || is_space(in_[after]) || in_[after] == '/' || in_[after] == '>'))
        break;
      at += 2;
    }
    const std::size_t end = at == std::string_view::npos ? in_.size() : at;
    // Handed on without decoding, since character references are not resolved here as they are in
    // ordinary text.
    if (end > pos_) h_.handle_data(in_.substr(pos_, end - pos_));
    pos_ = end;
    raw_tag_.clear();
  }

  // One construct starting at "<"; false when it is unfinished at the end.
  bool markup() {
    const std::string_view rest = in_.substr(pos_);
    if (rest.size() < 2) return false;
    if (is_letter(rest[1])) return start_tag();
    if (rest[1] == '/') {
      if (rest.size() < 3) return false;
      if (is_letter(rest[2])) return end_tag();
      return skip_to(2, ">");
    }
    if (rest.starts_with("<!--")) {
      // An unfinished comment takes the rest of the input with it, whereas other unfinished
      // constructs return false and come out as text.
      const std::size_t close = in_.find("-->", pos_ + 4);
      pos_ = close == std::string_view::npos ? in_.size() : close + 3;
      return true;
    }
    if (rest[1] == '!' || rest[1] == '?') return skip_to(2, ">");
    // A "<" that starts no construct, as in "a < b", is plain text. Moving on by one character
    // lets the text after it be read normally.
    h_.handle_data("<");
    ++pos_;
    return true;
  }

  // Passes over everything up to and including `close`.
  bool skip_to(std::size_t from, std::string_view close) {
    const std::size_t at = in_.find(close, pos_ + from);
    if (at == std::string_view::npos) return false;
    pos_ = at + close.size();
    return true;
  }

  bool end_tag() {
    std::size_t i = pos_ + 2;
    const std::size_t name_start = i;
    while (i < in_.size() && !is_space(in_[i]) && in_[i] != '/' && in_[i] != '>') ++i;
    const std::string_view name = in_.substr(name_start, i - name_start);
    // Anything between the name and ">" is passed over, as end tags carry no attributes.
    const std::size_t close = in_.find('>', i);
    if (close == std::string_view::npos) return false;
    pos_ = close + 1;
    h_.handle_endtag(name);
    return true;
  }

  // Returns false without moving pos_ or calling the cleaner if the input ends inside the tag, so
  // that run can still pass on the whole piece as text.
  bool start_tag() {
    std::size_t i = pos_ + 1;
    const std::size_t name_start = i;
    while (i < in_.size() && !is_space(in_[i]) && in_[i] != '/' && in_[i] != '>' && in_[i] != '\0') ++i;
    const std::string_view name = in_.substr(name_start, i - name_start);
    std::vector<Attribute> attrs;
    for (;;) {
      while (i < in_.size() && (is_space(in_[i]) || (in_[i] == '/' && (i + 1 >= in_.size() || in_[i + 1] != '>')))) ++i;
      if (i >= in_.size()) return false;
      if (in_[i] == '>' || in_.substr(i).starts_with("/>")) break;
      const std::size_t attr_start = i;
      ++i;  // the first character may be anything but blank, "/" or ">"
      while (i < in_.size() && !is_space(in_[i]) && in_[i] != '/' && in_[i] != '=' && in_[i] != '>') ++i;
      Attribute attr{std::string(in_.substr(attr_start, i - attr_start)), std::nullopt};
      std::size_t j = i;
      while (j < in_.size() && is_space(in_[j])) ++j;
      // Blanks around "=" are allowed. If no "=" follows, i stays right after the name and the
      // attribute keeps no value.
      if (j < in_.size() && in_[j] == '=') {
        while (j < in_.size() && in_[j] == '=') ++j;
        while (j < in_.size() && is_space(in_[j])) ++j;
        if (j >= in_.size()) return false;
        if (in_[j] == '"' || in_[j] == '\'') {
          // A quoted value runs to the same kind of quotation mark, so it may contain blanks, ">"
          // and the other kind.
          const std::size_t close = in_.find(in_[j], j + 1);
          if (close == std::string_view::npos) return false;
          attr.value = support::html::unescape(in_.substr(j + 1, close - j - 1));
          i = close + 1;
        } else {
          std::size_t k = j;
          while (k < in_.size() && !is_space(in_[k]) && in_[k] != '>') ++k;
          attr.value = support::html::unescape(in_.substr(j, k - j));
          i = k;
        }
      }
      attrs.push_back(std::move(attr));
    }
    // The second test covers an unquoted value that has taken the slash: in "<a href=x/>" the
    // value is "x/" and the loop stops at ">", yet the tag counts as self-closing.
    const bool self_closing = in_[i] == '/' || (i > 0 && in_[i - 1] == '/');
    pos_ = in_[i] == '/' ? i + 2 : i + 1;
    if (self_closing) {
      h_.handle_startendtag(name, attrs);
    } else {
      h_.handle_starttag(name, attrs);
      const std::string lower = ascii_lower(name);
      // A self-closing tag does not get here, as it has no content to read up to an end tag.
      if (contains(RAW_TEXT, lower)) raw_tag_ = lower;
    }
    return true;
  }
};

}  // namespace

// Shortens the input, cleans it, tests whether anything visible is left and limits the output. The
// first limit is five times the second because much of pasted HTML is markup that the cleaning
// removes.
std::pair<std::string, int> clean(std::string_view html) {
  Cleaner cleaner;
  Tokenizer(first_chars(html, 5 * MAX_LENGTH), cleaner).run();
  std::string output = cleaner.result();
  std::string rest = output;
  // A no-break space is two bytes in UTF-8, hence the 2. It is removed by hand so that a signature
  // made of nothing else counts as empty.
  for (std::size_t at; (at = rest.find("\u00a0")) != std::string::npos;) rest.erase(at, 2);
  rest = empty_rest().replace(rest, "");
  // "<p><br></p>" leaves nothing and becomes the empty text. An image counts as content although
  // its tag was removed from the copy.
  if (rest.empty() && output.find("<img") == std::string::npos) output.clear();
  return {std::string(first_chars(output, MAX_LENGTH)), cleaner.dropped_images};
}

std::string get_mode(sql::Connection& db) {
  const std::optional<std::string> mode = db::get_setting(db, MODE_KEY);
  const std::optional<std::string> html = db::get_setting(db, HTML_KEY);
  // The HTML mode needs both the switch and a stored signature; with either missing, mails fall
  // back to the text form.
  return mode && *mode == "html" && html && !html->empty() ? "html" : "text";
}

std::string get_html(sql::Connection& db) {
  return db::get_setting(db, HTML_KEY).value_or("");
}

// Until this has been called, get_email_signature_html knows only the plain form.
void install() {
  settings::set_html_signature_source([](sql::Connection& db) -> std::optional<std::string> {
    if (get_mode(db) != "html") return std::nullopt;
    // Cleans at every reading, so the rules in force now also apply to a signature stored earlier.
    return clean(get_html(db)).first;
  });
}

}  // namespace app::db::signature
