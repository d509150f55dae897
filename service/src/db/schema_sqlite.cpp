// The SQLite schema, and bringing an older data folder up to it.
#include "db/schema.hpp"

namespace qv::schema {

// Step 1 on SQLite. Every CREATE has IF NOT EXISTS and the meta seed is INSERT OR IGNORE, so the
// step also succeeds on a folder whose tables already exist, keeping their rows. CREATE TABLE IF
// NOT EXISTS leaves such a table as it is, so it can lack ord or seq, which step 3 checks for. The
// usage triggers measure length(CAST(x AS BLOB)) because length() on text counts characters: a key
// 'é' counts 2 bytes rather than 1, matching octet_length on PostgreSQL.
const char kSqliteTables[] = R"sql(
CREATE TABLE IF NOT EXISTS meta(k TEXT PRIMARY KEY, v TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS people(
  id TEXT PRIMARY KEY,
  display_name TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS devices(
  key TEXT PRIMARY KEY,
  person_id TEXT NOT NULL REFERENCES people(id) ON DELETE CASCADE,
  name TEXT NOT NULL DEFAULT '',
  role TEXT NOT NULL DEFAULT 'full',
  created_at INTEGER NOT NULL,
  last_seen_at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS devices_by_person ON devices(person_id, created_at, key);
CREATE TABLE IF NOT EXISTS removed_keys(key TEXT PRIMARY KEY, removed_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS links(
  id TEXT PRIMARY KEY,
  person_id TEXT NOT NULL REFERENCES people(id) ON DELETE CASCADE,
  secret TEXT NOT NULL UNIQUE,
  code TEXT NOT NULL UNIQUE,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  status TEXT NOT NULL DEFAULT 'open',
  claim_key TEXT, claim_name TEXT, claim_role TEXT, words TEXT,
  claimed_at INTEGER, claim_expires_at INTEGER);
CREATE INDEX IF NOT EXISTS links_person ON links(person_id, status);
CREATE TABLE IF NOT EXISTS carts(
  id TEXT PRIMARY KEY,
  owner TEXT NOT NULL REFERENCES people(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  version INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  last_used_at INTEGER,
  copied_from TEXT,
  taken_down_at INTEGER,
  takedown_reason TEXT);
CREATE INDEX IF NOT EXISTS carts_owner ON carts(owner, created_at);
CREATE INDEX IF NOT EXISTS carts_copied ON carts(copied_from);
CREATE TABLE IF NOT EXISTS versions(
  cart_id TEXT NOT NULL REFERENCES carts(id) ON DELETE CASCADE,
  version INTEGER NOT NULL,
  state TEXT NOT NULL,
  summary TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  size_bytes INTEGER NOT NULL,
  entry TEXT NOT NULL,
  icon TEXT,
  PRIMARY KEY(cart_id, version));
CREATE TABLE IF NOT EXISTS files(
  cart_id TEXT NOT NULL,
  version INTEGER NOT NULL,
  path TEXT NOT NULL,
  ord INTEGER NOT NULL DEFAULT 0,
  data BLOB NOT NULL,
  PRIMARY KEY(cart_id, version, path),
  FOREIGN KEY(cart_id, version) REFERENCES versions(cart_id, version) ON DELETE CASCADE);
CREATE TABLE IF NOT EXISTS edits(
  id TEXT PRIMARY KEY,
  cart_id TEXT NOT NULL REFERENCES carts(id) ON DELETE CASCADE,
  person_id TEXT NOT NULL REFERENCES people(id) ON DELETE CASCADE,
  prompt TEXT NOT NULL,
  brain TEXT NOT NULL,
  status TEXT NOT NULL,
  log TEXT NOT NULL DEFAULT '[]',
  summary TEXT, error TEXT,
  draft_version INTEGER, on_draft INTEGER, base_version INTEGER,
  agent_key TEXT,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  seq INTEGER);
CREATE INDEX IF NOT EXISTS edits_cart ON edits(cart_id, created_at);
CREATE INDEX IF NOT EXISTS edits_status ON edits(status);
CREATE TABLE IF NOT EXISTS rooms(
  id TEXT PRIMARY KEY,
  cart_id TEXT NOT NULL REFERENCES carts(id) ON DELETE CASCADE,
  owner TEXT NOT NULL REFERENCES people(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  state TEXT NOT NULL DEFAULT 'live',
  approve_members INTEGER NOT NULL DEFAULT 0,
  v INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  frozen_at INTEGER,
  delete_after INTEGER);
CREATE INDEX IF NOT EXISTS rooms_cart ON rooms(cart_id);
CREATE INDEX IF NOT EXISTS rooms_owner ON rooms(owner);
CREATE TABLE IF NOT EXISTS members(
  room_id TEXT NOT NULL REFERENCES rooms(id) ON DELETE CASCADE,
  person_id TEXT NOT NULL REFERENCES people(id) ON DELETE CASCADE,
  status TEXT NOT NULL,
  joined_at INTEGER NOT NULL,
  PRIMARY KEY(room_id, person_id));
CREATE INDEX IF NOT EXISTS members_person ON members(person_id);
CREATE TABLE IF NOT EXISTS invites(
  code TEXT PRIMARY KEY,
  room_id TEXT NOT NULL REFERENCES rooms(id) ON DELETE CASCADE,
  created_by TEXT,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS items(
  room_id TEXT NOT NULL REFERENCES rooms(id) ON DELETE CASCADE,
  key TEXT NOT NULL,
  value TEXT NOT NULL,
  v INTEGER NOT NULL,
  by TEXT NOT NULL,
  at INTEGER NOT NULL,
  PRIMARY KEY(room_id, key));
CREATE TABLE IF NOT EXISTS reminders(
  id TEXT PRIMARY KEY,
  room_id TEXT NOT NULL REFERENCES rooms(id) ON DELETE CASCADE,
  at INTEGER NOT NULL,
  title TEXT NOT NULL,
  body TEXT NOT NULL,
  by TEXT NOT NULL,
  created_at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS reminders_at ON reminders(at);
CREATE INDEX IF NOT EXISTS reminders_room ON reminders(room_id, at);
CREATE TABLE IF NOT EXISTS blocks(
  person_id TEXT NOT NULL REFERENCES people(id) ON DELETE CASCADE,
  blocked_id TEXT NOT NULL REFERENCES people(id) ON DELETE CASCADE,
  created_at INTEGER NOT NULL,
  PRIMARY KEY(person_id, blocked_id));
CREATE INDEX IF NOT EXISTS blocks_blocked ON blocks(blocked_id);
CREATE TABLE IF NOT EXISTS store(
  person_id TEXT NOT NULL REFERENCES people(id) ON DELETE CASCADE,
  cart_key TEXT NOT NULL,
  key TEXT NOT NULL,
  value TEXT,
  seq INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  PRIMARY KEY(person_id, cart_key, key));
CREATE INDEX IF NOT EXISTS store_seq ON store(person_id, cart_key, seq);
CREATE TABLE IF NOT EXISTS reports(
  id INTEGER PRIMARY KEY,
  cart_id TEXT NOT NULL, room_id TEXT, reason TEXT NOT NULL, details TEXT NOT NULL,
  reporter TEXT, created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS signals(
  kind TEXT NOT NULL, detail TEXT NOT NULL, day TEXT NOT NULL, count INTEGER NOT NULL,
  PRIMARY KEY(kind, detail, day));
CREATE TABLE IF NOT EXISTS publish_requests(
  id INTEGER PRIMARY KEY,
  cart_id TEXT NOT NULL REFERENCES carts(id) ON DELETE CASCADE,
  person_id TEXT NOT NULL REFERENCES people(id) ON DELETE CASCADE,
  targets TEXT NOT NULL, app_name TEXT NOT NULL, contact TEXT,
  created_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS operator_log(
  id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL, target TEXT NOT NULL, reason TEXT, at INTEGER NOT NULL);
INSERT OR IGNORE INTO meta(k, v) VALUES('store_seq', '0');
CREATE TABLE IF NOT EXISTS usage(person_id TEXT PRIMARY KEY, bytes INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS room_usage(room_id TEXT PRIMARY KEY, bytes INTEGER NOT NULL);
CREATE TRIGGER IF NOT EXISTS store_usage_add AFTER INSERT ON store BEGIN
  INSERT INTO usage(person_id, bytes) VALUES(NEW.person_id,
    length(CAST(NEW.key AS BLOB)) + COALESCE(length(CAST(NEW.value AS BLOB)), 0))
  ON CONFLICT(person_id) DO UPDATE SET bytes = bytes + excluded.bytes;
END;
CREATE TRIGGER IF NOT EXISTS store_usage_drop AFTER DELETE ON store BEGIN
  UPDATE usage SET bytes = bytes - length(CAST(OLD.key AS BLOB))
    - COALESCE(length(CAST(OLD.value AS BLOB)), 0) WHERE person_id = OLD.person_id;
END;
CREATE TRIGGER IF NOT EXISTS store_usage_change AFTER UPDATE ON store BEGIN
  UPDATE usage SET bytes = bytes - length(CAST(OLD.key AS BLOB))
    - COALESCE(length(CAST(OLD.value AS BLOB)), 0) WHERE person_id = OLD.person_id;
  INSERT INTO usage(person_id, bytes) VALUES(NEW.person_id,
    length(CAST(NEW.key AS BLOB)) + COALESCE(length(CAST(NEW.value AS BLOB)), 0))
  ON CONFLICT(person_id) DO UPDATE SET bytes = bytes + excluded.bytes;
END;
CREATE TRIGGER IF NOT EXISTS items_usage_add AFTER INSERT ON items BEGIN
  INSERT INTO usage(person_id, bytes) VALUES(NEW.by,
    length(CAST(NEW.key AS BLOB)) + length(CAST(NEW.value AS BLOB)))
  ON CONFLICT(person_id) DO UPDATE SET bytes = bytes + excluded.bytes;
  INSERT INTO room_usage(room_id, bytes) VALUES(NEW.room_id,
    length(CAST(NEW.key AS BLOB)) + length(CAST(NEW.value AS BLOB)))
  ON CONFLICT(room_id) DO UPDATE SET bytes = bytes + excluded.bytes;
END;
CREATE TRIGGER IF NOT EXISTS items_usage_drop AFTER DELETE ON items BEGIN
  UPDATE usage SET bytes = bytes - length(CAST(OLD.key AS BLOB)) - length(CAST(OLD.value AS BLOB))
    WHERE person_id = OLD.by;
  UPDATE room_usage SET bytes = bytes - length(CAST(OLD.key AS BLOB))
    - length(CAST(OLD.value AS BLOB)) WHERE room_id = OLD.room_id;
END;
CREATE TRIGGER IF NOT EXISTS items_usage_change AFTER UPDATE ON items BEGIN
  UPDATE usage SET bytes = bytes - length(CAST(OLD.key AS BLOB)) - length(CAST(OLD.value AS BLOB))
    WHERE person_id = OLD.by;
  INSERT INTO usage(person_id, bytes) VALUES(NEW.by,
    length(CAST(NEW.key AS BLOB)) + length(CAST(NEW.value AS BLOB)))
  ON CONFLICT(person_id) DO UPDATE SET bytes = bytes + excluded.bytes;
  UPDATE room_usage SET bytes = bytes - length(CAST(OLD.key AS BLOB))
    - length(CAST(OLD.value AS BLOB)) + length(CAST(NEW.key AS BLOB))
    + length(CAST(NEW.value AS BLOB)) WHERE room_id = NEW.room_id;
END;
CREATE TRIGGER IF NOT EXISTS people_usage_drop AFTER DELETE ON people BEGIN
  DELETE FROM usage WHERE person_id = OLD.id;
END;
CREATE TRIGGER IF NOT EXISTS rooms_usage_drop AFTER DELETE ON rooms BEGIN
  DELETE FROM room_usage WHERE room_id = OLD.id;
END;
-- Room notices: one row per device that still waits for one; the notice goes with its last row.
CREATE TABLE IF NOT EXISTS notices(
  id TEXT PRIMARY KEY,
  room_id TEXT NOT NULL REFERENCES rooms(id) ON DELETE CASCADE,
  kind TEXT NOT NULL,
  title TEXT NOT NULL,
  body TEXT NOT NULL,
  from_id TEXT NOT NULL,
  at INTEGER NOT NULL,
  created_at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS notices_made ON notices(created_at);
CREATE TABLE IF NOT EXISTS notice_waits(
  device_key TEXT NOT NULL REFERENCES devices(key) ON DELETE CASCADE,
  notice_id TEXT NOT NULL REFERENCES notices(id) ON DELETE CASCADE,
  person_id TEXT NOT NULL REFERENCES people(id) ON DELETE CASCADE,
  made_at INTEGER NOT NULL,
  PRIMARY KEY(device_key, notice_id));
CREATE INDEX IF NOT EXISTS notice_waits_notice ON notice_waits(notice_id);
)sql";

// Counts what a data folder stored before the usage triggers existed.
const char kSqliteUsageFill[] = R"sql(
DELETE FROM usage;
DELETE FROM room_usage;
INSERT INTO usage(person_id, bytes)
  SELECT p, SUM(n) FROM (
    SELECT person_id AS p, length(CAST(key AS BLOB)) + COALESCE(length(CAST(value AS BLOB)), 0) AS n
      FROM store
    UNION ALL
    SELECT by, length(CAST(key AS BLOB)) + length(CAST(value AS BLOB)) FROM items) GROUP BY p;
INSERT INTO room_usage(room_id, bytes)
  SELECT room_id, SUM(length(CAST(key AS BLOB)) + length(CAST(value AS BLOB))) FROM items
  GROUP BY room_id;
)sql";

// Counts that must outlive what they count: the AI changes a person asked for (deleting a
// cartridge takes its edits along) and the notifications a member sent in a room.
const char kSqliteUseCounts[] = R"sql(
CREATE TABLE IF NOT EXISTS ai_uses(
  person_id TEXT NOT NULL REFERENCES people(id) ON DELETE CASCADE,
  at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS ai_uses_person ON ai_uses(person_id, at);
CREATE TABLE IF NOT EXISTS notify_sends(
  room_id TEXT NOT NULL REFERENCES rooms(id) ON DELETE CASCADE,
  person_id TEXT NOT NULL REFERENCES people(id) ON DELETE CASCADE,
  at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS notify_sends_member ON notify_sends(room_id, person_id, at);
INSERT INTO ai_uses(person_id, at)
  SELECT person_id, created_at FROM edits
  WHERE brain = 'ai' AND created_at > (CAST(strftime('%s', 'now') AS INTEGER) - 86400) * 1000;
)sql";

namespace {

bool has_column(sql::Db& db, const char* table, const char* column) {
  auto st = db.prepare("SELECT 1 FROM pragma_table_info(?) WHERE name = ?");
  // Binds the table to the first ? and the column to the second, in the order the placeholders
  // appear in the statement.
  st.with(table, column);
  // Only whether a first row exists matters; its value 1 is never read.
  return st.step();
}

}  // namespace

// Files keep their stored order and edits their order of making (ties on `created_at` are read
// in that order). New folders have both columns from the first step; older ones get them here.
void sqlite_order_columns(sql::Db& db) {
  // The check skips the ALTER on a folder whose files table already has ord. SQLite's ALTER TABLE
  // ADD COLUMN has no IF NOT EXISTS and fails on a duplicate column.
  if (!has_column(db, "files", "ord")) {
    // SQLite adds a NOT NULL column only with a non-null default, so every existing file holds 0
    // until the next line numbers it.
    db.exec("ALTER TABLE files ADD COLUMN ord INTEGER NOT NULL DEFAULT 0");
    // Each file's ord becomes the rowid SQLite assigned it on insert. Files stored as rowids 3, 7
    // and 9 get ord 3, 7 and 9 and read back in that order.
    db.exec("UPDATE files SET ord = rowid");
  }
  // The same guard for edits: a folder whose edits table already has seq keeps its numbers
  // untouched.
  if (!has_column(db, "edits", "seq")) {
    // seq is left nullable with no default, so a row inserted later without it stays NULL until
    // the trigger below fills it.
    db.exec("ALTER TABLE edits ADD COLUMN seq INTEGER");
    // Existing edits are numbered by rowid, so two edits with the same created_at still read in
    // the order they were inserted.
    db.exec("UPDATE edits SET seq = rowid");
  }
  // Runs whether or not the columns were just added, so folders that had seq from step 1 get the
  // trigger too. An insert that leaves seq NULL gets its own rowid as seq: an edit stored as rowid
  // 42 gets seq 42, as PostgreSQL's BY DEFAULT identity numbers it there. An insert that gives seq
  // keeps it, because the WHEN clause skips the trigger. IF NOT EXISTS lets the statement succeed
  // where the trigger already exists.
  db.exec(R"sql(
CREATE TRIGGER IF NOT EXISTS edits_seq AFTER INSERT ON edits WHEN NEW.seq IS NULL BEGIN
  UPDATE edits SET seq = NEW.rowid WHERE rowid = NEW.rowid;
END;
)sql");
}

}  // namespace qv::schema
