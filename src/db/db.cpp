#include "db/db.hpp"

namespace kavro::db {
namespace {
Result<void> not_ready() { return fail("not implemented"); }
}  // namespace

namespace detail {
Database* shared_database() noexcept { return nullptr; }
}  // namespace detail

Statement::Statement(sqlite3* connection, sqlite3_stmt* statement) noexcept
    : connection_(connection), statement_(statement) {}
Statement::Statement(Statement&& other) noexcept
    : connection_(other.connection_), statement_(other.statement_) {
  other.statement_ = nullptr;
}
Statement& Statement::operator=(Statement&&) noexcept { return *this; }
Statement::~Statement() = default;
Result<void> Statement::bind(int, int64_t) { return not_ready(); }
Result<void> Statement::bind(int, std::string_view) { return not_ready(); }
Result<void> Statement::bind(int, const std::optional<std::string>&) { return not_ready(); }
Result<void> Statement::bind(int, const std::optional<int64_t>&) { return not_ready(); }
Result<void> Statement::bind_null(int) { return not_ready(); }
Result<bool> Statement::step() { return fail("not implemented"); }
Result<int64_t> Statement::run() { return fail("not implemented"); }
bool Statement::is_null(int) const { return true; }
Result<int64_t> Statement::column_int64(int) const { return fail("not implemented"); }
Result<int32_t> Statement::column_int32(int) const { return fail("not implemented"); }
Result<bool> Statement::column_bool(int) const { return fail("not implemented"); }
Result<std::string> Statement::column_text(int) const { return fail("not implemented"); }
Result<std::optional<std::string>> Statement::column_optional_text(int) const {
  return fail("not implemented");
}
Result<Statement> Connection::prepare(std::string_view) { return fail("not implemented"); }
Result<int64_t> Connection::execute(std::string_view) { return fail("not implemented"); }
int64_t Connection::last_insert_rowid() const { return 0; }
Result<Transaction> Transaction::begin(Connection&) { return fail("not implemented"); }
Transaction::Transaction(Transaction&& other) noexcept : connection_(other.connection_) {
  other.connection_ = nullptr;
}
Transaction::~Transaction() = default;
Result<void> Transaction::commit() { return not_ready(); }
Result<std::unique_ptr<Database>> Database::open(const std::string&, Journal) {
  return fail("not implemented");
}
Database::~Database() = default;

std::optional<std::string> data_dir() { return std::nullopt; }
Result<void> create_data_dir(const std::string&) { return not_ready(); }
Result<void> init_db(const std::string&) { return not_ready(); }
Result<void> insert_default_rules() { return fail(std::string(kNotInitialized)); }
#ifdef KAVRO_TEST_HOOKS
void reset_db_for_tests() {}
#endif
Result<std::vector<Rule>> get_rules() { return fail(std::string(kNotInitialized)); }
Result<int64_t> add_rule(const Rule&) { return fail(std::string(kNotInitialized)); }
Result<void> update_rule(const Rule&) { return fail(std::string(kNotInitialized)); }
Result<void> delete_rule(int64_t) { return fail(std::string(kNotInitialized)); }
Result<void> delete_all_rules() { return fail(std::string(kNotInitialized)); }
Result<std::vector<WatchedFolder>> get_watched_folders() {
  return fail(std::string(kNotInitialized));
}
Result<int64_t> add_watched_folder(const std::string&, const std::string&) {
  return fail(std::string(kNotInitialized));
}
Result<void> update_folder_mode(int64_t, const std::string&) {
  return fail(std::string(kNotInitialized));
}
Result<void> remove_watched_folder(int64_t) { return fail(std::string(kNotInitialized)); }
Result<AppSettings> get_settings() { return fail(std::string(kNotInitialized)); }
Result<void> update_settings(const AppSettings&) { return fail(std::string(kNotInitialized)); }
Result<int64_t> log_action(const ActionLog&) { return fail(std::string(kNotInitialized)); }
Result<std::vector<ActionLog>> get_recent_logs(int64_t) {
  return fail(std::string(kNotInitialized));
}
Result<std::vector<WeeklyCount>> get_weekly_stats() { return fail(std::string(kNotInitialized)); }
Result<std::vector<UndoableLog>> get_undoable_logs() { return fail(std::string(kNotInitialized)); }
Result<void> clear_logs() { return fail(std::string(kNotInitialized)); }
Result<void> insert_default_rules(Connection&) { return not_ready(); }
Result<std::vector<Rule>> get_rules(Connection&) { return fail("not implemented"); }
Result<int64_t> add_rule(Connection&, const Rule&) { return fail("not implemented"); }
Result<void> update_rule(Connection&, const Rule&) { return not_ready(); }
Result<void> delete_rule(Connection&, int64_t) { return not_ready(); }
Result<void> delete_all_rules(Connection&) { return not_ready(); }
Result<std::vector<WatchedFolder>> get_watched_folders(Connection&) {
  return fail("not implemented");
}
Result<int64_t> add_watched_folder(Connection&, const std::string&, const std::string&) {
  return fail("not implemented");
}
Result<void> update_folder_mode(Connection&, int64_t, const std::string&) { return not_ready(); }
Result<void> remove_watched_folder(Connection&, int64_t) { return not_ready(); }
Result<AppSettings> get_settings(Connection&) { return fail("not implemented"); }
Result<void> update_settings(Connection&, const AppSettings&) { return not_ready(); }
Result<int64_t> log_action(Connection&, const ActionLog&) { return fail("not implemented"); }
Result<std::vector<ActionLog>> get_recent_logs(Connection&, int64_t) {
  return fail("not implemented");
}
Result<std::vector<WeeklyCount>> get_weekly_stats(Connection&) { return fail("not implemented"); }
Result<std::vector<UndoableLog>> get_undoable_logs(Connection&) { return fail("not implemented"); }
Result<void> clear_logs(Connection&) { return not_ready(); }
Result<int64_t> mark_log_undone(Connection&, int64_t) { return fail("not implemented"); }
Result<void> prepare_schema(Connection&) { return not_ready(); }

}  // namespace kavro::db
