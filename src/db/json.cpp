/*
 * Turns database records into JSON text and JSON text back into records. Writing builds strings
 * directly: each field is rendered to a JSON fragment, and the fragments are joined either
 * compactly or in the indented rules-file layout. Reading goes through tables that pair a field
 * name with a converter for one record member, so one set of generic functions serves rules,
 * settings and schedules. The input text is parsed by a strict hand-written reader that yields
 * nlohmann values and remembers the position of its first error. Rules files take a special path
 * that fills a rule while its object is still being parsed, which lets duplicate and bad fields be
 * reported with a line and column.
 */
#include "db/json.hpp"

#include <array>
#include <charconv>
#include <cstdint>
#include <limits>
#include <span>

#include "util/text.hpp"
#include "util/time.hpp"

namespace kavro::db {

using nlohmann::json;

// ---- Writers ---------------------------------------------------------------------------------

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

// Appends the text in quotes and escapes only what JSON demands: the quote, the backslash and
// bytes below 0x20. It does not check the encoding, so text of unknown origin should go through
// json_string instead.
void append_escaped(std::string& out, std::string_view text) {
  out += '"';
  for (char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20) {
          out += "\\u00";
          out += kHexDigits[(c >> 4) & 0xF];
          out += kHexDigits[c & 0xF];
        } else {
          out += c;
        }
    }
  }
  out += '"';
}

std::string text_value(const std::string& text) { return json_string(text); }
// An absent optional is written as null, so the key still appears in the object. The optional
// reader below turns null back into an absent value.
std::string text_value(const std::optional<std::string>& text) {
  return text ? json_string(*text) : "null";
}
// 32-bit members also land here by widening, because an integer conversion is preferred over
// building an optional.
std::string int_value(int64_t value) { return std::to_string(value); }
std::string int_value(const std::optional<int64_t>& value) {
  return value ? std::to_string(*value) : "null";
}
std::string bool_value(bool value) { return value ? "true" : "false"; }

std::string compact_list(const std::vector<std::string>& texts) {
  std::string out = "[";
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) out += ',';
    out += json_string(texts[i]);
  }
  return out + "]";
}

// The indentation is fixed for one place, the value of a member inside a rule in rules_file_json:
// members stand at four spaces, so elements get six and the closing bracket returns to four. If
// that layout changes, these strings must change with it.
std::string pretty_list(const std::vector<std::string>& texts) {
  if (texts.empty()) return "[]";
  std::string out = "[";
  for (size_t i = 0; i < texts.size(); ++i) {
    out += i == 0 ? "\n      " : ",\n      ";
    out += json_string(texts[i]);
  }
  return out + "\n    ]";
}

using Member = std::pair<std::string_view, std::string>;

std::string compact_object(const std::vector<Member>& members) {
  std::string out = "{";
  bool first = true;
  for (const auto& [key, value] : members) {
    if (!first) out += ',';
    first = false;
    // Keys skip the UTF-8 check of json_string because they are ASCII literals from the member
    // lists.
    append_escaped(out, key);
    out += ':';
    out += value;
  }
  return out + "}";
}

// Shared by to_json and rules_file_json so both write the same keys in the same order. The pretty
// flag affects only the extensions list. A key added here also needs an entry in kRuleFields, or
// the object reader will ignore it when the rule is read back.
std::vector<Member> rule_members(const Rule& rule, bool pretty) {
  return {{"id", int_value(rule.id)},
          {"name", text_value(rule.name)},
          {"priority", int_value(rule.priority)},
          {"enabled", bool_value(rule.enabled)},
          {"extensions", pretty ? pretty_list(rule.extensions) : compact_list(rule.extensions)},
          {"pattern", text_value(rule.pattern)},
          {"destination", text_value(rule.destination)},
          {"action", text_value(rule.action)},
          {"folder_id", int_value(rule.folder_id)}};
}

// Joins the to_json text of each record with commas; an empty vector gives [].
template <typename Record>
std::string compact_array(const std::vector<Record>& records) {
  std::string out = "[";
  for (size_t i = 0; i < records.size(); ++i) {
    if (i > 0) out += ',';
    out += to_json(records[i]);
  }
  return out + "]";
}

}  // namespace

std::string json_string(std::string_view text) {
  std::string out;
  // The two extra bytes are for the quotes. Escapes can still make the string grow past this.
  out.reserve(text.size() + 2);
  // Text that fails the UTF-8 check is converted before escaping, so undecodable bytes do not make
  // the write fail; the price is that such text may not read back byte for byte.
  if (util::is_valid_utf8(text)) {
    append_escaped(out, text);
  } else {
    append_escaped(out, util::to_utf8_lossy(text));
  }
  return out;
}

std::string to_json(const Rule& rule) { return compact_object(rule_members(rule, false)); }

std::string to_json(const WatchedFolder& folder) {
  return compact_object({{"id", int_value(folder.id)},
                         {"path", text_value(folder.path)},
                         {"enabled", bool_value(folder.enabled)},
                         {"mode", text_value(folder.mode)}});
}

std::string to_json(const ActionLog& log) {
  // The timestamp is formatted as text first and then quoted like any other string.
  return compact_object({{"id", int_value(log.id)},
                         {"timestamp", json_string(util::format_rfc3339_json(log.timestamp))},
                         {"source_path", text_value(log.source_path)},
                         {"destination_path", text_value(log.destination_path)},
                         {"action", text_value(log.action)},
                         {"file_name", text_value(log.file_name)},
                         {"file_type", text_value(log.file_type)},
                         {"undone", bool_value(log.undone)}});
}

// The names and their order match kSettingsFields, which reads this object back. Keep the two in
// step when a setting is added or renamed.
std::string to_json(const AppSettings& s) {
  return compact_object({{"id", int_value(s.id)},
                         {"language", text_value(s.language)},
                         {"theme", text_value(s.theme)},
                         {"telemetry_enabled", bool_value(s.telemetry_enabled)},
                         {"first_run", bool_value(s.first_run)},
                         {"autostart", bool_value(s.autostart)},
                         {"grace_period_seconds", int_value(s.grace_period_seconds)},
                         {"lock_check_enabled", bool_value(s.lock_check_enabled)},
                         {"schedule_enabled", bool_value(s.schedule_enabled)},
                         {"schedule_times_per_day", int_value(s.schedule_times_per_day)},
                         {"schedule_time_1", text_value(s.schedule_time_1)},
                         {"schedule_time_2", text_value(s.schedule_time_2)},
                         {"schedule_time_3", text_value(s.schedule_time_3)},
                         {"schedule_time_4", text_value(s.schedule_time_4)}});
}

std::string to_json(const ScheduleSettings& s) {
  return compact_object({{"schedule_enabled", bool_value(s.schedule_enabled)},
                         {"schedule_times_per_day", int_value(s.schedule_times_per_day)},
                         {"schedule_time_1", text_value(s.schedule_time_1)},
                         {"schedule_time_2", text_value(s.schedule_time_2)},
                         {"schedule_time_3", text_value(s.schedule_time_3)},
                         {"schedule_time_4", text_value(s.schedule_time_4)}});
}

std::string to_json(const std::vector<Rule>& rules) { return compact_array(rules); }
std::string to_json(const std::vector<WatchedFolder>& folders) { return compact_array(folders); }
std::string to_json(const std::vector<ActionLog>& logs) { return compact_array(logs); }

// Writes the indented layout: rules at two spaces, their members at four, list elements at six,
// with a space after each colon. Separators are written before an item rather than after it, so no
// trailing comma can arise, which read_rules_file would reject. The text ends at the closing
// bracket without a newline.
std::string rules_file_json(const std::vector<Rule>& rules) {
  if (rules.empty()) return "[]";
  std::string out = "[";
  for (size_t i = 0; i < rules.size(); ++i) {
    out += i == 0 ? "\n  {" : ",\n  {";
    bool first = true;
    for (const auto& [key, value] : rule_members(rules[i], true)) {
      out += first ? "\n    " : ",\n    ";
      first = false;
      append_escaped(out, key);
      out += ": ";
      out += value;
    }
    out += "\n  }";
  }
  return out + "\n]";
}

// ---- Record readers --------------------------------------------------------------------------

namespace {

// Describes a value for an error message. Scalars are shown with their content, while arrays and
// objects are only named, so a large value cannot flood the message.
std::string describe(const json& value) {
  switch (value.type()) {
    case json::value_t::null:
      return "null";
    case json::value_t::boolean:
      return value.get<bool>() ? "boolean true" : "boolean false";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
      return "integer " + value.dump();
    case json::value_t::number_float:
      return "floating-point number " + value.dump();
    case json::value_t::string:
      // Uses json_string rather than dump, because nlohmann's dump throws by default on a string
      // that is not valid UTF-8.
      return "string " + json_string(value.get_ref<const std::string&>());
    case json::value_t::array:
      return "an array";
    case json::value_t::object:
      return "an object";
    default:
      return "an unsupported value";
  }
}

kavro::Result<void> wrong_value(std::string_view field, const json& value,
                                std::string_view expected) {
  return fail("invalid value for field `" + std::string(field) + "`: found " + describe(value) +
              ", expected " + std::string(expected));
}

// Integer fields take only integer literals: nlohmann keeps 1.0 and 1e2 as number_float.
std::optional<int64_t> as_int64(const json& value) {
  // Must come before the is_number_integer test, which is also true for unsigned values. Without
  // the range check, 9223372036854775808 would turn into a negative number in the cast; here it
  // gives nullopt.
  if (value.is_number_unsigned()) {
    const auto unsigned_value = value.get<uint64_t>();
    if (unsigned_value > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
      return std::nullopt;
    }
    return static_cast<int64_t>(unsigned_value);
  }
  if (value.is_number_integer()) return value.get<int64_t>();
  return std::nullopt;
}

kavro::Result<void> convert(const json& value, std::string_view field, int64_t& out) {
  const auto number = as_int64(value);
  if (!number) return wrong_value(field, value, "a 64-bit signed integer");
  out = *number;
  return {};
}

// Reads through the 64-bit form and then checks the range, so 2147483648 is reported as an error
// instead of wrapping to a negative number.
kavro::Result<void> convert(const json& value, std::string_view field, int32_t& out) {
  const auto number = as_int64(value);
  if (!number || *number < std::numeric_limits<int32_t>::min() ||
      *number > std::numeric_limits<int32_t>::max()) {
    return wrong_value(field, value, "a 32-bit signed integer");
  }
  out = static_cast<int32_t>(*number);
  return {};
}

kavro::Result<void> convert(const json& value, std::string_view field, bool& out) {
  if (!value.is_boolean()) return wrong_value(field, value, "a boolean");
  out = value.get<bool>();
  return {};
}

kavro::Result<void> convert(const json& value, std::string_view field, std::string& out) {
  if (!value.is_string()) return wrong_value(field, value, "a string");
  out = value.get<std::string>();
  return {};
}

kavro::Result<void> convert(const json& value, std::string_view field,
                            std::vector<std::string>& out) {
  if (!value.is_array()) return wrong_value(field, value, "an array of strings");
  // Elements are collected in a local list and moved out only at the end, so a bad element leaves
  // the target as it was. The error describes the offending element, not the whole array.
  std::vector<std::string> texts;
  texts.reserve(value.size());
  for (const json& element : value) {
    if (!element.is_string()) return wrong_value(field, element, "a string");
    texts.push_back(element.get<std::string>());
  }
  out = std::move(texts);
  return {};
}

// Handles null itself and passes anything else to the overload for T. Those overloads must be
// declared above this template: their argument types belong to other namespaces, so a later
// overload would not be found by argument-dependent lookup.
template <typename T>
kavro::Result<void> convert(const json& value, std::string_view field, std::optional<T>& out) {
  if (value.is_null()) {
    out.reset();
    return {};
  }
  T present{};
  if (auto converted = convert(value, field, present); !converted) return converted;
  out = std::move(present);
  return {};
}

// One row of a field table. The flag `required` concerns only whether the key is present in an
// object; whether null is accepted depends on the member's type, through the convert overload
// chosen. The reader is a plain function pointer, which lets the tables be constexpr.
template <typename Record>
struct Field {
  std::string_view name;
  bool required;
  kavro::Result<void> (*read)(Record&, const json&, std::string_view);
};

// Declared without a body because it is used only inside decltype, where it extracts the record
// type from a pointer to member.
template <typename Record, typename T>
Record class_of(T Record::*);

// Each member pointer gives its own instantiation with the same signature for a given record, so
// members of different types fit into one table. The member's type picks the convert overload at
// compile time.
template <auto Member>
kavro::Result<void> set(decltype(class_of(Member))& record, const json& value,
                        std::string_view name) {
  return convert(value, name, record.*Member);
}

// The order is part of the accepted format: read_array matches values to fields by position, so
// moving a row changes the meaning of rules written as arrays. The array size must equal the
// number of rows, since a surplus entry would have an empty name and a null reader.
constexpr std::array<Field<Rule>, 9> kRuleFields{{
    {"id", false, &set<&Rule::id>},
    {"name", true, &set<&Rule::name>},
    {"priority", true, &set<&Rule::priority>},
    {"enabled", true, &set<&Rule::enabled>},
    {"extensions", true, &set<&Rule::extensions>},
    {"pattern", false, &set<&Rule::pattern>},
    {"destination", true, &set<&Rule::destination>},
    {"action", true, &set<&Rule::action>},
    {"folder_id", true, &set<&Rule::folder_id>},
}};

// A field marked false may be left out of an object and then keeps the value from the record's
// default initialization. In array form its place must still be filled.
constexpr std::array<Field<AppSettings>, 14> kSettingsFields{{
    {"id", false, &set<&AppSettings::id>},
    {"language", true, &set<&AppSettings::language>},
    {"theme", true, &set<&AppSettings::theme>},
    {"telemetry_enabled", true, &set<&AppSettings::telemetry_enabled>},
    {"first_run", true, &set<&AppSettings::first_run>},
    {"autostart", true, &set<&AppSettings::autostart>},
    {"grace_period_seconds", true, &set<&AppSettings::grace_period_seconds>},
    {"lock_check_enabled", true, &set<&AppSettings::lock_check_enabled>},
    {"schedule_enabled", true, &set<&AppSettings::schedule_enabled>},
    {"schedule_times_per_day", true, &set<&AppSettings::schedule_times_per_day>},
    {"schedule_time_1", false, &set<&AppSettings::schedule_time_1>},
    {"schedule_time_2", false, &set<&AppSettings::schedule_time_2>},
    {"schedule_time_3", false, &set<&AppSettings::schedule_time_3>},
    {"schedule_time_4", false, &set<&AppSettings::schedule_time_4>},
}};

constexpr std::array<Field<ScheduleSettings>, 6> kScheduleFields{{
    {"schedule_enabled", true, &set<&ScheduleSettings::schedule_enabled>},
    {"schedule_times_per_day", true, &set<&ScheduleSettings::schedule_times_per_day>},
    {"schedule_time_1", false, &set<&ScheduleSettings::schedule_time_1>},
    {"schedule_time_2", false, &set<&ScheduleSettings::schedule_time_2>},
    {"schedule_time_3", false, &set<&ScheduleSettings::schedule_time_3>},
    {"schedule_time_4", false, &set<&ScheduleSettings::schedule_time_4>},
}};

// Ties a table to the record name used in error messages. The span does not own the rows; it
// refers to the namespace-level arrays above, which live as long as the program.
template <typename Record>
struct Shape {
  std::string_view record_name;
  std::span<const Field<Record>> fields;
};

const Shape<Rule> kRuleShape{"Rule", kRuleFields};
const Shape<AppSettings> kSettingsShape{"AppSettings", kSettingsFields};
const Shape<ScheduleSettings> kScheduleShape{"ScheduleSettings", kScheduleFields};

std::string missing_field(std::string_view name) {
  return "missing field `" + std::string(name) + "`";
}

template <typename Record>
Result<Record> read_object(const json& object, const Shape<Record>& shape) {
  // Value-initialized so that optional fields missing from the input hold defined values.
  Record record{};
  // Walks the table, not the object. Keys unknown to the table are therefore ignored, and when
  // several fields are wrong the first one in table order is reported.
  for (const Field<Record>& field : shape.fields) {
    const auto found = object.find(field.name);
    if (found == object.end()) {
      if (field.required) return fail(missing_field(field.name));
      continue;
    }
    if (auto read = field.read(record, *found, field.name); !read) return fail(read.error());
  }
  return record;
}

template <typename Record>
Result<Record> read_array(const json& array, const Shape<Record>& shape) {
  // Every field counts here, including those not required in an object. A rule given as eight
  // values fails with "too few values: Rule has 9 fields, found 8".
  const size_t expected = shape.fields.size();
  const std::string fields_text = std::string(shape.record_name) + " has " +
                                  std::to_string(expected) + " fields, found " +
                                  std::to_string(array.size());
  if (array.size() < expected) return fail("too few values: " + fields_text);
  if (array.size() > expected) return fail("too many values: " + fields_text);
  Record record{};
  for (size_t i = 0; i < expected; ++i) {
    const Field<Record>& field = shape.fields[i];
    if (auto read = field.read(record, array[i], field.name); !read) return fail(read.error());
  }
  return record;
}

// Accepts a record either as an object with named fields or as an array with values in table
// order; other JSON types are refused.
template <typename Record>
Result<Record> read_record(const json& value, const Shape<Record>& shape) {
  if (value.is_object()) return read_object(value, shape);
  if (value.is_array()) return read_array(value, shape);
  return fail("invalid type: found " + describe(value) + ", expected " +
              std::string(shape.record_name) + " as a JSON object or array");
}

}  // namespace

Result<Rule> read_rule(const json& value) { return read_record(value, kRuleShape); }
Result<AppSettings> read_app_settings(const json& value) {
  return read_record(value, kSettingsShape);
}
Result<ScheduleSettings> read_schedule_settings(const json& value) {
  return read_record(value, kScheduleShape);
}

// ---- Text reader -----------------------------------------------------------------------------

namespace {

// A strict JSON reader over the raw text: it sees number literals as written, limits nesting,
// and lets the rules-file reader check each rule's members where they stand.
class Reader {
 public:
  // Keeps only a view, so the text must outlive the reader. Parsing methods return false on
  // failure after recording the message through error, and callers pass that false straight up.
  explicit Reader(std::string_view text) : text_(text) {}

  void skip_white_space() {
    while (at_ < text_.size() && is_white_space(text_[at_])) ++at_;
  }
  bool at_end() const { return at_ >= text_.size(); }
  bool peek_is(char c) const { return at_ < text_.size() && text_[at_] == c; }
  // Moves forward only on a match, so a failed take can be followed by a test for another
  // character at the same place.
  bool take(char c) {
    if (!peek_is(c)) return false;
    ++at_;
    return true;
  }

  // Fails with the message at the current position; always answers false.
  bool error(std::string message) {
    // The first error wins, because it is the most specific. For example, a bad hex digit in the
    // second half of a surrogate pair is recorded by parse_hex4, and the later "lone surrogate"
    // call from parse_unicode_escape leaves it alone.
    if (error_.empty()) {
      error_ = std::move(message);
      error_at_ = at_;
    }
    return false;
  }

  // Line and column are worked out only when an error is reported, by rescanning the text up to
  // the recorded offset. Both start at 1. If a newline and one space come before the offending
  // character, the result is one line further down, column 2.
  std::string error_with_position() const {
    size_t line = 1;
    size_t column = 1;
    for (size_t i = 0; i < error_at_ && i < text_.size(); ++i) {
      const auto byte = static_cast<unsigned char>(text_[i]);
      if (byte == '\n') {
        ++line;
        column = 1;
      } else if ((byte & 0xC0) != 0x80) {
        ++column;  // columns count characters, not the continuation bytes of UTF-8
      }
    }
    return error_ + " at line " + std::to_string(line) + " column " + std::to_string(column);
  }
  const std::string& error_text() const { return error_; }

  // Expects white space to be skipped already. The depth is the number of arrays and objects
  // around this value; only a nested container raises it, so scalars are allowed at the deepest
  // level. The default case covers numbers and also reports characters that cannot start a value.
  bool parse_value(json& out, int depth) {
    if (at_end()) return error("malformed JSON: unexpected end of input, expected a value");
    switch (text_[at_]) {
      case '{':
        return parse_object(out, depth + 1);
      case '[':
        return parse_array(out, depth + 1);
      case '"': {
        std::string text;
        if (!parse_string(text)) return false;
        out = std::move(text);
        return true;
      }
      case 't':
        return parse_literal("true", out, json(true));
      case 'f':
        return parse_literal("false", out, json(false));
      case 'n':
        return parse_literal("null", out, json(nullptr));
      default:
        return parse_number(out);
    }
  }

  // Appends the decoded characters to the given string, which callers pass in empty, since the
  // UTF-8 check at the closing quote covers its whole content.
  bool parse_string(std::string& out) {
    if (!take('"')) return error("malformed JSON: expected a string");
    const size_t start = at_;
    while (at_ < text_.size()) {
      const char c = text_[at_];
      if (c == '"') {
        if (!util::is_valid_utf8(out)) return error("malformed JSON: invalid UTF-8 in a string");
        ++at_;
        return true;
      }
      // JSON forbids raw control characters in strings, so a literal newline or tab must be
      // written as an escape. The cast keeps bytes of multi-byte characters out of this test.
      if (static_cast<unsigned char>(c) < 0x20) {
        return error("malformed JSON: control character in a string");
      }
      if (c == '\\') {
        if (!parse_escape(out)) return false;
        continue;
      }
      out += c;
      ++at_;
    }
    // Goes back to just after the opening quote, so the error points at the string that was left
    // open and not at the end of the text.
    at_ = start;
    return error("malformed JSON: unterminated string");
  }

  // Called with the container's own depth, where the outermost is 1, so exactly kMaxJsonDepth
  // levels are accepted. Arrays and objects are parsed by recursion, and this limit is what bounds
  // the stack use.
  bool check_depth(int depth) {
    if (depth > kMaxJsonDepth) {
      return error("malformed JSON: nesting deeper than " + std::to_string(kMaxJsonDepth) +
                   " levels");
    }
    return true;
  }

  // Reads a "," or the closing bracket after a member or element; `done` tells which.
  bool separator(char closing, bool& done) {
    skip_white_space();
    if (take(closing)) {
      done = true;
      return true;
    }
    if (!take(',')) {
      return error(std::string("malformed JSON: expected `,` or `") + closing + "`");
    }
    skip_white_space();
    // Checked here because the callers would otherwise go on to parse the closing bracket as a
    // value or key and give a less helpful message.
    if (peek_is(closing)) return error("trailing comma");
    done = false;
    return true;
  }

  size_t position() const { return at_; }

 private:
  static bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

  bool parse_literal(std::string_view word, json& out, json value) {
    // Near the end of the text substr returns a shorter piece, which simply compares unequal.
    // Letters after the word are not examined here: in "truex" the x is left for the separator or
    // end-of-text check to reject.
    if (text_.substr(at_, word.size()) != word) return error("malformed JSON: expected a value");
    at_ += word.size();
    out = std::move(value);
    return true;
  }

  bool parse_array(json& out, int depth) {
    if (!check_depth(depth)) return false;
    ++at_;  // '['
    out = json::array();
    skip_white_space();
    if (take(']')) return true;
    for (bool done = false; !done;) {
      json element;
      // Passes this array's own depth; parse_value adds one if the element is itself a container.
      if (!parse_value(element, depth)) return false;
      out.push_back(std::move(element));
      if (!separator(']', done)) return false;
    }
    return true;
  }

  bool parse_object(json& out, int depth) {
    if (!check_depth(depth)) return false;
    ++at_;  // '{'
    out = json::object();
    skip_white_space();
    if (take('}')) return true;
    for (bool done = false; !done;) {
      std::string key;
      if (!parse_string(key)) return false;
      skip_white_space();
      if (!take(':')) return error("malformed JSON: expected `:`");
      skip_white_space();
      json value;
      if (!parse_value(value, depth)) return false;
      // When a key is repeated the last value wins. Rule objects in a rules file do not take this
      // path and reject repeated fields instead.
      out[key] = std::move(value);
      if (!separator('}', done)) return false;
    }
    return true;
  }

  // Builds a 16-bit unit from exactly four hex digits of either case, shifting in four bits per
  // digit: 00e9 gives 0xE9. The length test comes first, so the loop cannot read past the text.
  bool parse_hex4(uint32_t& unit) {
    if (text_.size() - at_ < 4) return error("malformed JSON: invalid \\u escape");
    unit = 0;
    for (int i = 0; i < 4; ++i) {
      const char c = text_[at_++];
      unit <<= 4;
      if (c >= '0' && c <= '9') {
        unit |= static_cast<uint32_t>(c - '0');
      } else if (c >= 'a' && c <= 'f') {
        unit |= static_cast<uint32_t>(c - 'a' + 10);
      } else if (c >= 'A' && c <= 'F') {
        unit |= static_cast<uint32_t>(c - 'A' + 10);
      } else {
        return error("malformed JSON: invalid \\u escape");
      }
    }
    return true;
  }

  bool parse_unicode_escape(std::string& out) {
    uint32_t unit = 0;
    if (!parse_hex4(unit)) return false;
    // A low surrogate may only follow a high one. Encoding it on its own would produce invalid
    // UTF-8.
    if (unit >= 0xDC00 && unit <= 0xDFFF) return error("malformed JSON: lone surrogate");
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      uint32_t low = 0;
      // The conditions run left to right and consume input as they go, so `low` is compared only
      // after it has been read successfully.
      if (!take('\\') || !take('u') || !parse_hex4(low) || low < 0xDC00 || low > 0xDFFF) {
        return error("malformed JSON: lone surrogate");
      }
      // Each half carries ten bits. For D83D followed by DE00 this is 0x10000 + (0x3D << 10) +
      // 0x200 = 0x1F600.
      unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
    }
    append_utf8(out, unit);
    return true;
  }

  // Picks one to four bytes by the size of the code point, with six payload bits in each
  // continuation byte. 0xE9 becomes C3 A9, 0x20AC becomes E2 82 AC and 0x1F600 becomes F0 9F 98
  // 80. The caller has already ruled out surrogates.
  static void append_utf8(std::string& out, uint32_t code_point) {
    if (code_point < 0x80) {
      out += static_cast<char>(code_point);
    } else if (code_point < 0x800) {
      out += static_cast<char>(0xC0 | (code_point >> 6));
      out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else if (code_point < 0x10000) {
      out += static_cast<char>(0xE0 | (code_point >> 12));
      out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code_point & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (code_point >> 18));
      out += static_cast<char>(0x80 | ((code_point >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((code_point >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (code_point & 0x3F));
    }
  }

  bool parse_escape(std::string& out) {
    ++at_;  // '\'
    if (at_end()) return error("malformed JSON: unterminated string");
    const char c = text_[at_++];
    switch (c) {
      case '"':
      case '\\':
      case '/':
        out += c;
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        return parse_unicode_escape(out);
      default:
        // Steps back so that the error position is the unknown escape character itself.
        --at_;
        return error("malformed JSON: invalid escape");
    }
  }

  // Consumes a run of decimal digits and returns its length; callers treat zero as a missing
  // number part.
  size_t digits() {
    const size_t start = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') ++at_;
    return at_ - start;
  }

  bool parse_number(json& out) {
    const size_t start = at_;
    take('-');
    // After a leading zero no further digits are taken, so 01 is read as 0 and the leftover 1
    // fails in the caller's separator or end-of-text check.
    if (take('0')) {
      // a leading zero stands alone
    } else if (digits() == 0) {
      // Moves back over a minus sign that has no digits after it, so the error points at the start
      // of the supposed value.
      at_ = start;
      return error("malformed JSON: expected a value");
    }
    bool integer = true;
    if (take('.')) {
      integer = false;
      if (digits() == 0) return error("malformed JSON: expected a digit after `.`");
    }
    if (take('e') || take('E')) {
      // An exponent makes the number a float even when its value is whole, so 1e2 is refused by
      // integer fields.
      integer = false;
      if (!take('+')) take('-');
      if (digits() == 0) return error("malformed JSON: expected a digit in the exponent");
    }
    const std::string_view literal = text_.substr(start, at_ - start);
    // Integers too large for both 64-bit types fall through and are stored as doubles, which
    // integer fields then reject by type.
    if (integer && store_integer(literal, out)) return true;
    double real = 0;
    const auto parsed = std::from_chars(literal.data(), literal.data() + literal.size(), real);
    if (parsed.ec == std::errc::result_out_of_range) {
      real = literal.front() == '-' ? -std::numeric_limits<double>::max()
                                    : std::numeric_limits<double>::max();
    }
    out = real;
    return true;
  }

  // Keeps integers apart from floats as nlohmann's own parser does.
  static bool store_integer(std::string_view literal, json& out) {
    const char* end = literal.data() + literal.size();
    int64_t signed_value = 0;
    // Signed is tried first, so anything within the int64 range is stored as a signed integer.
    // 9223372036854775808 does not fit and takes the unsigned branch below; as_int64 copes with
    // both forms.
    if (std::from_chars(literal.data(), end, signed_value).ec == std::errc{}) {
      out = signed_value;
      return true;
    }
    uint64_t unsigned_value = 0;
    if (literal.front() != '-' &&
        std::from_chars(literal.data(), end, unsigned_value).ec == std::errc{}) {
      out = unsigned_value;
      return true;
    }
    return false;
  }

  std::string_view text_;
  size_t at_ = 0;
  std::string error_;
  size_t error_at_ = 0;
};

// Returns a pointer into kRuleFields itself, not a copy, because the caller subtracts the start of
// the table to get the row index. Null means the key is not a rule field.
const Field<Rule>* rule_field(std::string_view key) {
  for (const Field<Rule>& field : kRuleFields) {
    if (field.name == key) return &field;
  }
  return nullptr;
}

// One rule object of a rules file, read member by member so that a repeated field or a bad
// value is reported where it stands.
bool read_rule_object(Reader& reader, Rule& rule) {
  constexpr int kDepth = 2;  // the file's array, then this object
  reader.take('{');
  rule = Rule{};
  std::array<bool, kRuleFields.size()> seen{};
  reader.skip_white_space();
  bool done = reader.take('}');
  while (!done) {
    std::string key;
    if (!reader.parse_string(key)) return false;
    const Field<Rule>* field = rule_field(key);
    // The 0 for an unknown key is only a filler; each use of the index is guarded by a test of
    // `field`.
    const size_t index = field ? static_cast<size_t>(field - kRuleFields.data()) : 0;
    if (field && seen[index]) return reader.error("duplicate field `" + key + "`");
    reader.skip_white_space();
    if (!reader.take(':')) return reader.error("malformed JSON: expected `:`");
    reader.skip_white_space();
    json value;
    // Values of unknown keys are parsed too, so they must be well-formed JSON, but they are then
    // dropped.
    if (!reader.parse_value(value, kDepth)) return false;
    if (field) {
      seen[index] = true;
      if (auto read = field->read(rule, value, field->name); !read) {
        // The value has been consumed by now, so the reported column is the one just after it.
        return reader.error(read.error());
      }
    }
    if (!reader.separator('}', done)) return false;
  }
  // Runs after the closing brace, since only then is it known which fields are absent. The first
  // one missing in table order is named, so an empty object gives "missing field `name`".
  for (size_t i = 0; i < kRuleFields.size(); ++i) {
    if (kRuleFields[i].required && !seen[i]) {
      return reader.error(missing_field(kRuleFields[i].name));
    }
  }
  return true;
}

// Objects take the member-by-member path. Anything else is parsed whole and handed to read_rule,
// which accepts a rule in array form and rejects other types.
bool read_rule_element(Reader& reader, Rule& rule) {
  if (reader.peek_is('{')) return read_rule_object(reader, rule);
  json value;
  // The depth is 1 because only the file's outer array encloses this element.
  if (!reader.parse_value(value, 1)) return false;
  auto read = read_rule(value);
  if (!read) return reader.error(read.error());
  rule = std::move(*read);
  return true;
}

bool read_rules(Reader& reader, std::vector<Rule>& rules) {
  reader.skip_white_space();
  if (!reader.take('[')) return reader.error("expected a JSON array of rules");
  reader.skip_white_space();
  // An empty array is valid and yields no rules. Otherwise the loop ends when separator sees the
  // closing bracket and sets `done`.
  bool done = reader.take(']');
  while (!done) {
    Rule rule;
    if (!read_rule_element(reader, rule)) return false;
    rules.push_back(std::move(rule));
    if (!reader.separator(']', done)) return false;
  }
  reader.skip_white_space();
  // Without this test, anything after the closing bracket would be silently dropped.
  if (!reader.at_end()) return reader.error("trailing characters");
  return true;
}

}  // namespace

// All or nothing: if one rule fails, the rules read before it are discarded and only the error
// with its position is returned.
Result<std::vector<Rule>> read_rules_file(std::string_view text) {
  Reader reader(text);
  std::vector<Rule> rules;
  if (!read_rules(reader, rules)) return fail(reader.error_with_position());
  return rules;
}

Result<json> parse_json(std::string_view text) {
  Reader reader(text);
  json value;
  reader.skip_white_space();
  // Starts at depth 0 because nothing encloses the top-level value, which may be of any JSON type.
  if (reader.parse_value(value, 0)) {
    reader.skip_white_space();
    if (reader.at_end()) return value;
    // Parsing succeeded up to here, so no earlier message is held and this one is recorded at the
    // first leftover character.
    reader.error("trailing characters");
  }
  return fail(reader.error_with_position());
}

}  // namespace kavro::db
