// Data history's tables on both engines: points, the values they replaced, and the write log.
#include "db/schema.hpp"

namespace qv::schema {

// Step 6 on SQLite. The ALTER gives every existing store row restored = 0, because SQLite adds a
// NOT NULL column only with a default. ALTER TABLE has no IF NOT EXISTS form, so this text runs
// once only because schema_migrations records the step. Each id INTEGER PRIMARY KEY lets SQLite
// assign point and log ids on insert. Deleting a person or room is declared to cascade to their
// points and log rows, and deleting a point cascades to its hist_values. The person_id and room_id
// indexes let those cascades find child rows without scanning the whole table.
const char kSqliteHistory[] = R"sql(
ALTER TABLE store ADD COLUMN restored INTEGER NOT NULL DEFAULT 0;
CREATE TABLE IF NOT EXISTS hist_points(
  id INTEGER PRIMARY KEY,
  owner TEXT NOT NULL,
  person_id TEXT REFERENCES people(id) ON DELETE CASCADE,
  room_id TEXT REFERENCES rooms(id) ON DELETE CASCADE,
  cart_key TEXT NOT NULL,
  writer TEXT NOT NULL,
  writer_name TEXT NOT NULL,
  started_at INTEGER NOT NULL,
  at INTEGER NOT NULL,
  label TEXT,
  bytes INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS hist_points_cart ON hist_points(owner, cart_key, id);
CREATE INDEX IF NOT EXISTS hist_points_at ON hist_points(at);
CREATE INDEX IF NOT EXISTS hist_points_person ON hist_points(person_id);
CREATE INDEX IF NOT EXISTS hist_points_room ON hist_points(room_id);
CREATE TABLE IF NOT EXISTS hist_values(
  point_id INTEGER NOT NULL REFERENCES hist_points(id) ON DELETE CASCADE,
  key TEXT NOT NULL,
  value BLOB,
  size INTEGER NOT NULL,
  bytes INTEGER NOT NULL,
  PRIMARY KEY(point_id, key));
CREATE INDEX IF NOT EXISTS hist_values_key ON hist_values(key, point_id);
CREATE TABLE IF NOT EXISTS hist_log(
  id INTEGER PRIMARY KEY,
  owner TEXT NOT NULL,
  person_id TEXT REFERENCES people(id) ON DELETE CASCADE,
  room_id TEXT REFERENCES rooms(id) ON DELETE CASCADE,
  cart_key TEXT NOT NULL,
  key TEXT NOT NULL,
  writer TEXT NOT NULL,
  first_at INTEGER NOT NULL,
  at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS hist_log_key ON hist_log(owner, cart_key, key, id);
CREATE INDEX IF NOT EXISTS hist_log_at ON hist_log(owner, cart_key, at);
CREATE INDEX IF NOT EXISTS hist_log_ends ON hist_log(at);
CREATE INDEX IF NOT EXISTS hist_log_person ON hist_log(person_id);
CREATE INDEX IF NOT EXISTS hist_log_room ON hist_log(room_id);
)sql";

// Step 6 on PostgreSQL, with the same tables and indexes as the SQLite text. Ids are GENERATED
// ALWAYS, so the server numbers every point and log row. An INSERT that supplies its own id is
// rejected unless it says OVERRIDING SYSTEM VALUE, unlike the BY DEFAULT ids of reports and
// similar tables. Values are BYTEA, and times and byte counts are BIGINT. Every text column is
// COLLATE "C", so these indexes order by bytes as SQLite does. There is no IF NOT EXISTS because
// the step runs only while schema_migrations records no step 6.
const char kPgHistory[] = R"sql(
ALTER TABLE store ADD COLUMN restored BIGINT NOT NULL DEFAULT 0;
CREATE TABLE hist_points(
  id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  owner TEXT COLLATE "C" NOT NULL,
  person_id TEXT COLLATE "C" REFERENCES people(id) ON DELETE CASCADE,
  room_id TEXT COLLATE "C" REFERENCES rooms(id) ON DELETE CASCADE,
  cart_key TEXT COLLATE "C" NOT NULL,
  writer TEXT COLLATE "C" NOT NULL,
  writer_name TEXT COLLATE "C" NOT NULL,
  started_at BIGINT NOT NULL,
  at BIGINT NOT NULL,
  label TEXT COLLATE "C",
  bytes BIGINT NOT NULL);
CREATE INDEX hist_points_cart ON hist_points(owner, cart_key, id);
CREATE INDEX hist_points_at ON hist_points(at);
CREATE INDEX hist_points_person ON hist_points(person_id);
CREATE INDEX hist_points_room ON hist_points(room_id);
CREATE TABLE hist_values(
  point_id BIGINT NOT NULL REFERENCES hist_points(id) ON DELETE CASCADE,
  key TEXT COLLATE "C" NOT NULL,
  value BYTEA,
  size BIGINT NOT NULL,
  bytes BIGINT NOT NULL,
  PRIMARY KEY(point_id, key));
CREATE INDEX hist_values_key ON hist_values(key, point_id);
CREATE TABLE hist_log(
  id BIGINT GENERATED ALWAYS AS IDENTITY PRIMARY KEY,
  owner TEXT COLLATE "C" NOT NULL,
  person_id TEXT COLLATE "C" REFERENCES people(id) ON DELETE CASCADE,
  room_id TEXT COLLATE "C" REFERENCES rooms(id) ON DELETE CASCADE,
  cart_key TEXT COLLATE "C" NOT NULL,
  key TEXT COLLATE "C" NOT NULL,
  writer TEXT COLLATE "C" NOT NULL,
  first_at BIGINT NOT NULL,
  at BIGINT NOT NULL);
CREATE INDEX hist_log_key ON hist_log(owner, cart_key, key, id);
CREATE INDEX hist_log_at ON hist_log(owner, cart_key, at);
CREATE INDEX hist_log_ends ON hist_log(at);
CREATE INDEX hist_log_person ON hist_log(person_id);
CREATE INDEX hist_log_room ON hist_log(room_id);
)sql";

}  // namespace qv::schema
