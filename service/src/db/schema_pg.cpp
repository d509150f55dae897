// The PostgreSQL schema: the same tables as on SQLite, with PostgreSQL's types. Every time and
// count is BIGINT, file data BYTEA, integer keys identity columns, and text compares by its
// bytes (COLLATE "C") as it does on SQLite, whatever the database's own collation.
#include "db/schema.hpp"

namespace qv::schema {

// Step 1 on PostgreSQL. It runs only while schema_migrations holds no step, or through create_all
// on an empty database, so no statement needs IF NOT EXISTS. The triggers keep usage and
// room_usage as sums of each row's key and value bytes. An UPDATE takes the old row's bytes off,
// then upserts the new row's. For example, a store row with key 'ab' and value 'xyz' adds 5, and
// setting its value to NULL takes 5 off and adds 2. Items are charged to both their `by` writer
// and their room.
const char kPgTables[] = R"sql(
CREATE TABLE meta(k TEXT COLLATE "C" PRIMARY KEY, v TEXT NOT NULL);
CREATE TABLE people(
  id TEXT COLLATE "C" PRIMARY KEY,
  display_name TEXT COLLATE "C" NOT NULL DEFAULT '',
  created_at BIGINT NOT NULL);
CREATE TABLE devices(
  key TEXT COLLATE "C" PRIMARY KEY,
  person_id TEXT COLLATE "C" NOT NULL REFERENCES people(id) ON DELETE CASCADE,
  name TEXT COLLATE "C" NOT NULL DEFAULT '',
  role TEXT COLLATE "C" NOT NULL DEFAULT 'full',
  created_at BIGINT NOT NULL,
  last_seen_at BIGINT NOT NULL);
CREATE INDEX devices_by_person ON devices(person_id, created_at, key);
CREATE TABLE removed_keys(key TEXT COLLATE "C" PRIMARY KEY, removed_at BIGINT NOT NULL);
CREATE TABLE links(
  id TEXT COLLATE "C" PRIMARY KEY,
  person_id TEXT COLLATE "C" NOT NULL REFERENCES people(id) ON DELETE CASCADE,
  secret TEXT COLLATE "C" NOT NULL UNIQUE,
  code TEXT COLLATE "C" NOT NULL UNIQUE,
  created_at BIGINT NOT NULL,
  expires_at BIGINT NOT NULL,
  status TEXT COLLATE "C" NOT NULL DEFAULT 'open',
  claim_key TEXT COLLATE "C", claim_name TEXT COLLATE "C", claim_role TEXT COLLATE "C",
  words TEXT COLLATE "C",
  claimed_at BIGINT, claim_expires_at BIGINT);
CREATE INDEX links_person ON links(person_id, status);
CREATE TABLE carts(
  id TEXT COLLATE "C" PRIMARY KEY,
  owner TEXT COLLATE "C" NOT NULL REFERENCES people(id) ON DELETE CASCADE,
  name TEXT COLLATE "C" NOT NULL,
  version BIGINT NOT NULL DEFAULT 0,
  created_at BIGINT NOT NULL,
  last_used_at BIGINT,
  copied_from TEXT COLLATE "C",
  taken_down_at BIGINT,
  takedown_reason TEXT COLLATE "C");
CREATE INDEX carts_owner ON carts(owner, created_at);
CREATE INDEX carts_copied ON carts(copied_from);
CREATE TABLE versions(
  cart_id TEXT COLLATE "C" NOT NULL REFERENCES carts(id) ON DELETE CASCADE,
  version BIGINT NOT NULL,
  state TEXT COLLATE "C" NOT NULL,
  summary TEXT COLLATE "C" NOT NULL DEFAULT '',
  created_at BIGINT NOT NULL,
  size_bytes BIGINT NOT NULL,
  entry TEXT COLLATE "C" NOT NULL,
  icon TEXT COLLATE "C",
  PRIMARY KEY(cart_id, version));
CREATE TABLE files(
  cart_id TEXT COLLATE "C" NOT NULL,
  version BIGINT NOT NULL,
  path TEXT COLLATE "C" NOT NULL,
  data BYTEA NOT NULL,
  PRIMARY KEY(cart_id, version, path),
  FOREIGN KEY(cart_id, version) REFERENCES versions(cart_id, version) ON DELETE CASCADE);
CREATE TABLE edits(
  id TEXT COLLATE "C" PRIMARY KEY,
  cart_id TEXT COLLATE "C" NOT NULL REFERENCES carts(id) ON DELETE CASCADE,
  person_id TEXT COLLATE "C" NOT NULL REFERENCES people(id) ON DELETE CASCADE,
  prompt TEXT COLLATE "C" NOT NULL,
  brain TEXT COLLATE "C" NOT NULL,
  status TEXT COLLATE "C" NOT NULL,
  log TEXT COLLATE "C" NOT NULL DEFAULT '[]',
  summary TEXT COLLATE "C", error TEXT COLLATE "C",
  draft_version BIGINT, on_draft BIGINT, base_version BIGINT,
  agent_key TEXT COLLATE "C",
  created_at BIGINT NOT NULL,
  updated_at BIGINT NOT NULL);
CREATE INDEX edits_cart ON edits(cart_id, created_at);
CREATE INDEX edits_status ON edits(status);
CREATE TABLE rooms(
  id TEXT COLLATE "C" PRIMARY KEY,
  cart_id TEXT COLLATE "C" NOT NULL REFERENCES carts(id) ON DELETE CASCADE,
  owner TEXT COLLATE "C" NOT NULL REFERENCES people(id) ON DELETE CASCADE,
  name TEXT COLLATE "C" NOT NULL,
  state TEXT COLLATE "C" NOT NULL DEFAULT 'live',
  approve_members BIGINT NOT NULL DEFAULT 0,
  v BIGINT NOT NULL DEFAULT 0,
  created_at BIGINT NOT NULL,
  frozen_at BIGINT,
  delete_after BIGINT);
CREATE INDEX rooms_cart ON rooms(cart_id);
CREATE INDEX rooms_owner ON rooms(owner);
CREATE TABLE members(
  room_id TEXT COLLATE "C" NOT NULL REFERENCES rooms(id) ON DELETE CASCADE,
  person_id TEXT COLLATE "C" NOT NULL REFERENCES people(id) ON DELETE CASCADE,
  status TEXT COLLATE "C" NOT NULL,
  joined_at BIGINT NOT NULL,
  PRIMARY KEY(room_id, person_id));
CREATE INDEX members_person ON members(person_id);
CREATE TABLE invites(
  code TEXT COLLATE "C" PRIMARY KEY,
  room_id TEXT COLLATE "C" NOT NULL REFERENCES rooms(id) ON DELETE CASCADE,
  created_by TEXT COLLATE "C",
  created_at BIGINT NOT NULL,
  expires_at BIGINT NOT NULL);
CREATE TABLE items(
  room_id TEXT COLLATE "C" NOT NULL REFERENCES rooms(id) ON DELETE CASCADE,
  key TEXT COLLATE "C" NOT NULL,
  value TEXT COLLATE "C" NOT NULL,
  v BIGINT NOT NULL,
  by TEXT COLLATE "C" NOT NULL,
  at BIGINT NOT NULL,
  PRIMARY KEY(room_id, key));
CREATE TABLE reminders(
  id TEXT COLLATE "C" PRIMARY KEY,
  room_id TEXT COLLATE "C" NOT NULL REFERENCES rooms(id) ON DELETE CASCADE,
  at BIGINT NOT NULL,
  title TEXT COLLATE "C" NOT NULL,
  body TEXT COLLATE "C" NOT NULL,
  by TEXT COLLATE "C" NOT NULL,
  created_at BIGINT NOT NULL);
CREATE INDEX reminders_at ON reminders(at);
CREATE INDEX reminders_room ON reminders(room_id, at);
CREATE TABLE blocks(
  person_id TEXT COLLATE "C" NOT NULL REFERENCES people(id) ON DELETE CASCADE,
  blocked_id TEXT COLLATE "C" NOT NULL REFERENCES people(id) ON DELETE CASCADE,
  created_at BIGINT NOT NULL,
  PRIMARY KEY(person_id, blocked_id));
CREATE INDEX blocks_blocked ON blocks(blocked_id);
CREATE TABLE store(
  person_id TEXT COLLATE "C" NOT NULL REFERENCES people(id) ON DELETE CASCADE,
  cart_key TEXT COLLATE "C" NOT NULL,
  key TEXT COLLATE "C" NOT NULL,
  value TEXT COLLATE "C",
  seq BIGINT NOT NULL,
  updated_at BIGINT NOT NULL,
  PRIMARY KEY(person_id, cart_key, key));
CREATE INDEX store_seq ON store(person_id, cart_key, seq);
CREATE TABLE reports(
  id BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
  cart_id TEXT COLLATE "C" NOT NULL, room_id TEXT COLLATE "C", reason TEXT COLLATE "C" NOT NULL,
  details TEXT COLLATE "C" NOT NULL, reporter TEXT COLLATE "C", created_at BIGINT NOT NULL);
CREATE TABLE signals(
  kind TEXT COLLATE "C" NOT NULL, detail TEXT COLLATE "C" NOT NULL, day TEXT COLLATE "C" NOT NULL,
  count BIGINT NOT NULL,
  PRIMARY KEY(kind, detail, day));
CREATE TABLE publish_requests(
  id BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
  cart_id TEXT COLLATE "C" NOT NULL REFERENCES carts(id) ON DELETE CASCADE,
  person_id TEXT COLLATE "C" NOT NULL REFERENCES people(id) ON DELETE CASCADE,
  targets TEXT COLLATE "C" NOT NULL, app_name TEXT COLLATE "C" NOT NULL, contact TEXT COLLATE "C",
  created_at BIGINT NOT NULL);
CREATE TABLE operator_log(
  id BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,
  kind TEXT COLLATE "C" NOT NULL, target TEXT COLLATE "C" NOT NULL, reason TEXT COLLATE "C",
  at BIGINT NOT NULL);
INSERT INTO meta(k, v) VALUES('store_seq', '0');
CREATE TABLE usage(person_id TEXT COLLATE "C" PRIMARY KEY, bytes BIGINT NOT NULL);
CREATE TABLE room_usage(room_id TEXT COLLATE "C" PRIMARY KEY, bytes BIGINT NOT NULL);

-- What each person and room stores, in bytes, kept as rows change.
CREATE FUNCTION store_usage() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF TG_OP <> 'INSERT' THEN
    UPDATE usage SET bytes = bytes - octet_length(OLD.key) - COALESCE(octet_length(OLD.value), 0)
      WHERE person_id = OLD.person_id;
  END IF;
  IF TG_OP <> 'DELETE' THEN
    INSERT INTO usage AS u (person_id, bytes)
      VALUES (NEW.person_id, octet_length(NEW.key) + COALESCE(octet_length(NEW.value), 0))
      ON CONFLICT (person_id) DO UPDATE SET bytes = u.bytes + excluded.bytes;
  END IF;
  RETURN NULL;
END $$;
CREATE TRIGGER store_usage AFTER INSERT OR UPDATE OR DELETE ON store
  FOR EACH ROW EXECUTE FUNCTION store_usage();

-- PL/pgSQL reads `by` after NEW or OLD as a keyword unless it is quoted.
CREATE FUNCTION items_usage() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF TG_OP <> 'INSERT' THEN
    UPDATE usage SET bytes = bytes - octet_length(OLD.key) - octet_length(OLD.value)
      WHERE person_id = OLD."by";
    UPDATE room_usage SET bytes = bytes - octet_length(OLD.key) - octet_length(OLD.value)
      WHERE room_id = OLD.room_id;
  END IF;
  IF TG_OP <> 'DELETE' THEN
    INSERT INTO usage AS u (person_id, bytes)
      VALUES (NEW."by", octet_length(NEW.key) + octet_length(NEW.value))
      ON CONFLICT (person_id) DO UPDATE SET bytes = u.bytes + excluded.bytes;
    INSERT INTO room_usage AS r (room_id, bytes)
      VALUES (NEW.room_id, octet_length(NEW.key) + octet_length(NEW.value))
      ON CONFLICT (room_id) DO UPDATE SET bytes = r.bytes + excluded.bytes;
  END IF;
  RETURN NULL;
END $$;
CREATE TRIGGER items_usage AFTER INSERT OR UPDATE OR DELETE ON items
  FOR EACH ROW EXECUTE FUNCTION items_usage();

CREATE FUNCTION people_usage_drop() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  DELETE FROM usage WHERE person_id = OLD.id;
  RETURN NULL;
END $$;
CREATE TRIGGER people_usage_drop AFTER DELETE ON people
  FOR EACH ROW EXECUTE FUNCTION people_usage_drop();

CREATE FUNCTION rooms_usage_drop() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  DELETE FROM room_usage WHERE room_id = OLD.id;
  RETURN NULL;
END $$;
CREATE TRIGGER rooms_usage_drop AFTER DELETE ON rooms
  FOR EACH ROW EXECUTE FUNCTION rooms_usage_drop();

CREATE TABLE notices(
  id TEXT COLLATE "C" PRIMARY KEY,
  room_id TEXT COLLATE "C" NOT NULL REFERENCES rooms(id) ON DELETE CASCADE,
  kind TEXT COLLATE "C" NOT NULL,
  title TEXT COLLATE "C" NOT NULL,
  body TEXT COLLATE "C" NOT NULL,
  from_id TEXT COLLATE "C" NOT NULL,
  at BIGINT NOT NULL,
  created_at BIGINT NOT NULL);
CREATE INDEX notices_made ON notices(created_at);
CREATE TABLE notice_waits(
  device_key TEXT COLLATE "C" NOT NULL REFERENCES devices(key) ON DELETE CASCADE,
  notice_id TEXT COLLATE "C" NOT NULL REFERENCES notices(id) ON DELETE CASCADE,
  person_id TEXT COLLATE "C" NOT NULL REFERENCES people(id) ON DELETE CASCADE,
  made_at BIGINT NOT NULL,
  PRIMARY KEY(device_key, notice_id));
CREATE INDEX notice_waits_notice ON notice_waits(notice_id);
)sql";

// Files keep their package's order; edits are numbered in the order they were made.
const char kPgOrderColumns[] = R"sql(
ALTER TABLE files ADD COLUMN ord BIGINT NOT NULL DEFAULT 0;
ALTER TABLE edits ADD COLUMN seq BIGINT GENERATED BY DEFAULT AS IDENTITY;
)sql";

// Signed requests: nonces live beside the devices, so one statement records a request's nonce
// and finds its device; and each person has a revision that every change to them or to their
// devices counts up, against which an instance checks what it remembers of them.
const char kPgSignedRequests[] = R"sql(
CREATE TABLE nonces(nonce TEXT COLLATE "C" PRIMARY KEY, expires_at BIGINT NOT NULL);
CREATE INDEX nonces_expiry ON nonces(expires_at);
CREATE TABLE person_revs(person_id TEXT COLLATE "C" PRIMARY KEY, rev BIGINT NOT NULL);

-- Counts only for a person that still exists, so a deletion leaves nothing behind.
CREATE FUNCTION person_rev_up(person TEXT) RETURNS void LANGUAGE sql AS $$
  INSERT INTO person_revs AS r (person_id, rev) SELECT id, 1 FROM people WHERE id = person
    ON CONFLICT (person_id) DO UPDATE SET rev = r.rev + 1;
$$;

CREATE FUNCTION people_rev() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF TG_OP = 'DELETE' THEN
    DELETE FROM person_revs WHERE person_id = OLD.id;
  ELSE
    PERFORM person_rev_up(NEW.id);
  END IF;
  RETURN NULL;
END $$;
CREATE TRIGGER people_rev AFTER UPDATE OR DELETE ON people
  FOR EACH ROW EXECUTE FUNCTION people_rev();

CREATE FUNCTION devices_rev() RETURNS trigger LANGUAGE plpgsql AS $$
BEGIN
  IF TG_OP <> 'INSERT' THEN
    PERFORM person_rev_up(OLD.person_id);
  END IF;
  IF TG_OP = 'INSERT' OR (TG_OP = 'UPDATE' AND NEW.person_id <> OLD.person_id) THEN
    PERFORM person_rev_up(NEW.person_id);
  END IF;
  RETURN NULL;
END $$;
CREATE TRIGGER devices_rev AFTER INSERT OR UPDATE OR DELETE ON devices
  FOR EACH ROW EXECUTE FUNCTION devices_rev();
)sql";

// Counts that must outlive what they count (see the SQLite step of the same number).
const char kPgUseCounts[] = R"sql(
CREATE TABLE ai_uses(
  person_id TEXT COLLATE "C" NOT NULL REFERENCES people(id) ON DELETE CASCADE,
  at BIGINT NOT NULL);
CREATE INDEX ai_uses_person ON ai_uses(person_id, at);
CREATE TABLE notify_sends(
  room_id TEXT COLLATE "C" NOT NULL REFERENCES rooms(id) ON DELETE CASCADE,
  person_id TEXT COLLATE "C" NOT NULL REFERENCES people(id) ON DELETE CASCADE,
  at BIGINT NOT NULL);
CREATE INDEX notify_sends_member ON notify_sends(room_id, person_id, at);
INSERT INTO ai_uses(person_id, at)
  SELECT person_id, created_at FROM edits
  WHERE brain = 'ai' AND created_at > (EXTRACT(EPOCH FROM now()) * 1000)::BIGINT - 86400000;
)sql";

}  // namespace qv::schema
