// SQLite behind one lock; statements are small, so serialising them costs little next to HTTP.
#include "devservice/service_store.h"

#include "common/md5.h"
#include "devservice/password_hash.h"

#include <sqlite3.h>

#include <algorithm>

namespace norvela::devservice {
namespace {

// Prepared statement with bound parameters, finalised when it goes out of scope.
class Statement {
public:
    // A failed prepare leaves m_stmt null instead of throwing. The methods then see an error code
    // from step(), so bad SQL surfaces as "no row" or a failed write, not as a separate error.
    Statement(sqlite3* db, const char* sql) { sqlite3_prepare_v2(db, sql, -1, &m_stmt, nullptr); }
    // Finalising a null statement is a harmless no-op in SQLite, so a failed prepare needs no
    // special case here.
    ~Statement() { sqlite3_finalize(m_stmt); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return m_stmt != nullptr; }
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so callers may pass
    // temporaries such as the result of sessionDigest(). The length is passed explicitly, so the
    // view needs no terminating zero. A view whose data() is null binds SQL NULL, not an empty
    // text; pass "" where an empty text is meant.
    Statement& text(int index, std::string_view value) {
        sqlite3_bind_text(m_stmt, index, value.data(), static_cast<int>(value.size()), SQLITE_TRANSIENT);
        return *this;
    }
    Statement& integer(int index, std::int64_t value) {
        sqlite3_bind_int64(m_stmt, index, value);
        return *this;
    }
    Statement& null(int index) {
        sqlite3_bind_null(m_stmt, index);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error code; an unprepared statement reports SQLITE_MISUSE.
    int step() { return m_stmt ? sqlite3_step(m_stmt) : SQLITE_MISUSE; }
    // For statements that return no rows. A SELECT that finds something stops at SQLITE_ROW and
    // would count as failed here. An UPDATE or DELETE that matches no row still counts as success.
    bool run() { return step() == SQLITE_DONE; }
    std::int64_t columnInt(int col) { return sqlite3_column_int64(m_stmt, col); }
    bool columnNull(int col) { return sqlite3_column_type(m_stmt, col) == SQLITE_NULL; }
    // The pointer belongs to SQLite and lasts only until the next step or the finalise, hence the
    // copy. Asking for the text before the byte count matters, because the count then refers to
    // the UTF-8 form just produced. SQL NULL becomes an empty string.
    std::string columnText(int col) {
        const auto* p = sqlite3_column_text(m_stmt, col);
        return p ? std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(sqlite3_column_bytes(m_stmt, col)))
                 : std::string();
    }

private:
    sqlite3_stmt* m_stmt = nullptr;
};

// Runs at each open, so every statement must be harmless when repeated. IF NOT EXISTS skips a
// table that is already there without comparing columns: a column added here does not reach an
// existing database file.
constexpr const char* kSchema = R"SQL(
CREATE TABLE IF NOT EXISTS accounts (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  username TEXT NOT NULL UNIQUE,
  phone TEXT NOT NULL DEFAULT '',
  pass_salt TEXT NOT NULL,
  pass_hash TEXT NOT NULL,
  pass_iterations INTEGER NOT NULL,
  vip_time INTEGER NOT NULL DEFAULT 0,
  vip_offset INTEGER,
  purchased INTEGER NOT NULL DEFAULT 1,
  last_login INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS sessions (
  id_hash TEXT PRIMARY KEY,
  account_id INTEGER NOT NULL REFERENCES accounts(id),
  device_id TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  last_seen INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS registrations (
  cookie_hash TEXT PRIMARY KEY,
  picture_hash TEXT NOT NULL DEFAULT '',
  phone TEXT NOT NULL DEFAULT '',
  sms_hash TEXT NOT NULL DEFAULT '',
  sms_sent_at INTEGER NOT NULL DEFAULT 0,
  failed_attempts INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS terminals (
  account_id INTEGER NOT NULL,
  device_id TEXT NOT NULL,
  process_count INTEGER NOT NULL,
  last_seen INTEGER NOT NULL,
  PRIMARY KEY (account_id, device_id));
CREATE TABLE IF NOT EXISTS usage_records (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id INTEGER NOT NULL,
  username TEXT NOT NULL,
  procname TEXT NOT NULL,
  ip TEXT NOT NULL,
  area TEXT NOT NULL,
  begintime INTEGER NOT NULL,
  timeused INTEGER NOT NULL,
  received_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS feedback (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  account_id INTEGER,
  device_id TEXT NOT NULL,
  category INTEGER NOT NULL,
  game_name TEXT NOT NULL,
  game_type TEXT NOT NULL,
  content TEXT NOT NULL,
  received_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS update_reports (
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  from_version TEXT NOT NULL,
  to_version TEXT NOT NULL,
  result TEXT NOT NULL,
  detail TEXT NOT NULL,
  received_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS read_marks (
  account_id INTEGER NOT NULL,
  notice_id INTEGER NOT NULL,
  read_at INTEGER NOT NULL,
  PRIMARY KEY (account_id, notice_id));
)SQL";

// readAccount() picks these columns by position, so the order here and the indexes there must
// change together. The trailing space lets accountWhere() append its WHERE clause directly.
constexpr const char* kAccountColumns =
    "SELECT id, username, phone, vip_time, vip_offset, purchased, last_login, created_at FROM accounts ";

// Expects a statement built from kAccountColumns and standing on a row.
Account readAccount(Statement& st) {
    Account a;
    a.id = st.columnInt(0);
    a.username = st.columnText(1);
    a.phone = st.columnText(2);
    a.vipTime = st.columnInt(3);
    // A NULL vip_offset must stay an empty optional. Read as an integer it would be 0, and
    // Account::vipTimeAt() would then put the end of membership at the current moment and ignore
    // vip_time.
    if (!st.columnNull(4)) a.vipOffset = st.columnInt(4);
    a.purchased = static_cast<int>(st.columnInt(5));
    a.lastLogin = st.columnInt(6);
    a.createdAt = st.columnInt(7);
    return a;
}

// Createsession, liveSession and endSession must all derive the key this way, as id_hash holds
// this digest and a lookup by the plain id finds nothing. Changing the prefix ends every stored
// session.
std::string sessionDigest(std::string_view sessionId) { return md5Hex(std::string("session:") + std::string(sessionId)); }

}  // namespace

// sqlite3_close refuses while statements are still open. Each Statement here is local to one
// method, so none outlives its call.
ServiceStore::~ServiceStore() {
    if (m_db) sqlite3_close(m_db);
}

// Has to succeed before the other methods are of use. On either failure path the handle is closed
// and m_db returns to null, so the destructor does not close it a second time.
bool ServiceStore::open(const std::string& path, std::string* error) {
    std::lock_guard guard(m_dbLock);
    if (sqlite3_open_v2(path.c_str(), &m_db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX, nullptr) !=
        SQLITE_OK) {
        // SQLite usually hands back a handle even when opening fails, and the error text lives in
        // it. The text is therefore copied before the close below; a null handle means the handle
        // itself could not be allocated.
        if (error) *error = m_db ? sqlite3_errmsg(m_db) : "out of memory";
        if (m_db) sqlite3_close(m_db);
        m_db = nullptr;
        return false;
    }
    // Waits up to 5000 ms for a lock held by another connection to the file before giving up. It
    // is set before the setup script, which itself needs to write.
    sqlite3_busy_timeout(m_db, 5000);
    char* message = nullptr;
    // The schema is a fixed text; nothing from outside goes into it.
    const std::string setup = std::string("PRAGMA journal_mode=WAL; PRAGMA synchronous=NORMAL;") + kSchema;
    if (sqlite3_exec(m_db, setup.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
        if (error) *error = message ? message : "cannot create the tables";
        // The message was allocated by SQLite and must go back through sqlite3_free; passing null
        // is allowed.
        sqlite3_free(message);
        sqlite3_close(m_db);
        m_db = nullptr;
        return false;
    }
    return true;
}

// Shared lookup behind accountByName and accountById. The clause is pasted into the SQL, so it
// must be a fixed text from this class with the searched value left as ?1; byText selects which of
// the two values is bound there.
std::optional<Account> ServiceStore::accountWhere(const char* where, std::string_view text, std::int64_t number,
                                                  bool byText) {
    // The guard is declared before the statement, so destruction in reverse order finalises the
    // statement while the lock is still held. The other methods keep the same order.
    std::lock_guard guard(m_dbLock);
    Statement st(m_db, (std::string(kAccountColumns) + where).c_str());
    if (byText)
        st.text(1, text);
    else
        st.integer(1, number);
    if (st.step() != SQLITE_ROW) return std::nullopt;
    return readAccount(st);
}

std::optional<Account> ServiceStore::accountByName(std::string_view username) {
    return accountWhere("WHERE username = ?1", username, 0, true);
}

std::optional<Account> ServiceStore::accountById(std::int64_t id) { return accountWhere("WHERE id = ?1", {}, id, false); }

// Works in three stages: copy salt, hash and iteration count under the lock, compute the hash
// without it, then load the full account. The last stage takes the lock again through
// accountByName, so it must stay outside the inner block: std::mutex is not recursive.
std::optional<Account> ServiceStore::checkPassword(std::string_view username, std::string_view password) {
    std::string salt, hash;
    std::int64_t iterations = 0;
    bool found = false;
    {
        std::lock_guard guard(m_dbLock);
        Statement st(m_db, "SELECT pass_salt, pass_hash, pass_iterations FROM accounts WHERE username = ?1");
        st.text(1, username);
        if (st.step() == SQLITE_ROW) {
            found = true;
            salt = st.columnText(0);
            hash = st.columnText(1);
            iterations = st.columnInt(2);
        }
    }
    // Hashing takes long on purpose, so it never runs under the store's lock: every other
    // request would wait for it.
    if (!found) {
        // Spend the same effort as a real check so a missing name answers no faster.
        pbkdf2Md5Hex(password, "no-such-account", kPasswordIterations);
        return std::nullopt;
    }
    // Guards the cast to int below and bounds the time one check can take. A row with a count
    // outside 1 to 10,000,000 never matches any password.
    if (iterations < 1 || iterations > 10'000'000) return std::nullopt;
    // Uses the count stored with the account, not kPasswordIterations, so changing that constant
    // leaves existing accounts able to log in.
    if (!constantTimeEquals(pbkdf2Md5Hex(password, salt, static_cast<int>(iterations)), hash)) return std::nullopt;
    return accountByName(username);
}

std::optional<std::int64_t> ServiceStore::createAccount(const NewAccount& account, std::int64_t now) {
    // Salt and hash are computed before the lock is taken, for the same reason as in
    // checkPassword: the slow hash must not hold up other requests.
    const std::string salt = randomHex(16);
    const std::string hash = pbkdf2Md5Hex(account.password, salt, kPasswordIterations);
    std::lock_guard guard(m_dbLock);
    Statement st(m_db,
                 "INSERT INTO accounts (username, phone, pass_salt, pass_hash, pass_iterations, vip_time, vip_offset, "
                 "purchased, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)");
    st.text(1, account.username).text(2, account.phone).text(3, salt).text(4, hash).integer(5, kPasswordIterations);
    st.integer(6, account.vipTime);
    // Parameter 7 is written either way: NULL marks an ordinary account whose end is vip_time, a
    // number marks one whose end moves with the clock.
    if (account.vipOffset)
        st.integer(7, *account.vipOffset);
    else
        st.null(7);
    st.integer(8, account.purchased).integer(9, now);
    if (!st.run()) return std::nullopt;  // the UNIQUE name refuses a duplicate
    // The row id is kept per connection and all threads share this one, so it has to be read
    // before the lock is released; otherwise another thread's insert could replace it.
    return sqlite3_last_insert_rowid(m_db);
}

// An unknown id changes nothing and is not reported.
void ServiceStore::setLastLogin(std::int64_t accountId, std::int64_t now) {
    std::lock_guard guard(m_dbLock);
    Statement st(m_db, "UPDATE accounts SET last_login = ?1 WHERE id = ?2");
    st.integer(1, now).integer(2, accountId).run();
}

// Returns false when the account does not exist or the update fails.
bool ServiceStore::extendMembership(std::int64_t accountId, std::int64_t seconds, std::int64_t now) {
    // Read and write under one lock so two payments at once both count.
    std::lock_guard guard(m_dbLock);
    Statement read(m_db, "SELECT vip_time, vip_offset FROM accounts WHERE id = ?1");
    read.integer(1, accountId);
    if (read.step() != SQLITE_ROW) return false;
    // Column 1 is vip_offset. Set, it gives the end as seen now: with now = 1000 and an offset of
    // 200 the current end is 1200.
    const std::int64_t current = read.columnNull(1) ? read.columnInt(0) : now + read.columnInt(1);
    // Remaining time is kept and a lapsed membership restarts from now. With now = 1000 and 100
    // seconds added, an end of 1500 becomes 1600, while an end of 400 becomes 1100.
    const std::int64_t end = std::max(now, current) + seconds;
    // Clearing vip_offset is essential: while it is set, Account::vipTimeAt() ignores vip_time and
    // the added time would have no effect.
    Statement st(m_db, "UPDATE accounts SET vip_time = ?1, vip_offset = NULL WHERE id = ?2");
    return st.integer(1, end).integer(2, accountId).run();
}

// Returns the plain id, which cannot be recovered from the table later, or an empty string when
// the insert fails.
std::string ServiceStore::createSession(std::int64_t accountId, std::string_view deviceId, std::int64_t now) {
    const std::string id = randomHex(16);
    std::lock_guard guard(m_dbLock);
    {
        Statement drop(m_db, "DELETE FROM sessions WHERE account_id = ?1 AND device_id = ?2");
        drop.integer(1, accountId).text(2, deviceId).run();
    }
    {
        // Removes idle sessions of all accounts, which is what keeps the table from growing.
        // liveSession() only refuses them and leaves the row in place.
        Statement stale(m_db, "DELETE FROM sessions WHERE last_seen < ?1");
        stale.integer(1, now - kSessionIdleSeconds).run();
    }
    Statement st(m_db,
                 "INSERT INTO sessions (id_hash, account_id, device_id, created_at, last_seen) VALUES (?1, ?2, ?3, ?4, ?4)");
    st.text(1, sessionDigest(id)).integer(2, accountId).text(3, deviceId).integer(4, now);
    return st.run() ? id : std::string();
}

// Gives nothing for an empty, unknown or idle id. Each successful call moves last_seen forward, so
// the idle limit counts from the last use, not from the login.
std::optional<Session> ServiceStore::liveSession(std::string_view sessionId, std::int64_t now) {
    if (sessionId.empty()) return std::nullopt;
    const std::string digest = sessionDigest(sessionId);
    std::lock_guard guard(m_dbLock);
    Statement st(m_db, "SELECT account_id, device_id, created_at, last_seen FROM sessions WHERE id_hash = ?1");
    st.text(1, digest);
    if (st.step() != SQLITE_ROW) return std::nullopt;
    Session s{st.columnInt(0), st.columnText(1), st.columnInt(2), st.columnInt(3)};
    // Exactly kSessionIdleSeconds of silence still passes; one second more does not. The clean-up
    // in createSession uses the same boundary.
    if (s.lastSeen < now - kSessionIdleSeconds) return std::nullopt;
    Statement touch(m_db, "UPDATE sessions SET last_seen = ?1 WHERE id_hash = ?2");
    touch.integer(1, now).text(2, digest).run();
    s.lastSeen = now;
    return s;
}

void ServiceStore::endSession(std::string_view sessionId) {
    std::lock_guard guard(m_dbLock);
    Statement st(m_db, "DELETE FROM sessions WHERE id_hash = ?1");
    st.text(1, sessionDigest(sessionId)).run();
}

// The caller must already hold m_dbLock; locking it here as well would deadlock.
int ServiceStore::liveCountLocked(std::int64_t accountId, std::string_view exceptDevice, std::int64_t now) {
    Statement st(m_db,
                 "SELECT COALESCE(SUM(process_count), 0) FROM terminals WHERE account_id = ?1 AND device_id <> ?2 "
                 "AND last_seen >= ?3");
    // With now = 1000 and the limit of 120 seconds, devices last seen at 880 or later count.
    // COALESCE in the query turns the NULL that SUM yields over no rows into 0.
    st.integer(1, accountId).text(2, exceptDevice).integer(3, now - kTerminalStaleSeconds);
    return st.step() == SQLITE_ROW ? static_cast<int>(st.columnInt(0)) : 0;
}

// Decides whether a device may run `requested` processes and records the number if so. Counting
// and writing share one lock, so two devices asking at once cannot both take the last free place.
// `requested` is the device's new total, not an increase.
TerminalVerdict ServiceStore::checkTerminal(std::int64_t accountId, std::string_view deviceId, int requested,
                                            int purchased, bool membershipActive, std::int64_t now) {
    std::lock_guard guard(m_dbLock);
    const int others = liveCountLocked(accountId, deviceId, now);
    int current = 0;
    {
        // A stale row is treated as 0, so a device returning after a long silence has to fit
        // within the purchased number again.
        Statement st(m_db, "SELECT process_count FROM terminals WHERE account_id = ?1 AND device_id = ?2 AND last_seen >= ?3");
        st.integer(1, accountId).text(2, deviceId).integer(3, now - kTerminalStaleSeconds);
        if (st.step() == SQLITE_ROW) current = static_cast<int>(st.columnInt(0));
    }
    // Fewer processes are always accepted: the client reports processes that ended.
    const bool allowed = requested <= current || (membershipActive && others + requested <= purchased);
    // With purchased = 3, two processes on other devices and none here, a request for 1 passes (2
    // + 1 <= 3) and a request for 2 is refused. An inactive membership can only keep or lower its
    // count.
    if (allowed) {
        Statement st(m_db,
                     "INSERT INTO terminals (account_id, device_id, process_count, last_seen) VALUES (?1, ?2, ?3, ?4) "
                     "ON CONFLICT(account_id, device_id) DO UPDATE SET process_count = ?3, last_seen = ?4");
        st.integer(1, accountId).text(2, deviceId).integer(3, requested).integer(4, now).run();
        current = requested;
    }
    // After a refusal `current` is still the earlier count and the row is untouched, so the caller
    // learns what is in force, not what was asked for.
    return {allowed, others + current, current};
}

// Only refreshes an existing row; a device that never passed checkTerminal stays unrecorded.
int ServiceStore::terminalHeartbeat(std::int64_t accountId, std::string_view deviceId, std::int64_t now) {
    std::lock_guard guard(m_dbLock);
    Statement st(m_db, "UPDATE terminals SET last_seen = ?1 WHERE account_id = ?2 AND device_id = ?3");
    st.integer(1, now).integer(2, accountId).text(3, deviceId).run();
    // The empty exception leaves this device in the sum. It must be "" and not a default view,
    // which would bind NULL, and a comparison with NULL matches no row.
    return liveCountLocked(accountId, "", now);
}

void ServiceStore::clearTerminal(std::int64_t accountId, std::string_view deviceId) {
    std::lock_guard guard(m_dbLock);
    Statement st(m_db, "DELETE FROM terminals WHERE account_id = ?1 AND device_id = ?2");
    st.integer(1, accountId).text(2, deviceId).run();
}

// Starts or restarts the registration belonging to a cookie, after clearing expired ones of all
// cookies. On a restart sms_sent_at is not reset, so the time of the last SMS remains readable
// through registration().
void ServiceStore::putPictureCode(std::string_view cookieHash, std::string_view pictureHash, std::int64_t now) {
    std::lock_guard guard(m_dbLock);
    {
        Statement stale(m_db, "DELETE FROM registrations WHERE created_at < ?1");
        stale.integer(1, now - kRegistrationSeconds).run();
    }
    // A new picture starts the registration over: an SMS code sent for the old one is void.
    Statement st(m_db,
                 "INSERT INTO registrations (cookie_hash, picture_hash, created_at) VALUES (?1, ?2, ?3) "
                 "ON CONFLICT(cookie_hash) DO UPDATE SET picture_hash = ?2, phone = '', sms_hash = '', "
                 "failed_attempts = 0, created_at = ?3");
    st.text(1, cookieHash).text(2, pictureHash).integer(3, now).run();
}

// Checks the age itself, since expired rows stay until the next putPictureCode. A registration
// created at 1000 is found up to and including 2800.
std::optional<Registration> ServiceStore::registration(std::string_view cookieHash, std::int64_t now) {
    std::lock_guard guard(m_dbLock);
    Statement st(m_db,
                 "SELECT picture_hash, phone, sms_hash, sms_sent_at, failed_attempts, created_at FROM registrations "
                 "WHERE cookie_hash = ?1 AND created_at >= ?2");
    st.text(1, cookieHash).integer(2, now - kRegistrationSeconds);
    if (st.step() != SQLITE_ROW) return std::nullopt;
    return Registration{st.columnText(0), st.columnText(1), st.columnText(2), st.columnInt(3),
                        static_cast<int>(st.columnInt(4)), st.columnInt(5)};
}

// Needs the row made by putPictureCode; without it nothing is stored and nothing is reported.
// created_at stays as it is, so sending an SMS does not prolong the registration.
void ServiceStore::putSmsCode(std::string_view cookieHash, std::string_view phone, std::string_view smsHash,
                              std::int64_t now) {
    std::lock_guard guard(m_dbLock);
    Statement st(m_db, "UPDATE registrations SET phone = ?1, sms_hash = ?2, sms_sent_at = ?3 WHERE cookie_hash = ?4");
    st.text(1, phone).text(2, smsHash).integer(3, now).text(4, cookieHash).run();
}

// Increment and read happen under one lock, so concurrent failures each get their own number. An
// unknown cookie gives 0.
int ServiceStore::countFailure(std::string_view cookieHash) {
    std::lock_guard guard(m_dbLock);
    {
        Statement st(m_db, "UPDATE registrations SET failed_attempts = failed_attempts + 1 WHERE cookie_hash = ?1");
        st.text(1, cookieHash).run();
    }
    Statement st(m_db, "SELECT failed_attempts FROM registrations WHERE cookie_hash = ?1");
    st.text(1, cookieHash);
    return st.step() == SQLITE_ROW ? static_cast<int>(st.columnInt(0)) : 0;
}

void ServiceStore::dropRegistration(std::string_view cookieHash) {
    std::lock_guard guard(m_dbLock);
    Statement st(m_db, "DELETE FROM registrations WHERE cookie_hash = ?1");
    st.text(1, cookieHash).run();
}

// The user name is stored as the row supplies it, next to the account id, and is not looked up in
// accounts.
bool ServiceStore::addUsageRecord(std::int64_t accountId, const UsageRecordRow& row, std::int64_t now) {
    std::lock_guard guard(m_dbLock);
    Statement st(m_db,
                 "INSERT INTO usage_records (account_id, username, procname, ip, area, begintime, timeused, received_at) "
                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
    st.integer(1, accountId).text(2, row.username).text(3, row.procname).text(4, row.ip).text(5, row.area);
    st.integer(6, row.begintime).integer(7, row.timeused).integer(8, now);
    return st.run();
}

bool ServiceStore::addFeedback(const FeedbackRow& row, std::int64_t now) {
    std::lock_guard guard(m_dbLock);
    Statement st(m_db,
                 "INSERT INTO feedback (account_id, device_id, category, game_name, game_type, content, received_at) "
                 "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)");
    // Feedback may come without an account; the column is nullable for this.
    if (row.accountId)
        st.integer(1, *row.accountId);
    else
        st.null(1);
    st.text(2, row.deviceId).integer(3, row.category).text(4, row.gameName).text(5, row.gameType).text(6, row.content);
    st.integer(7, now);
    return st.run();
}

// An error during the loop ends it like the end of the rows, so the set may then be incomplete.
std::set<std::int64_t> ServiceStore::readMarks(std::int64_t accountId) {
    std::lock_guard guard(m_dbLock);
    Statement st(m_db, "SELECT notice_id FROM read_marks WHERE account_id = ?1");
    st.integer(1, accountId);
    std::set<std::int64_t> ids;
    while (st.step() == SQLITE_ROW) ids.insert(st.columnInt(0));
    return ids;
}

// The primary key covers account and notice, so marking a notice again is ignored and the first
// read_at stays.
void ServiceStore::markRead(std::int64_t accountId, std::int64_t noticeId, std::int64_t now) {
    std::lock_guard guard(m_dbLock);
    Statement st(m_db, "INSERT OR IGNORE INTO read_marks (account_id, notice_id, read_at) VALUES (?1, ?2, ?3)");
    st.integer(1, accountId).integer(2, noticeId).integer(3, now).run();
}

// Gives -1 both for a name outside the list and for a failed query, which keeps either apart from
// an empty table's 0. A new table in kSchema must be added to the list to be countable.
std::int64_t ServiceStore::rowCount(std::string_view table) {
    // Table names cannot be bound; only the service's own tables are accepted.
    static const char* const kTables[] = {"accounts", "sessions", "registrations", "terminals",
                                          "usage_records", "feedback", "read_marks", "update_reports"};
    for (const char* known : kTables) {
        if (table != known) continue;
        std::lock_guard guard(m_dbLock);
        // The SQL is built from the matching list entry, not from the argument.
        Statement st(m_db, (std::string("SELECT COUNT(*) FROM ") + known).c_str());
        return st.step() == SQLITE_ROW ? st.columnInt(0) : -1;
    }
    return -1;
}

bool ServiceStore::addUpdateReport(const UpdateReportRow& row, std::int64_t now) {
    std::lock_guard guard(m_dbLock);
    Statement st(m_db, "INSERT INTO update_reports (from_version, to_version, result, detail, received_at) "
                       "VALUES (?1, ?2, ?3, ?4, ?5)");
    st.text(1, row.fromVersion).text(2, row.toVersion).text(3, row.result).text(4, row.detail).integer(5, now);
    return st.run();
}

// Both texts must match exactly as reported. A failed query gives 0 here, not -1 as in rowCount.
std::int64_t ServiceStore::updateReportCount(std::string_view toVersion, std::string_view result) {
    std::lock_guard guard(m_dbLock);
    Statement st(m_db, "SELECT COUNT(*) FROM update_reports WHERE to_version = ?1 AND result = ?2");
    st.text(1, toVersion).text(2, result);
    return st.step() == SQLITE_ROW ? st.columnInt(0) : 0;
}

// Ids only grow, so ordering by id gives the order of insertion.
std::vector<std::string> ServiceStore::feedbackContents() {
    std::lock_guard guard(m_dbLock);
    Statement st(m_db, "SELECT content FROM feedback ORDER BY id");
    std::vector<std::string> out;
    while (st.step() == SQLITE_ROW) out.push_back(st.columnText(0));
    return out;
}

std::vector<std::string> ServiceStore::usageProcessNames() {
    std::lock_guard guard(m_dbLock);
    Statement st(m_db, "SELECT procname FROM usage_records ORDER BY id");
    std::vector<std::string> out;
    while (st.step() == SQLITE_ROW) out.push_back(st.columnText(0));
    return out;
}

}  // namespace norvela::devservice
